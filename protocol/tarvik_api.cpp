/*
 * Builds the request packets of the older head command set and reads two kinds of its replies.
 * Each builder hands the caller's buffer to a PacketWriter with one command byte, appends the
 * payload fields in the order the device reads them, and lets finish store the length and return
 * the status. Builders share no state and may be called in any order. The parsers read only within
 * the length they are given.
 */
#include "protocol/tarvik_api.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

// Pan, tilt and acceleration travel x 32000 and speed x 2000000. For example, pan 1, tilt 0.5,
// acceleration 0.25 and speed 0.001 give 00007D00, 00003E80, 00001F40 and 000007D0, with length
// byte 0x12 and sum 0x033E.
int32_t tarvikApi_dynamicMove_simpleFixedSpeed(uint8_t* buf, uint8_t* len, float pan, float tilt, float acceleration,
                                               float speed) {
  return PacketWriter(buf, kCap, 0xBB)
      .i32(x32000(pan))
      .i32(x32000(tilt))
      .i32(x32000(acceleration))
      .i32(proto::scaled(speed, 2000000.0))
      .finish(len);
}

// Same layout under 0xBC, but the last field is the duration x 1000, so 2 s travels as 2000.
int32_t tarvikApi_dynamicMove_simpleFixedDuration(uint8_t* buf, uint8_t* len, float pan, float tilt,
                                                  float acceleration, float duration) {
  return PacketWriter(buf, kCap, 0xBC)
      .i32(x32000(pan))
      .i32(x32000(tilt))
      .i32(x32000(acceleration))
      .i32(x1000(duration))
      .finish(len);
}


int32_t tarvikApi_keypose_moveSimple_fixedSpeed(uint8_t* buf, uint8_t* len, float a, float b, float c, float d) {
  return PacketWriter(buf, kCap, 0xB6)
      .i32(x32000(a))
      .i32(x32000(b))
      .i32(x32000(c))
      .i32(proto::scaled(d, 2000000.0))
      .finish(len);
}

int32_t tarvikApi_keypose_moveSimple_fixedDuration(uint8_t* buf, uint8_t* len, float a, float b, float c, float d) {
  return PacketWriter(buf, kCap, 0xB7).i32(x32000(a)).i32(x32000(b)).i32(x32000(c)).i32(x1000(d)).finish(len);
}

// Five fields x 32000, then speed x 2000000, then x written unscaled as the last four bytes.
int32_t tarvikApi_keypose_moveAdvanced_fixedSpeed(uint8_t* buf, uint8_t* len, uint32_t x, float a, float b, float c,
                                                  float d, float e, float f) {
  return PacketWriter(buf, kCap, 0xB8)
      .i32(x32000(a))
      .i32(x32000(b))
      .i32(x32000(c))
      .i32(x32000(d))
      .i32(x32000(e))
      .i32(proto::scaled(f, 2000000.0))
      .be32(x)
      .finish(len);
}

// As the fixed-speed form, with the duration x 1000 in the sixth field.
int32_t tarvikApi_keypose_moveAdvanced_fixedDuration(uint8_t* buf, uint8_t* len, uint32_t x, float a, float b,
                                                     float c, float d, float e, float f) {
  return PacketWriter(buf, kCap, 0xB9)
      .i32(x32000(a))
      .i32(x32000(b))
      .i32(x32000(c))
      .i32(x32000(d))
      .i32(x32000(e))
      .i32(x1000(f))
      .be32(x)
      .finish(len);
}

int32_t tarvikApi_keypose_calibrate(uint8_t* buf, uint8_t* len, float a, float b) {
  return PacketWriter(buf, kCap, 0xB5).i32(x32000(a)).i32(x32000(b)).finish(len);
}

// No payload, so the packet is length byte 2, the command and the two-byte sum.
int32_t tarvikApi_keypose_abortMotion(uint8_t* buf, uint8_t* len) { return PacketWriter(buf, kCap, 0xB9).finish(len); }
int32_t tarvikApi_keypose_motionResponseGet(uint8_t* buf, uint8_t* len) {
  return PacketWriter(buf, kCap, 0xB4).finish(len);
}
int32_t tarvikApi_dynamicMove_abortMotion(uint8_t* buf, uint8_t* len) {
  return PacketWriter(buf, kCap, 0xBD).finish(len);
}

// The first byte is taken as the reply type; an empty reply gives -1, and no other check is made.
int32_t tarvikApi_responseTypeGet(const uint8_t* reply, size_t len) {
  ByteReader r(reply, len);
  return r.has(0, 1) ? r.u8(0) : -1;
}

// All 36 bytes must be present before anything is written, and a null out also returns -1. Byte 1
// carries two flag bits. The four-byte fields at 2, 6, 14 and 18 go through ratio with 1000. Those
// at 10, 24, 28 and 32, and the two-byte field at 22, stay signed integers.
int32_t tarvikApi_keypose_motionResponseParse(const uint8_t* reply, size_t len, TarvikApiMotionResponse* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 36) || !out) return -1;
  out->byte1Bit0 = r.u8(1) & 1;
  out->bytes2to5 = ratio(r.s32(2), 1000.0);
  out->bytes6to9 = ratio(r.s32(6), 1000.0);
  out->bytes10to13 = r.s32(10);
  out->byte1Bit1 = (r.u8(1) >> 1) & 1;
  out->bytes14to17 = ratio(r.s32(14), 1000.0);
  out->bytes18to21 = ratio(r.s32(18), 1000.0);
  out->bytes24to27 = r.s32(24);
  out->bytes28to31 = r.s32(28);
  out->bytes32to35 = r.s32(32);
  out->bytes22to23 = r.s16(22);
  return 0;
}
