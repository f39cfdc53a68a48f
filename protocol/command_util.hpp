#pragma once
// Small helpers shared by the device command families' sources (not part of
// the library's interface).

#include <cstddef>
#include <cstdint>

#include "protocol/motion_profile.hpp"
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

// Timelapse and stop-motion starts: the first n settings as bytes and the
// two values, then the rest of the record in the order every set sends it.
template <typename Record>
PacketWriter& startHead(PacketWriter& w, const Record& r, int n) {
  for (int i = 0; i < n; ++i) w.u8(static_cast<uint32_t>(r.settings[i]));
  return w.i16(x32000(r.values[0])).i16(x32000(r.values[1]));
}
inline PacketWriter& points16(PacketWriter& w, const float* p) {
  for (int32_t i = 0; i < kMotionStartPoints; ++i) w.i16(x32000Saturated16(p[i]));
  return w;
}
inline PacketWriter& stopmotionFields(PacketWriter& w, const BelvantorStopmotionStart& r, int settings) {
  startHead(w, r, settings).i32(r.frames).u8(r.speedRamp);
  return points16(w, r.speedPoints).i32(r.tail);
}
// The head and the dolly send the preview rate (25) where the jib and slide
// sets send the record's word, and the latter four zero bytes before the
// speed-ramp flag.
inline PacketWriter& timelapseFields(PacketWriter& w, const BelvantorTimelapseStart& r, int settings, bool jibLayout) {
  startHead(w, r, settings).i16(jibLayout ? r.word : 25);
  w.i32(toWireInt(r.totalTime)).i32(r.integers[0]).i32(r.integers[1]).i32(r.shots).i32(x1000(r.interval));
  if (jibLayout) w.zeros(4);
  w.u8(r.speedRamp);
  return points16(points16(w, r.speedPoints), r.intervalPoints).i32(r.tail);
}

template <typename Len>
int32_t stopmotionStart(uint8_t* buf, Len* len, uint8_t command, int settings, BelvantorStopmotionStart* record,
                        float* preview) {
  if (stopmotionPrepare(record, preview) != 0) return refuse(len);
  PacketWriter w(buf, kCap, command);
  return stopmotionFields(w, *record, settings).finish(len);
}
template <typename Len>
int32_t timelapseStart(uint8_t* buf, Len* len, uint8_t command, int settings, bool jibLayout,
                       BelvantorTimelapseStart* record, float* preview) {
  if (timelapsePrepare(record, preview) != 0) return refuse(len);
  PacketWriter w(buf, kCap, command);
  return timelapseFields(w, *record, settings, jibLayout).finish(len);
}

}  // namespace proto::cmd
