/*
 * Builds and decodes the dolly's packets and keeps no state. Each builder hands its command byte
 * and big-endian payload to PacketWriter, or to the bare and oneByte helpers for packets with no
 * payload or with one byte. finish then stores the whole length in the caller's len. Each parser
 * wraps the reply in a ByteReader and checks the full fixed length before it writes any output,
 * then copies fields by offset. The version, timelapse, stop-motion and shot list layouts that
 * other families share are handed to the proto helpers.
 */
#include "protocol/dolly.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

// Used by the bundle.

int32_t libDolly_abortMotion(uint8_t* b, uint16_t* l) { return bare(b, l, 0x02); }

// Speed goes out as a signed 32-bit value scaled by 100000, so 0.25 is sent as 25000.
int32_t libDolly_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float speed) {
  return PacketWriter(buf, kCap, 0x0B).i32(proto::scaled(speed, 100000.0)).finish(len);
}

// Slot byte, then the 32-bit id high byte first; numericControlSave sends an id in the same way
// next to its position.
int32_t libDolly_storeLocation(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id) {
  return PacketWriter(buf, kCap, 0x0D).u8(slot).be32(id).finish(len);
}

int32_t libDolly_deleteLocation(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x0E, slot); }

// Fixed-time keypose move: the start and aim slot bytes (a firstIndex of -1 leaves the low byte
// 0xFF), the duration in milliseconds (2.5 s becomes 2500), the acceleration as a 16-bit fraction
// of 32000 (0.5 becomes 16000), then the loop byte.
int32_t libDolly_slideFixedTime(uint8_t* buf, uint16_t* len, BelvantorDollyKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x10)
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .i32(x1000(m.duration))
      .i16(x32000(m.acceleration))
      .u8(m.loop)
      .finish(len);
}

// Same layout as slideFixedTime under 0x16, with the duration field replaced by the speed scaled
// by 1000000, so 0.5 becomes 500000.
int32_t libDolly_slide(uint8_t* buf, uint16_t* len, BelvantorDollyKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x16)
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .i32(proto::scaled(m.speed, 1000000.0))
      .i16(x32000(m.acceleration))
      .u8(m.loop)
      .finish(len);
}

int32_t libDolly_triggerTest(uint8_t* buf, uint16_t* len, int32_t ms) {
  return PacketWriter(buf, kCap, 0x1C).i32(ms).finish(len);
}

// Slot, id, then the slide position x 1000; numericControlRead with the same slot asks for it back
// as a 0x06 reply.
int32_t libDolly_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide) {
  return PacketWriter(buf, kCap, 0x29).u8(slot).be32(id).i32(x1000(slide)).finish(len);
}

int32_t libDolly_numericControlRead(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x2A, slot); }

// Needs 6 bytes (type, signed slot byte, BE32 slide) and non-null outputs. Slide bytes 00 00 30 39
// give 12345 and so 12.345.
int32_t libDolly_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide) {
  ByteReader r(reply, len);
  if (!r.has(0, 6) || !slot || !slide) return -1;
  *slot = r.s8(1);
  *slide = static_cast<float>(r.s32(2)) / 1000.0f;
  return 0;
}

// Further builders.

int32_t libDolly_init() { return 0; }
int32_t libDolly_setFreePeriod(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x06).i32(x).finish(len);
}

// The type indexes a code table, so type 2 sends code 3 and type 4 sends code 8. Codes 4 to 7 and
// 0x0A under the same command 0x08 are the path steps below. A type outside 0 to 5 builds nothing.
int32_t libDolly_pathCreate_startProcedure(uint8_t* buf, uint16_t* len, int32_t type) {
  static constexpr uint8_t kPathCode[6] = {0, 1, 3, 2, 8, 9};
  if (type < 0 || type > 5) return refuse(len);
  return oneByte(buf, len, 0x08, kPathCode[type]);
}
int32_t libDolly_pathCreate_curveFinalise(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x08, 0x04); }
int32_t libDolly_pathCreate_initialRotationOk(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x08, 0x05); }
int32_t libDolly_pathCreate_abort(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x08, 0x06); }
int32_t libDolly_pathCreate_headDolyOrientationOK(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x08, 0x07); }
int32_t libDolly_pathCreate_smartPathAddPoint(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x08, 0x0A); }
int32_t libDolly_pathCreate_deleteCurrentPath(uint8_t* b, uint16_t* l) { return bare(b, l, 0x09); }

// The second argument is written first: b, then a, each scaled by 100000.
int32_t libDolly_freeMove(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, 0x0A).i32(proto::scaled(b, 100000.0)).i32(proto::scaled(a, 100000.0)).finish(len);
}

int32_t libDolly_pathRecover(uint8_t* b, uint16_t* l) { return bare(b, l, 0x0C); }
int32_t libDolly_statusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x15); }
int32_t libDolly_versionInfo_get(uint8_t* b, uint16_t* l) { return bare(b, l, 0x17); }
int32_t libDolly_settingsBuzzerMutedSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x18, static_cast<uint32_t>(x));
}
int32_t libDolly_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms) {
  return PacketWriter(buf, kCap, 0x19).i32(ms).finish(len);
}
int32_t libDolly_settingsRead(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1A); }
int32_t libDolly_keyposeUniqueIdGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1B); }
int32_t libDolly_powerModeEnable(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x1D, static_cast<uint32_t>(x));
}
int32_t libDolly_timelapseAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x21); }
int32_t libDolly_stopmotionAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x21); }
int32_t libDolly_timelapseStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x22); }
int32_t libDolly_stopmotionCaptureAndStay(uint8_t* b, uint16_t* l) { return bare(b, l, 0x24); }
int32_t libDolly_stopmotionCaptureAndGoNextFrame(uint8_t* b, uint16_t* l) { return bare(b, l, 0x25); }
int32_t libDolly_stopmotionStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x26); }
// A zero byte comes before the target, which is scaled by 10 only, so 12.5 is sent as 125.
int32_t libDolly_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x28).u8(0).i32(proto::scaled(v, 10.0)).finish(len);
}
// Pause and resume share 0x2B and differ only in the flag byte: 1 pauses and 0 resumes.
int32_t libDolly_timelapsePause(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x2B, 1); }
int32_t libDolly_timelapseResume(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x2B, 0); }
int32_t libDolly_pathCreate_smartPathJoystickMove(uint8_t* buf, uint16_t* len, float a, float b) {
  return PacketWriter(buf, kCap, 0x2C).i32(proto::scaled(a, 10000.0)).i32(proto::scaled(b, 10000.0)).finish(len);
}
// Fields go out in the order b, d, c, e, a: two single bytes, two unscaled 32-bit values and a
// 32-bit field holding a x 32000.
int32_t libDolly_mode360Start(uint8_t* buf, uint16_t* len, BelvantorDollyMode360 m) {
  return PacketWriter(buf, kCap, 0x2C)
      .u8(static_cast<uint32_t>(m.b))
      .u8(static_cast<uint32_t>(m.d))
      .i32(m.c)
      .i32(m.e)
      .i32(x32000(m.a))
      .finish(len);
}
int32_t libDolly_mode360GetStatus(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2D); }
int32_t libDolly_mode360MoveAndShoot(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2E); }
int32_t libDolly_mode360Abort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2F); }
int32_t libDolly_stopmotionShotListGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x31); }
int32_t libDolly_stopmotionGoThisFrame(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x32).i32(x).finish(len);
}
int32_t libDolly_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x32).i32(x).finish(len);
}
int32_t libDolly_configurationSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0xC9, static_cast<uint32_t>(x));
}

// Further parsers.

int32_t libDolly_getPacketHeader(const uint8_t* reply, size_t len) {
  // Returns the reply's type byte so the caller can choose a parser; an empty reply gives -1.
  ByteReader r(reply, len);
  return r.has(0, 1) ? r.u8(0) : -1;
}

// Needs the type byte plus the 15-byte version block, 16 bytes in all. The block is parsed from
// byte 1, with the type byte taken off the length.
int32_t libDolly_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out) {
  if (!reply || len < 16) return -1;
  return proto::versionBlockParse(reply + 1, len - 1, out);
}

int32_t libDolly_settingsParse(const uint8_t* reply, size_t len, BelvantorDollySettings* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 6) || !out) return -1;
  out->byte1 = r.u8(1);
  out->bytes2to5 = r.s32(2);
  return 0;
}

// 13 bytes: the type byte, then three BE32 ids at offsets 1, 5 and 9.
int32_t libDolly_keyposeUniqueIdParse(const uint8_t* reply, size_t len, BelvantorDollyUniqueIds* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 13) || !out) return -1;
  for (size_t i = 0; i < 3; ++i) out->id[i] = r.s32(1 + 4 * i);
  return 0;
}

int32_t libDolly_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  return proto::timelapseStatusParseHead(reply, len, out);
}

int32_t libDolly_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out) {
  return proto::stopmotionStatusParse(reply, len, out);
}

int32_t libDolly_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots) {
  return proto::stopmotionShotListParse(reply, len, shots);
}

int32_t libDolly_mode360ParseStatus(const uint8_t* reply, size_t len, BelvantorDollyMode360Status* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 10) || !out) return -1;
  out->byte9 = r.u8(9);
  out->bytes1to4 = r.s32(1);
  out->bytes5to8 = r.s32(5);
  return 0;
}

// Bit fields are unpacked low bit first: byte 6 gives 8 flags, byte 9 its low 3 and byte 13 its
// low 5. Byte 3 is divided by 100, so 57 becomes 0.57.
int32_t libDolly_statusParse(const uint8_t* reply, size_t len, BelvantorDollyStatus* out) {
  ByteReader r(reply, len);
  if (!r.has(0, kDollyStatusLength) || !out) return -1;
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  out->byte3 = ratio(r.u8(3), 100.0);
  out->byte4 = r.u8(4);
  out->byte5 = r.u8(5);
  for (int i = 0; i < 8; ++i) out->flags6[i] = bit(r.u8(6), i);
  out->byte7 = r.u8(7);
  out->byte8 = r.u8(8);
  for (int i = 0; i < 3; ++i) out->flags9[i] = bit(r.u8(9), i);
  out->bytes10to11 = r.s16(10);
  out->byte12 = r.u8(12);
  for (int i = 0; i < 5; ++i) out->flags13[i] = bit(r.u8(13), i);
  return 0;
}

// Stop-motion start under command 0x23; the shared builder prepares the record and the preview
// table as the header describes.
int32_t libDolly_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview) {
  return proto::cmd::stopmotionStart(buf, len, 0x23, 2, record, preview);
}

// Timelapse start under command 0x20; gorvel passes true to the same builder where the dolly
// passes false.
int32_t libDolly_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview) {
  return proto::cmd::timelapseStart(buf, len, 0x20, 2, false, record, preview);
}
