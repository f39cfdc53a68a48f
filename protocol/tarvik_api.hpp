#pragma once
// Older head command set (tarvikApi_, command bytes 0xB4 .. 0xBD): a small
// pan/tilt vocabulary whose builders store a one-byte length.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte
//   2        n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Builders write one whole packet into the caller's buffer (at least
// proto::kDevicePacketMax bytes), store the whole length (len + 2) and return
// 0, or store length 0 and return -1 when the packet cannot be built. A value
// marked x k travels as int(value x k), the float widened to double and
// truncated toward zero. Parsers read nothing beyond the length they are
// given; a reply too short for the record gives -1 and leaves it untouched.
// The four-byte marker sequence of this set is not provided.

#include <cstddef>
#include <cstdint>

// Motion response.
struct TarvikApiMotionResponse {
  int32_t byte1Bit0 = 0;
  float bytes2to5 = 0;
  float bytes6to9 = 0;
  int32_t bytes10to13 = 0;
  int32_t byte1Bit1 = 0;
  float bytes14to17 = 0;
  float bytes18to21 = 0;
  int32_t bytes24to27 = 0;
  int32_t bytes28to31 = 0;
  int32_t bytes32to35 = 0;
  int32_t bytes22to23 = 0;
};

// Dynamic moves (used by the bundle).
int32_t tarvikApi_dynamicMove_simpleFixedSpeed(uint8_t* buf, uint8_t* len, float pan, float tilt, float acceleration,
                                               float speed);
int32_t tarvikApi_dynamicMove_simpleFixedDuration(uint8_t* buf, uint8_t* len, float pan, float tilt,
                                                  float acceleration, float duration);

// Keypose moves and the motion response.
int32_t tarvikApi_keypose_moveSimple_fixedSpeed(uint8_t* buf, uint8_t* len, float a, float b, float c, float d);
int32_t tarvikApi_keypose_moveSimple_fixedDuration(uint8_t* buf, uint8_t* len, float a, float b, float c, float d);
int32_t tarvikApi_keypose_moveAdvanced_fixedSpeed(uint8_t* buf, uint8_t* len, uint32_t x, float a, float b, float c,
                                                  float d, float e, float f);
int32_t tarvikApi_keypose_moveAdvanced_fixedDuration(uint8_t* buf, uint8_t* len, uint32_t x, float a, float b,
                                                     float c, float d, float e, float f);
int32_t tarvikApi_keypose_calibrate(uint8_t* buf, uint8_t* len, float a, float b);
int32_t tarvikApi_keypose_abortMotion(uint8_t* buf, uint8_t* len);
int32_t tarvikApi_keypose_motionResponseGet(uint8_t* buf, uint8_t* len);
int32_t tarvikApi_dynamicMove_abortMotion(uint8_t* buf, uint8_t* len);

int32_t tarvikApi_responseTypeGet(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t tarvikApi_keypose_motionResponseParse(const uint8_t* reply, size_t len, TarvikApiMotionResponse* out);
