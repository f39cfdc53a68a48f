// Timelapse and stop-motion start builders of the head, dolly, jib and slide
// sets: whole packets accepted by the family checkers, fields where each
// layout puts them, the preview table filled within its 18 entries, and the
// records that cannot be started.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/motion_profile.hpp"
#include "protocol/packet.hpp"
#include "protocol/slip.hpp"
#include "protocol/sorvane.hpp"

namespace {

// Builds stop-motion and timelapse start packets for four device sets through tables of cases.
// Each case pairs a builder with its set's checksum checker, command byte, packet length and
// number of leading setting bytes. Sample records from stopmotion() and timelapse() go through
// every builder. The tests then read big-endian fields at offsets counted from the end of the
// setting bytes and check the preview table the builder fills. The preview is prefilled with
// kUntouched so entries the builder did not write stand out, and refusals must return -1 with the
// length set to 0.
constexpr float kUntouched = -12345.0f;

struct Packet {
  // Zeroed and sized to the largest device packet, so every builder fits.
  uint8_t b[proto::kDevicePacketMax] = {};
  uint16_t len = 0;
};

// Going through int16_t sign-extends, so negative fields such as -8000 compare directly.
int32_t be16At(const Packet& p, size_t at) { return static_cast<int16_t>((p.b[at] << 8) | p.b[at + 1]); }
int32_t be32At(const Packet& p, size_t at) {
  return static_cast<int32_t>((static_cast<uint32_t>(p.b[at]) << 24) | (static_cast<uint32_t>(p.b[at + 1]) << 16) |
                              (static_cast<uint32_t>(p.b[at + 2]) << 8) | p.b[at + 3]);
}

// Exactly the 18 entries the builders may use, on the heap so that ASan
// sees a write past them.
std::vector<float> previewTable() { return std::vector<float>(kMotionPreviewEntries, kUntouched); }

BelvantorStopmotionStart stopmotion() {
  BelvantorStopmotionStart r;
  // Settings 10 to 14 make each setting byte show its own position in the packet.
  for (int i = 0; i < 5; ++i) r.settings[i] = 10 + i;
  r.values[0] = 0.5f;
  r.values[1] = -0.25f;
  r.frames = 250;
  r.speedRamp = 1;
  // 0.05 lies below and 1.5 above the clamping range, so both ends of the clamp are exercised.
  const float speeds[8] = {0.05f, 0.2f, 0.4f, 0.6f, 0.8f, 1.5f, 0.5f, 0.3f};
  for (int i = 0; i < 8; ++i) r.speedPoints[i] = speeds[i];
  // Four distinct bytes, so any byte-order mistake in the tail is visible.
  r.tail = 0x01020304;
  return r;
}

BelvantorTimelapseStart timelapse() {
  BelvantorTimelapseStart r;
  for (int i = 0; i < 5; ++i) r.settings[i] = 20 + i;
  r.values[0] = 0.75f;
  r.values[1] = -0.5f;
  r.word = 0x1234;
  // 600.9 / 2.5 = 240.36, so the shot count is 240, and the truncated total time is 600.
  r.totalTime = 600.9f;
  r.integers[0] = 7;
  r.integers[1] = -8;
  r.interval = 2.5f;
  r.speedRamp = 0;
  for (int i = 0; i < 8; ++i) r.speedPoints[i] = 0.5f, r.intervalPoints[i] = 0.125f * (i + 1);
  r.tail = -2;
  return r;
}

using StopBuilder = std::function<int32_t(uint8_t*, uint16_t*, BelvantorStopmotionStart*, float*)>;
using LapseBuilder = std::function<int32_t(uint8_t*, uint16_t*, BelvantorTimelapseStart*, float*)>;
using Checker = std::function<int32_t(const uint8_t*, uint16_t)>;

struct StopCase {
  std::string name;
  StopBuilder build;
  Checker check;
  uint8_t command;
  uint16_t length;
  size_t settings;  // how many setting bytes lead the payload
};

struct LapseCase {
  std::string name;
  LapseBuilder build;
  Checker check;
  uint8_t command;
  uint16_t length;
  size_t settings;
  bool jibLayout;
};

// Stop lengths are 2 + settings + 29 payload bytes + a 2-byte sum: 38 with five setting bytes, 35
// with two.
const std::vector<StopCase> kStop = {
    {"head", libHeadModuleMk2_stopmotionStart, libHeadModuleMk2_checksumControl, 0x3E, 38, 5},
    {"dolly", libDolly_stopmotionStart, libDolly_checksumControl, 0x23, 35, 2},
    {"jib", libGorvel_stopmotionStart, libGorvel_checksumControl, 0x22, 35, 2},
    {"slide", libSorvane_stopmotionStart, libsorvane_checksumControl, 0x22, 35, 2},
};

// Timelapse lengths are 67 + settings, plus 4 for the jib layout: 72, 69 and 73.
const std::vector<LapseCase> kLapse = {
    {"head", libHeadModuleMk2_timelapseStart, libHeadModuleMk2_checksumControl, 0x2B, 72, 5, false},
    {"dolly", libDolly_timelapseStart, libDolly_checksumControl, 0x20, 69, 2, false},
    {"jib", libGorvel_timelapseStart, libGorvel_checksumControl, 0x14, 73, 2, true},
    {"slide", libSorvane_timelapseStart, libsorvane_checksumControl, 0x14, 73, 2, true},
};

TEST(StopmotionStart, EachSetSendsTheRecordInItsLayout) {
  for (const auto& c : kStop) {
    SCOPED_TRACE(c.name);
    Packet p;
    auto r = stopmotion();
    auto preview = previewTable();
    ASSERT_EQ(c.build(p.b, &p.len, &r, preview.data()), 0);
    ASSERT_EQ(p.len, c.length);
    EXPECT_EQ(c.check(p.b, p.len), 0);
    // The first byte holds the packet length minus 2.
    EXPECT_EQ(p.b[0], c.length - 2);
    EXPECT_EQ(p.b[1], c.command);
    for (size_t i = 0; i < c.settings; ++i) EXPECT_EQ(p.b[2 + i], 10 + i);
    size_t at = 2 + c.settings;
    // The values travel scaled by 32000: 0.5 gives 16000 and -0.25 gives -8000.
    EXPECT_EQ(be16At(p, at), 16000);
    EXPECT_EQ(be16At(p, at + 2), -8000);
    EXPECT_EQ(be32At(p, at + 4), 250);
    EXPECT_EQ(p.b[at + 8], 1);
    // The speed points go out clamped into [0.1, 0.9999], and the record
    // holds the clamped values.
    EXPECT_EQ(be16At(p, at + 9), 3200);
    // 0.05 is clamped to 0.1, giving 3200; 1.5 is clamped to 0.9999, and 0.9999 x 32000 = 31996.8,
    // truncated to 31996.
    EXPECT_EQ(be16At(p, at + 9 + 2 * 5), 31996);
    EXPECT_EQ(r.speedPoints[0], 0.1f);
    EXPECT_EQ(r.speedPoints[5], 0.9999f);
    EXPECT_EQ(be32At(p, at + 25), 0x01020304);
  }
}

TEST(TimelapseStart, EachSetSendsTheRecordInItsLayout) {
  for (const auto& c : kLapse) {
    SCOPED_TRACE(c.name);
    Packet p;
    auto r = timelapse();
    auto preview = previewTable();
    ASSERT_EQ(c.build(p.b, &p.len, &r, preview.data()), 0);
    ASSERT_EQ(p.len, c.length);
    EXPECT_EQ(c.check(p.b, p.len), 0);
    EXPECT_EQ(p.b[0], c.length - 2);
    EXPECT_EQ(p.b[1], c.command);
    for (size_t i = 0; i < c.settings; ++i) EXPECT_EQ(p.b[2 + i], 20 + i);
    size_t at = 2 + c.settings;
    EXPECT_EQ(be16At(p, at), 24000);
    EXPECT_EQ(be16At(p, at + 2), -16000);
    // The jib and slide layouts carry the record's word here; head and dolly carry 25 instead.
    EXPECT_EQ(be16At(p, at + 4), c.jibLayout ? 0x1234 : 25);
    EXPECT_EQ(be32At(p, at + 6), 600);  // total time, truncated
    EXPECT_EQ(be32At(p, at + 10), 7);
    EXPECT_EQ(be32At(p, at + 14), -8);
    EXPECT_EQ(be32At(p, at + 18), 240);  // round(600.9 / 2.5)
    EXPECT_EQ(r.shots, 240);
    // The 2.5 s interval goes out times 1000.
    EXPECT_EQ(be32At(p, at + 22), 2500);
    at += 26;
    if (c.jibLayout) {
      // The extra jib-layout field is sent as zero.
      EXPECT_EQ(be32At(p, at), 0);
      at += 4;
    }
    EXPECT_EQ(p.b[at], 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(be16At(p, at + 1 + 2 * i), 16000);
    // The interval points are scaled by 32000 too: 0.125 x (i + 1) x 32000 = 4000 x (i + 1).
    for (int i = 0; i < 8; ++i) EXPECT_EQ(be16At(p, at + 17 + 2 * i), 4000 * (i + 1)) << i;
    EXPECT_EQ(be32At(p, at + 33), -2);
    // The last two preview entries hold the shot count and the interval.
    EXPECT_EQ(preview[16], 240.0f);
    EXPECT_EQ(preview[17], 2.5f);
  }
}

TEST(TimelapseStart, IntervalPointsSaturateInTheirSixteenBitField) {
  for (const auto& c : kLapse) {
    SCOPED_TRACE(c.name);
    Packet p;
    auto r = timelapse();
    r.intervalPoints[0] = 1.5f;   // 48000 would wrap to -17536
    r.intervalPoints[1] = -3.0f;  // -96000 would wrap to -30464
    // 1.024 x 32000 = 32768, one past the 16-bit maximum.
    r.intervalPoints[2] = 1.024f;
    auto preview = previewTable();
    ASSERT_EQ(c.build(p.b, &p.len, &r, preview.data()), 0);
    // Counted back from the end, so the same offset works for every layout.
    const size_t points = p.len - 2 - 4 - 16;  // before the tail and the sum
    EXPECT_EQ(be16At(p, points), 32767);
    EXPECT_EQ(be16At(p, points + 2), -32768);
    EXPECT_EQ(be16At(p, points + 4), 32767);
  }
}

TEST(TimelapseStart, RoundsHalfShotsAwayFromZero) {
  Packet p;
  auto r = timelapse();
  r.totalTime = 10;
  r.interval = 4;
  auto preview = previewTable();
  ASSERT_EQ(libDolly_timelapseStart(p.b, &p.len, &r, preview.data()), 0);
  // 10 / 4 = 2.5 shots, rounded up to 3.
  EXPECT_EQ(r.shots, 3);
}

TEST(TimelapseStart, RampedIntervalPreviewStaysWithinTheTable) {
  // Every (shots / 7)-th shot is a preview point: 20 shots give ten of them
  // and 13 shots thirteen, but the table holds seven (entries 8-14).
  for (int32_t shots : {20, 13, 7}) {
    SCOPED_TRACE(shots);
    auto r = timelapse();
    r.interval = -1;
    r.shots = shots;
    r.totalTime = 100;
    for (float& v : r.intervalPoints) v = 3;
    auto preview = previewTable();
    Packet p;
    ASSERT_EQ(libHeadModuleMk2_timelapseStart(p.b, &p.len, &r, preview.data()), 0);
    EXPECT_EQ(libHeadModuleMk2_checksumControl(p.b, p.len), 0);
    EXPECT_EQ(r.shots, shots);
    // Offset 7 is 2 + the five head setting bytes, and +22 is the interval field.
    EXPECT_EQ(be32At(p, 7 + 22), -1000);  // the ramped interval travels as -1 x 1000
    // The shot index counts from 0 before it moves on: index i is trigger i + 1.
    const int32_t every = shots / 7;
    const float gap = 100.0f / static_cast<float>(shots);
    // Worked case: 20 shots give every = 2 and gap = 5, so entries 8 to 14 are 5, 15, ..., 65.
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(preview[8 + k], gap * static_cast<float>(k * every + 1), 1e-3f) << k;
    // With no speed ramp in the record, entries 0 to 7 and 15 stay untouched.
    for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 15}) EXPECT_EQ(preview[k], kUntouched) << k;
    EXPECT_EQ(preview[16], static_cast<float>(shots));
    EXPECT_EQ(preview[17], gap);  // equal points: total time / shots
  }
}

TEST(TimelapseStart, RampedIntervalGivesTheSmallestGapOrMinusOne) {
  auto r = timelapse();
  r.interval = -1;
  r.shots = 70;
  r.totalTime = 700;
  for (int i = 0; i < 8; ++i) r.intervalPoints[i] = static_cast<float>(8 - i);  // shrinking gaps
  auto preview = previewTable();
  Packet p;
  ASSERT_EQ(libGorvel_timelapseStart(p.b, &p.len, &r, preview.data()), 0);
  EXPECT_EQ(preview[17], -1.0f);  // the points differ

  // Once minimumInterval is set, the builder reports the smallest gap instead of -1.
  r.minimumInterval = 1;
  ASSERT_EQ(libGorvel_timelapseStart(p.b, &p.len, &r, preview.data()), 0);
  EXPECT_GT(preview[17], 0.0f);
  EXPECT_LT(preview[17], 700.0f / 70.0f);  // the last gaps are the shortest
  // The ramped preview triggers must rise and stay within the total time.
  for (int k = 1; k < 7; ++k) EXPECT_GT(preview[8 + k], preview[8 + k - 1]);
  EXPECT_LE(preview[14], 700.0f);
}

TEST(Starts, SpeedRampPreviewUsesFractionalSeconds) {
  // 30 frames at 25 per second is 1.2 s, not 1 s.
  auto r = stopmotion();
  r.frames = 30;
  auto preview = previewTable();
  Packet p;
  ASSERT_EQ(libDolly_stopmotionStart(p.b, &p.len, &r, preview.data()), 0);

  proto::MotionBenderState bender;
  // The builder leaves the clamped points in the record, so the bender here runs on exactly the
  // same speeds: 1.2 s at 25 per second is 30 calls.
  ASSERT_EQ(proto::motionBenderInit(bender, r.speedPoints, 8, 0, 100, 1.2f, 25), 0);
  float expected[proto::kBenderMaxSections] = {};
  const int32_t n = proto::motionBenderPartialPercentages(bender, expected);
  ASSERT_GE(n, 6);
  for (int32_t k = 0; k < n && k < 7; ++k) EXPECT_EQ(preview[k], expected[k]) << k;
  // The speed preview uses only entries 0 to 6; the rest stay untouched.
  for (size_t k = 7; k < kMotionPreviewEntries; ++k) EXPECT_EQ(preview[k], kUntouched) << k;
  for (int32_t k = 1; k < n; ++k) EXPECT_GT(preview[k], preview[k - 1]);
  EXPECT_LE(preview[n - 1], 1.0f);
}

TEST(Starts, RecordsThatCannotStartBuildNothing) {
  struct Refusal {
    std::string name;
    std::function<void(BelvantorTimelapseStart&)> lapse;
  };
  const std::vector<Refusal> lapse = {
      {"zero interval", [](BelvantorTimelapseStart& r) { r.interval = 0; }},
      {"negative interval", [](BelvantorTimelapseStart& r) { r.interval = -2; }},
      {"NaN interval", [](BelvantorTimelapseStart& r) { r.interval = std::nanf(""); }},
      {"ramped with six shots", [](BelvantorTimelapseStart& r) { r.interval = -1, r.shots = 6; }},
      {"ramped with zero intervals",
       [](BelvantorTimelapseStart& r) {
         r.interval = -1, r.shots = 70;
         for (float& v : r.intervalPoints) v = 0;
       }},
      {"ramped without time", [](BelvantorTimelapseStart& r) { r.interval = -1, r.shots = 70, r.totalTime = 0; }},
      {"speed ramp over no shots", [](BelvantorTimelapseStart& r) { r.speedRamp = 1, r.totalTime = 0; }},
  };
  for (const auto& c : kLapse) {
    for (const auto& f : lapse) {
      auto r = timelapse();
      f.lapse(r);
      Packet p;
      // The length is preset to 99, so a 0 afterwards shows the refusal cleared it.
      p.len = 99;
      auto preview = previewTable();
      EXPECT_EQ(c.build(p.b, &p.len, &r, preview.data()), -1) << c.name << ": " << f.name;
      EXPECT_EQ(p.len, 0) << c.name << ": " << f.name;
    }
    auto r = timelapse();
    Packet p;
    // A null preview table or a null record is refused as well.
    EXPECT_EQ(c.build(p.b, &p.len, &r, nullptr), -1) << c.name;
    EXPECT_EQ(c.build(p.b, &p.len, nullptr, previewTable().data()), -1) << c.name;
  }
  for (const auto& c : kStop) {
    // With the speed ramp on, zero or negative frames are refused.
    for (int32_t frames : {0, -25}) {
      auto r = stopmotion();
      r.frames = frames;
      Packet p;
      p.len = 99;
      auto preview = previewTable();
      EXPECT_EQ(c.build(p.b, &p.len, &r, preview.data()), -1) << c.name << " " << frames;
      EXPECT_EQ(p.len, 0);
    }
    // Without the speed ramp nothing is divided by the frames.
    auto r = stopmotion();
    r.frames = 0;
    r.speedRamp = 0;
    Packet p;
    auto preview = previewTable();
    EXPECT_EQ(c.build(p.b, &p.len, &r, preview.data()), 0) << c.name;
    // Without the speed ramp, no preview entry is written at all.
    for (float v : preview) EXPECT_EQ(v, kUntouched);
  }
}

}  // namespace
