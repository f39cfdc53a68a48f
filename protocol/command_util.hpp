#pragma once
// Small helpers shared by the device command families' sources (not part of
// the library's interface).

#include <cstddef>
#include <cstdint>

#include "protocol/packet.hpp"

namespace proto::cmd {

inline constexpr size_t kCap = kDevicePacketMax;

// A packet without payload: 02 cmd, sum.
template <typename Len>
int32_t bare(uint8_t* buf, Len* len, uint8_t command) {
  return PacketWriter(buf, kCap, command).finish(len);
}

// A packet with one byte: 03 cmd b, sum.
template <typename Len>
int32_t oneByte(uint8_t* buf, Len* len, uint8_t command, uint32_t b) {
  return PacketWriter(buf, kCap, command).u8(b).finish(len);
}

// Nothing built: length 0, -1.
template <typename Len>
int32_t refuse(Len* len) {
  if (len) *len = 0;
  return -1;
}

inline int32_t x32000(float v) { return scaled(v, 32000.0); }
inline int32_t x1000(float v) { return scaled(v, 1000.0); }

// Signed wire value divided back, in double precision, stored as float.
inline float ratio(double v, double k) { return static_cast<float>(v / k); }

inline int32_t u24(const ByteReader& r, size_t off) {
  return static_cast<int32_t>((static_cast<uint32_t>(r.u8(off)) << 16) |
                              (static_cast<uint32_t>(r.u8(off + 1)) << 8) | r.u8(off + 2));
}
inline int32_t s24(const ByteReader& r, size_t off) {
  const int32_t v = u24(r, off);
  return (v & 0x800000) ? v - 0x1000000 : v;
}
inline int8_t nibble(uint8_t n) { return static_cast<int8_t>(((n & 0x0F) ^ 8) - 8); }
inline bool bit(uint8_t b, int n) { return ((b >> n) & 1) != 0; }

}  // namespace proto::cmd
