/*
 * Builds request packets for the focus command set and decodes its replies. Each builder opens a
 * PacketWriter on the caller's buffer with the command byte. It then chains the payload fields in
 * wire order and lets finish store the length in *len. Commands with no payload or a single byte
 * go through bare and oneByte. Each parser wraps the reply in a ByteReader and writes its outputs
 * only once the reply covers every offset it reads and the output pointers are non-null; otherwise
 * it returns -1. Nothing is kept between calls.
 */
#include "protocol/mirelo.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

// Used by the bundle.

int32_t libMirelo_motionAbort(uint8_t* b, uint16_t* l) { return bare(b, l, 0x04); }

// The wire order differs from the struct: firstIndex, aimIndex and loop go out as single bytes,
// ramp1 and ramp2 as 16-bit fields through x32000, speed as a 32-bit field through x32000 and
// duration as a 32-bit field through x1000, 15 payload bytes in all.
int32_t libMirelo_keyposeSlide(uint8_t* buf, uint16_t* len, BelvantorMireloKeyposeMove m) {
  return PacketWriter(buf, kCap, 0x0C)
      .u8(static_cast<uint32_t>(m.firstIndex))
      .u8(static_cast<uint32_t>(m.aimIndex))
      .u8(m.loop)
      .i16(x32000(m.ramp1))
      .i16(x32000(m.ramp2))
      .i32(x32000(m.speed))
      .i32(x1000(m.duration))
      .finish(len);
}

// The id goes out unscaled as a big-endian 32-bit value after the slot byte.
int32_t libMirelo_keyposeStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id) {
  return PacketWriter(buf, kCap, 0x0E).u8(slot).be32(id).finish(len);
}

int32_t libMirelo_keyposeDelete(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x0F, slot); }
int32_t libMirelo_simpleLensCalibration(uint8_t* b, uint16_t* l) { return bare(b, l, 0x10); }
// The reply, of type 0x05, is read by libMirelo_numericControlParse.
int32_t libMirelo_numericControlRead(uint8_t* b, uint16_t* l, uint8_t slot) { return oneByte(b, l, 0x16, slot); }

int32_t libMirelo_dynamicMoveRelative(uint8_t* buf, uint16_t* len, float delta) {
  return PacketWriter(buf, kCap, 0x19).i32(proto::scaled(delta, 100.0)).finish(len);
}

// Same layout as libMirelo_numericControlSave, but under command 0x27 and with the encoder count
// written raw instead of a value through x1000.
int32_t libMirelo_numericControlSave_withFocusValueInEncoder(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id,
                                                             int32_t encoder) {
  return PacketWriter(buf, kCap, 0x27).u8(slot).be32(id).i32(encoder).finish(len);
}

int32_t libMirelo_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* value,
                                      int32_t* encoder) {
  ByteReader r(reply, len);
  // Ten bytes are needed: the type, the slot, a 4-byte value and a 4-byte encoder count; on
  // failure none of the three outputs is written.
  if (!r.has(0, 10) || !slot || !value || !encoder) return -1;
  *slot = r.s8(1);
  *value = ratio(r.s32(2), 1000.0);
  *encoder = r.s32(6);
  return 0;
}

// Further builders.

void libMirelo_init() {}
int32_t libMirelo_numericControlMove(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x06).i32(x1000(v)).finish(len);
}
int32_t libMirelo_brushlessCalibration(uint8_t* b, uint16_t* l) { return bare(b, l, 0x09); }
int32_t libMirelo_statusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x11); }
// Same command as libMirelo_manualSlide, with the fixed 0x707F in place of a reflex through
// x32000.
int32_t libMirelo_manualSlideFixedReflex(uint8_t* buf, uint16_t* len, float v) {
  return PacketWriter(buf, kCap, 0x12).i16(x32000(v)).be16(0x707F).finish(len);
}
int32_t libMirelo_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex) {
  return PacketWriter(buf, kCap, 0x12).i16(x32000(v)).i16(x32000(reflex)).finish(len);
}
int32_t libMirelo_versionInfoGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x13); }
int32_t libMirelo_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x14).i32(x).finish(len);
}
int32_t libMirelo_settingsRead(uint8_t* b, uint16_t* l) { return bare(b, l, 0x15); }
int32_t libMirelo_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float v) {
  return PacketWriter(buf, kCap, 0x17).u8(slot).be32(id).i32(x1000(v)).finish(len);
}
int32_t libMirelo_keyposeUniqueIdGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x18); }
int32_t libMirelo_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x) {
  return PacketWriter(buf, kCap, 0x1A).i32(x).finish(len);
}
int32_t libMirelo_lensModelTransfer(uint8_t* buf, uint16_t* len, const BelvantorLensModel& model) {
  return proto::lensModelTransfer(buf, len, 0x1E, model);
}
// a and b go out as single bytes, and c as a 16-bit field through proto::scaled with factor 10.
int32_t libMirelo_lensLearnCommand(uint8_t* buf, uint16_t* len, int32_t a, int32_t b, float c) {
  return PacketWriter(buf, kCap, 0x1F)
      .u8(static_cast<uint32_t>(a))
      .u8(static_cast<uint32_t>(b))
      .i16(proto::scaled(c, 10.0))
      .finish(len);
}
int32_t libMirelo_lensLearnStatusGet(uint8_t* b, uint16_t* l) { return bare(b, l, 0x20); }
int32_t libMirelo_focusDirectionCalibration(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0x21, static_cast<uint32_t>(x));
}
int32_t libMirelo_configurationSet(uint8_t* b, uint16_t* l, int32_t x) {
  return oneByte(b, l, 0xC9, static_cast<uint32_t>(x));
}

// Further parsers.

int32_t libMirelo_packetHeaderParse(const uint8_t* reply, size_t len) {
  ByteReader r(reply, len);
  return r.has(0, 1) ? r.u8(0) : -1;
}

int32_t libMirelo_versionInfoParse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out) {
  // The type byte is skipped so that the version-block parser sees the payload from its own offset
  // 0.
  if (!reply || len < 16) return -1;
  return proto::versionBlockParse(reply + 1, len - 1, out);
}

int32_t libMirelo_settingsParse(const uint8_t* reply, size_t len, int32_t* value) {
  ByteReader r(reply, len);
  if (!r.has(0, 5) || !value) return -1;
  *value = r.s32(1);
  return 0;
}

int32_t libMirelo_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorMireloUniqueIds* out) {
  ByteReader r(reply, len);
  // Twenty-five bytes are needed: the type byte, then six 4-byte ids at offsets 1, 5, 9, 13, 17
  // and 21.
  if (!r.has(0, 25) || !out) return -1;
  for (size_t i = 0; i < 6; ++i) out->id[i] = r.s32(1 + 4 * i);
  return 0;
}

int32_t libMirelo_lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out) {
  return proto::lensLearnStatusParse(reply, len, out);
}

int32_t libMirelo_statusParse(const uint8_t* reply, size_t len, BelvantorMireloStatus* out) {
  ByteReader r(reply, len);
  if (!r.has(0, kMireloStatusLength) || !out) return -1;
  out->byte1 = r.u8(1);
  out->byte2 = r.u8(2);
  out->byte3 = ratio(r.u8(3), 100.0);
  // Offsets 4-7 are read as a signed 32-bit value and divided by 100 in single precision, so 12345
  // becomes 123.45.
  out->bytes4to7 = static_cast<float>(r.s32(4)) / 100.0f;
  for (int i = 0; i < 5; ++i) out->flags8[i] = bit(r.u8(8), i);
  for (int i = 0; i < 6; ++i) out->flags9[i] = bit(r.u8(9), i);
  out->byte10Low = nibble(r.u8(10));
  // The high half is shifted down first, so the same nibble helper decodes it like the low half.
  out->byte10High = nibble(static_cast<uint8_t>(r.u8(10) >> 4));
  out->byte11 = r.u8(11);
  out->byte12 = r.u8(12);
  return 0;
}
