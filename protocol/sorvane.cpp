/*
 * Builds slide-unit request packets and parses slide-unit replies. Builders either write a fixed
 * command byte and fields through PacketWriter, returning what finish() returns, or hand a command
 * byte to a shared helper. Parsers first check with ByteReader that the reply reaches their last
 * field and write the output only after that, so a short reply leaves it untouched. Several
 * parsers and both start builders forward to proto helpers with this family's arguments.
 */
#include "protocol/sorvane.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

namespace proto {

// Computed in float: speed 0.5 gives 535 + 10 = 545, speed -1 gives -1070 + 10 = -1060; toWireInt
// then truncates toward zero and saturates.
int32_t slideSpeedCode(float speed) {
  // Single precision, one rounding per step.
  float v = speed * 1070.0f;
  v = v + 10.0f;
  return toWireInt(v);
}

int32_t timelapseStatusParseSlide(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  ByteReader r(reply, len);
  // 27 bytes cover offsets 0 .. 26, the end of the BE32 at 23; out gets nothing for a shorter
  // reply.
  if (!r.has(0, 27) || !out) return -1;
  out->value[0] = r.u8(18);
  out->value[1] = r.s32(19);
  out->value[2] = r.s32(11);
  out->value[3] = u24(r, 15);
  out->value[4] = u24(r, 1);
  out->value[5] = u24(r, 8);
  out->value[6] = r.s32(4);
  out->value[7] = r.s32(23);
  return 0;
}

}  // namespace proto

// Used by the bundle.

int32_t libSorvane_storeLocation(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id) {
  // Bytes 07 07 slot then id high byte first: length byte 2 + 1 + 4 = 7, whole packet 9.
  return PacketWriter(buf, kCap, 0x07).u8(slot).be32(id).finish(len);
}

int32_t libSorvane_deleteLocation(uint8_t* buf, uint16_t* len, uint8_t slot) { return oneByte(buf, len, 0x1D, slot); }

int32_t libSorvane_slide(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove m) {
  // Fields go out in this order: loop, 32-bit speed code, two 16-bit ramps, first index, aim
  // index; a first index of -1 goes out as its low byte 0xFF. Length byte 13, whole packet 15.
  return PacketWriter(buf, kCap, 0x0B)
      .u8(m.loop)
      .i32(proto::slideSpeedCode(m.speed))
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .finish(len);
}

int32_t libSorvane_slideFixedTime(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove m) {
  // Same layout as libSorvane_slide, but command 0x1E and the scaled duration in place of the
  // speed code.
  return PacketWriter(buf, kCap, 0x1E)
      .u8(m.loop)
      .i32(x1000(m.duration))
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .finish(len);
}

int32_t libSorvane_abortMotion(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x0C); }

int32_t libSorvane_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float v) {
  // Shares command 0x0D with libSorvane_manualSlide, with a constant second field instead of a
  // client reflex.
  return PacketWriter(buf, kCap, 0x0D).i16(x32000(v)).be16(0x707F).finish(len);
}

int32_t libSorvane_triggerTest(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x1F); }

int32_t libSorvane_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms) {
  // ms goes out unscaled as a BE32, a negative value in two's complement.
  return PacketWriter(buf, kCap, 0x20).i32(ms).finish(len);
}

int32_t libSorvane_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide) {
  // Length byte 2 + 1 + 4 + 4 = 11, whole packet 13.
  return PacketWriter(buf, kCap, 0x2C).u8(slot).be32(id).i32(x1000(slide)).finish(len);
}

int32_t libSorvane_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot) {
  return oneByte(buf, len, 0x2D, slot);
}

int32_t libSorvane_calibrate(uint8_t* buf, uint16_t* len, uint8_t mode) { return oneByte(buf, len, 0x10, mode); }

int32_t libSorvane_inclineWarningConfirm(uint8_t* buf, uint16_t* len) { return bare(buf, len, 0x32); }

int32_t libSorvane_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide) {
  ByteReader r(reply, len);
  // Six bytes cover offsets 0 .. 5. The slot is signed, so 0xFF reads as -1; a slide field of 1500
  // gives 1.5f, divided in single precision.
  if (!r.has(0, 6) || !slot || !slide) return -1;
  *slot = r.s8(1);
  *slide = static_cast<float>(r.s32(2)) / 1000.0f;
  return 0;
}

// Further builders.

void libSorvane_init() {}
int32_t libSorvane_statusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x0F); }
int32_t libSorvane_configurationSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0xC9, static_cast<uint32_t>(x));
}
int32_t libSorvane_gotoLocation(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x08, slot); }
int32_t libSorvane_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex) {
  return PacketWriter(buf, kCap, 0x0D).i16(x32000(v)).i16(x32000(reflex)).finish(len);
}
int32_t libSorvane_versionInfo_get(uint8_t* b, uint16_t* l) { return bare(b, l, 0x0E); }
int32_t libSorvane_timelapseAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x15); }
int32_t libSorvane_stopmotionAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x15); }
int32_t libSorvane_timelapseStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x16); }
int32_t libSorvane_timelapseFpsGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x17); }
int32_t libSorvane_settingsBuzzerMutedSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x18, static_cast<uint32_t>(x));
}
int32_t libSorvane_settingsRead(uint8_t* b, uint16_t* l) { return bare(b, l, 0x19); }
int32_t libSorvane_uniqueIdGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x1C); }
int32_t libSorvane_highPowerSlideEnable(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x21, static_cast<uint32_t>(x));
}
int32_t libSorvane_stopmotionCaptureAndStay(uint8_t* b, uint16_t* l) { return bare(b, l, 0x23); }
int32_t libSorvane_stopmotionCaptureAndGoNextFrame(uint8_t* b, uint16_t* l) { return bare(b, l, 0x24); }
int32_t libSorvane_stopmotionStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x25); }
int32_t libSorvane_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x2A).i32(x1000(v)).finish(len);
}
int32_t libSorvane_numericControlStop(uint8_t* b, uint16_t* l) { return bare(b, l, 0x2B); }
// Pause and resume share command 0x2E and differ only in the byte, 1 or 0.
int32_t libSorvane_timelapsePause(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x2E, 1); }
int32_t libSorvane_timelapseResume(uint8_t* b, uint16_t* l) { return oneByte(b, l, 0x2E, 0); }
int32_t libSorvane_stopmotionShotListGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x31); }
int32_t libSorvane_stopmotionGoThisFrame(uint8_t* buf, uint16_t* len, int32_t frame) {
  return PacketWriter(buf, kCap, 0x32).i32(frame).finish(len);
}
int32_t libSorvane_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x33).i32(x).finish(len);
}
int32_t libSorvane_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x35).i32(x).finish(len);
}

// Further parsers.

int32_t libSorvane_getPacketHeader(const uint8_t* reply, size_t len) {
  ByteReader r(reply, len);
  // Byte 0 comes back as 0 .. 255, so it cannot collide with -1.
  return r.has(0, 1) ? r.u8(0) : -1;
}

int32_t libSorvane_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out) {
  // The 16-byte minimum counts the type byte; versionBlockParse sees the reply from byte 1 with
  // len - 1 bytes.
  if (!reply || len < 16) return -1;
  return proto::versionBlockParse(reply + 1, len - 1, out);
}

int32_t libSorvane_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  return proto::timelapseStatusParseSlide(reply, len, out);
}

int32_t libSorvane_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps) {
  ByteReader r(reply, len);
  // Five bytes hold the type byte and the BE32 at 1; be32 reads it unsigned, so values above
  // INT32_MAX stay positive.
  if (!r.has(0, 5) || !fps) return -1;
  *fps = ratio(r.be32(1), 1000.0);
  return 0;
}

int32_t libSorvane_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out) {
  return proto::stopmotionStatusParse(reply, len, out);
}

int32_t libSorvane_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots) {
  return proto::stopmotionShotListParse(reply, len, shots);
}

int32_t libSorvane_settingsParse(const uint8_t* reply, size_t len, BelvantorSlideSettings* out) {
  ByteReader r(reply, len);
  // Ten bytes: type, byte 1, then BE32 fields at 2 and 6.
  if (!r.has(0, 10) || !out) return -1;
  out->byte1 = r.u8(1);
  out->bytes2to5 = r.s32(2);
  out->bytes6to9 = r.s32(6);
  return 0;
}

int32_t libSorvane_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorSlideUniqueIds* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 13) || !out) return -1;
  // Ids sit at offsets 1, 5 and 9; 13 bytes end the last one at offset 12.
  for (size_t i = 0; i < 3; ++i) out->id[i] = r.s32(1 + 4 * i);
  return 0;
}

int32_t libSorvane_statusParse(const uint8_t* reply, size_t len, BelvantorSorvaneStatus* out) {
  ByteReader r(reply, len);
  // kSorvaneStatusLength is 18, so offsets up to 17 are present and none of the reads below falls
  // back to 0.
  if (!r.has(0, kSorvaneStatusLength) || !out) return -1;
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  out->byte3 = r.u8(3);
  out->byte4 = r.u8(4);
  out->byte5 = r.u8(5);
  out->byte6 = ratio(r.s8(6), 100.0);
  for (int i = 0; i < 8; ++i) out->flags7[i] = bit(r.u8(7), i);
  // Signed BE16 over 8000 in single precision: 0xE0C0 is -8000 and gives -1.0f.
  out->bytes8to9 = static_cast<float>(r.s16(8)) / 8000.0f;
  out->byte10 = r.u8(10);
  out->byte11 = r.u8(11);
  out->bytes12to13 = ratio(r.s16(12), 10.0);
  out->byte14 = r.u8(14);
  for (int i = 0; i < 3; ++i) out->flags15[i] = bit(r.u8(15), i);
  out->byte16 = r.u8(16);
  // Byte 17 packs two nibbles: 0x23 gives parkMode 2 and inclineMode 3.
  out->parkMode = r.u8(17) >> 4;
  out->inclineMode = r.u8(17) & 0x0F;
  return 0;
}

int32_t libSorvane_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview) {
  // Only the command byte 0x22 and the value 2 are chosen here; the record handling and the
  // preview fill belong to the shared builder.
  return proto::cmd::stopmotionStart(buf, len, 0x22, 2, record, preview);
}

int32_t libSorvane_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview) {
  // Timelapse start passes command 0x14 with the same 2, plus true, to the shared builder.
  return proto::cmd::timelapseStart(buf, len, 0x14, 2, true, record, preview);
}
