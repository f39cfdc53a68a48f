/*
 * Checks decoding of the 79-byte device status packet, encoding of real-time move packets, and the
 * numeric limits request and reply. Status bytes come from testsupport::deviceStatus and are
 * parsed by libBelvantorApi_statusParse, whose results are compared with scaled values: positions
 * divided by 1000, battery by 100, progress by 32000. Move packets are checked in both the raw
 * buffer form and the DevicePacket form, including saturation and refusal. Limit replies from
 * testsupport::limitsReply are parsed into seven per-axis records, and the test seeds sentinel
 * values to show which axes each device type writes.
 */
#include "protocol/device_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/protocol_replies.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the record even when parsing fails; the EXPECT only reports the failure.
LibBelvantorApiStatus parse(const Bytes& b) {
  LibBelvantorApiStatus s;
  EXPECT_EQ(libBelvantorApi_statusParse(b.data(), static_cast<int32_t>(b.size()), &s), 0);
  return s;
}

// Positions travel as thousandths: -123456 gives -123.456, and -45500 gives -45.5. The jib tilt is
// set to the most negative int32 to check the extreme converts without overflow.
TEST(DeviceStatus, EveryField) {
  testsupport::DeviceStatusWire w;
  w.slide = -123456;
  w.focus = 777;
  w.headPan = 90000;
  w.headTilt = -45500;
  w.jibPan = 1;
  w.jibTilt = -2147483647 - 1;
  w.keyposeAimIndex = -1;
  w.keyposeStartIndex = 5;
  w.keyposeLoopActive = 1;
  // Bits 0, 2 and 5 fill slots 0, 2 and 5, matching the slots array below.
  w.keyposeSlotsMask = 0x25;  // slots 0, 2, 5
  w.state = 5;
  w.everythingReady = 1;
  w.deviceCount = 2;
  // Each device entry holds type, firmware, two raw bytes and a battery percent, and the percent
  // is divided by 100.
  w.devices[0] = {16, 0x0102, 0xBEEF, 87};
  w.devices[1] = {12, 0xFFFF, 0x0001, 100};
  // Entry 4 lies past deviceCount 2 and is still decoded, as the check on it shows.
  w.devices[4] = {201, 7, 8, 0};
  // 0x7F marks all seven axes, 0x05 marks axes 0 and 2, and 0x40 marks axis 6.
  w.supportedAxesMask = 0x7F;
  w.realTimeAxesMask = 0x05;
  w.calibratedAxesMask = 0x40;
  w.statusCounter = 200;
  w.timestamp = 0xF0000001u;
  // The duration travels in milliseconds (2500 is 2.5 s). Progress is raw / 32000, so 16000 is
  // 0.5.
  w.plannedDuration = 2500;
  w.plannedProgress = 16000;
  w.byte76 = 0xAB;
  w.parkMode = 1;
  w.inclineMode = 3;
  w.inclineWarning = 0;
  w.keyposeSlotCount = 6;
  const Bytes b = testsupport::deviceStatus(w);
  ASSERT_EQ(b.size(), 79u);
  const LibBelvantorApiStatus s = parse(b);

  EXPECT_EQ(s.slide, static_cast<float>(-123456) / 1000.0f);
  EXPECT_EQ(s.focus, 777);
  EXPECT_EQ(s.headPan, 90.0f);
  EXPECT_EQ(s.headTilt, -45.5f);
  EXPECT_EQ(s.jibPan, 0.001f);
  EXPECT_EQ(s.jibTilt, static_cast<float>(-2147483648.0) / 1000.0f);
  EXPECT_EQ(s.keyposeMotionAimIndex, -1);
  EXPECT_EQ(s.keyposeMotionStartIndex, 5);
  EXPECT_EQ(s.keyposeLoopActive, 1);
  const bool slots[6] = {true, false, true, false, false, true};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.keyposeSlotsFilled[i], slots[i]) << "slot " << i;
  EXPECT_EQ(s.state, BelvantorApiDeviceState_joystickMove);
  EXPECT_EQ(s.deviceInfoEverythingReady, 1);
  EXPECT_EQ(s.deviceInfoCount, 2);
  EXPECT_EQ(s.deviceInfo[0].type, BvtDevice_Api_tarvikV2);
  EXPECT_EQ(s.deviceInfo[0].firmwareVersion, 0x0102);
  EXPECT_EQ(s.deviceInfo[0].bytes3to4, 0xBEEF);
  EXPECT_EQ(s.deviceInfo[0].batteryLevel, static_cast<float>(87 / 100.0));
  EXPECT_EQ(s.deviceInfo[1].type, BvtDevice_Api_sorvaneV3);
  EXPECT_EQ(s.deviceInfo[1].firmwareVersion, 0xFFFF);
  EXPECT_EQ(s.deviceInfo[1].batteryLevel, 1.0f);
  EXPECT_EQ(s.deviceInfo[4].type, BvtDevice_Api_sorvaneV1);  // decoded whatever the count
  EXPECT_EQ(s.deviceInfo[4].firmwareVersion, 7);
  EXPECT_EQ(s.deviceInfo[4].bytes3to4, 8);
  for (int a = 0; a < 7; ++a) {
    EXPECT_TRUE(s.supportedAxes[a]) << a;
    EXPECT_EQ(s.realTimeSupportedAxes[a], a == 0 || a == 2) << a;
    EXPECT_EQ(s.calibratedAxes[a], a == 6) << a;
  }
  EXPECT_EQ(s.statusCounter, 200);
  EXPECT_EQ(s.timestampDevice, 0xF0000001u);
  EXPECT_EQ(s.plannedMotionDuration, 2.5f);
  EXPECT_EQ(s.plannedMotionProgress, 0.5f);
  EXPECT_EQ(s.statusByte76, 0xAB);
  EXPECT_EQ(s.parkMode, BelvantorApiSorvaneParkMode_positioning);
  EXPECT_EQ(s.inclineMode, BelvantorApiSorvaneInclineMode_danger);
  EXPECT_EQ(s.inclineModeWarningFlag, 0);
  EXPECT_EQ(s.keyposeSlotCount, 6);
}

// Only a mireloPro (device type 15) as device 0 scales the focus, and the result truncates toward
// zero: 323 / 1.6146 = 200.05 gives 200, and -323 gives -200. A tarvik keeps the raw 323.
TEST(DeviceStatus, WorkedExamples) {
  struct Case {
    std::string name;
    uint8_t device0;
    int32_t rawFocus;
    int32_t focus;
  };
  // Focus of the mireloPro: raw / 1.6146 in single precision, truncated.
  // 5065 / 1.6146 is 3136.9998 in double but rounds to 3137.0f.
  const std::vector<Case> cases = {
      {"mireloPro 323", 15, 323, 200},
      {"tarvik 323", 1, 323, 323},
      {"mireloPro single precision", 15, 5065, 3137},
      {"mireloPro negative", 15, -323, -200},
      {"mireloPro largest", 15, 2147483647, static_cast<int32_t>(2147483647.0f / 1.6146f)},
  };
  for (const Case& c : cases) {
    testsupport::DeviceStatusWire w;
    w.devices[0].type = c.device0;
    w.focus = c.rawFocus;
    EXPECT_EQ(parse(testsupport::deviceStatus(w)).focus, c.focus) << c.name;
  }

  testsupport::DeviceStatusWire w;
  // 0xFF38 as int16 is -200, and -200 / 32000 = -0.00625.
  w.plannedProgress = static_cast<int16_t>(0xFF38);
  EXPECT_FLOAT_EQ(parse(testsupport::deviceStatus(w)).plannedMotionProgress, -0.00625f);

  Bytes b = testsupport::deviceStatus({});
  // Bytes 77 and 78 are written directly, so the decoding is checked apart from the helper's own
  // encoding of those fields.
  b[77] = 0x25;
  b[78] = 0xF3;
  const LibBelvantorApiStatus s = parse(b);
  EXPECT_EQ(s.parkMode, 2);
  EXPECT_EQ(s.inclineMode, 2);
  EXPECT_EQ(s.inclineModeWarningFlag, 1);
  EXPECT_EQ(s.keyposeSlotCount, 3);
}

// Every truncated length is refused, and the record keeps its sentinel counter.
TEST(DeviceStatus, ShortPacketIsRefused) {
  testsupport::DeviceStatusWire w;
  w.statusCounter = 9;
  const Bytes full = testsupport::deviceStatus(w);
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    LibBelvantorApiStatus s;
    s.statusCounter = 42;
    EXPECT_EQ(libBelvantorApi_statusParse(n ? cut.data() : nullptr, static_cast<int32_t>(n), &s), -1) << n;
    EXPECT_EQ(s.statusCounter, 42) << n;
  }
  // Longer frames (a reply buffer with trailing bytes) read the first 79.
  Bytes longer = full;
  // A 253-byte buffer with trailing filler parses like the 79-byte packet.
  longer.resize(253, 0xEE);
  EXPECT_EQ(parse(longer).statusCounter, 9);
}

struct MoveCase {
  std::string name;
  BelvantorApiRealTimeMove move;
  Bytes packet;
};

// Builds a move with only scale and duration set; every axis keeps its default.
BelvantorApiRealTimeMove move(float scale, float duration) {
  BelvantorApiRealTimeMove m;
  m.scale = scale;
  m.duration = duration;
  return m;
}

// Stores at most three values, but count follows the vector size, so a caller can still set count
// past three afterwards.
BelvantorApiRealTimeMove withAxis(BelvantorApiRealTimeMove m, int axis, std::vector<float> values) {
  m.axes[axis].enabled = true;
  m.axes[axis].count = static_cast<uint8_t>(values.size());
  for (size_t i = 0; i < values.size() && i < 3; ++i) m.axes[axis].values[i] = values[i];
  return m;
}

// Appends the 16-bit sum of every byte, length byte included, high byte first, as move packets
// end.
Bytes withSum(Bytes b) {
  uint32_t s = 0;
  for (uint8_t x : b) s += x;
  b.push_back(static_cast<uint8_t>(s >> 8));
  b.push_back(static_cast<uint8_t>(s));
  return b;
}

// Layout: a length byte (all bytes before the sum), 0x8A, the enabled-axis count, 16-bit scale,
// 16-bit duration in ms, then for each enabled axis a byte axis * 8 + count and count big-endian
// int32 values times 1000. In the three-axis case, axis 1's header is 0x09 and 0.25 becomes
// 0x000000FA, while axis 2's header is 0x11 and -1.5 becomes 0xFFFFFA24.
TEST(RealTimeMove, Packets) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<MoveCase> cases = {
      {"no axis", move(0.1f, 2.5f), {0x07, 0x8A, 0x00, 0x0C, 0x80, 0x09, 0xC4, 0x01, 0xEA}},
      {"three axes",
       withAxis(withAxis(withAxis(move(0.1f, 1.0f), 0, {0.5f}), 1, {0.25f}), 2, {-1.5f}),
       {0x16, 0x8A, 0x03, 0x0C, 0x80, 0x03, 0xE8, 0x01, 0x00, 0x00, 0x01, 0xF4, 0x09, 0x00,
        0x00, 0x00, 0xFA, 0x11, 0xFF, 0xFF, 0xFA, 0x24, 0x07, 0x40}},
      {"axis 0 with three values, axis 3 with one",
       withAxis(withAxis(move(0.1f, 1.0f), 0, {1.0f, 2.0f, 3.0f}), 3, {4.0f}),
       withSum({0x19, 0x8A, 0x02, 0x0C, 0x80, 0x03, 0xE8, 0x03, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x07, 0xD0,
                0x00, 0x00, 0x0B, 0xB8, 0x19, 0x00, 0x00, 0x0F, 0xA0})},
      {"70 s keeps the low 16 bits", move(0.1f, 70.0f), withSum({0x07, 0x8A, 0x00, 0x0C, 0x80, 0x11, 0x70})},
      // Products are formed in double: 0.01f is 0.0099999998, so x1000 is 9.
      {"value formed in double precision", withAxis(move(0.1f, 1.0f), 6, {0.01f}),
       withSum({0x0C, 0x8A, 0x01, 0x0C, 0x80, 0x03, 0xE8, 0x31, 0x00, 0x00, 0x00, 0x09})},
      {"NaN and huge values saturate", withAxis(move(nan, 1e30f), 4, {nan, -1e30f, 1e30f}),
       withSum({0x14, 0x8A, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x23, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
                0x7F, 0xFF, 0xFF, 0xFF})},
      {"enabled axis with no value", withAxis(move(0.1f, 1.0f), 5, {}),
       withSum({0x08, 0x8A, 0x01, 0x0C, 0x80, 0x03, 0xE8, 0x28})},
  };
  for (const MoveCase& c : cases) {
    uint8_t buf[proto::kDevicePacketMax] = {};
    int32_t len = -1;
    ASSERT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(buf, &len, &c.move), 0) << c.name;
    EXPECT_EQ(Bytes(buf, buf + len), c.packet) << c.name;

    proto::DevicePacket p;
    // The DevicePacket form must give the identical bytes.
    ASSERT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(&p, &c.move), 0) << c.name;
    EXPECT_EQ(Bytes(p.data, p.data + p.len), c.packet) << c.name;
  }
}

// Five axes with one value each take 5 bytes apiece: 7 + 25 = 32 in the length byte, plus 2 sum
// bytes makes 34. Seven axes with three values take 13 bytes each.
TEST(RealTimeMove, FiveAxesAndAllSeven) {
  BelvantorApiRealTimeMove m = move(0.1f, 1.0f);
  for (int a : {0, 1, 2, 3, 5}) m = withAxis(m, a, {1.0f});
  uint8_t buf[proto::kDevicePacketMax];
  int32_t len = 0;
  ASSERT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(buf, &len, &m), 0);
  EXPECT_EQ(len, 34);
  EXPECT_EQ(buf[0], 32);
  EXPECT_EQ(buf[2], 5);

  for (int a = 0; a < 7; ++a) m = withAxis(m, a, {1.0f, 2.0f, 3.0f});
  ASSERT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(buf, &len, &m), 0);
  EXPECT_EQ(len, 7 + 7 * 13 + 2);
  EXPECT_EQ(buf[0], 7 + 7 * 13);
  EXPECT_EQ(buf[2], 7);
}

// A count above three is refused in both forms, and each resets its length to 0 from the preset 99
// or 9.
TEST(RealTimeMove, MoreThanThreeValuesIsRefused) {
  for (uint8_t count : {4, 5, 200, 255}) {
    BelvantorApiRealTimeMove m = withAxis(move(0.1f, 1.0f), 2, {1.0f});
    m.axes[2].count = count;
    uint8_t buf[proto::kDevicePacketMax];
    int32_t len = 99;
    EXPECT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(buf, &len, &m), -1) << int(count);
    EXPECT_EQ(len, 0) << int(count);
    proto::DevicePacket p;
    p.len = 9;
    EXPECT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(&p, &m), -1) << int(count);
    EXPECT_EQ(p.len, 0) << int(count);
  }
  // A disabled axis is not read, whatever its count.
  BelvantorApiRealTimeMove m = move(0.1f, 1.0f);
  // The disabled axis adds nothing, leaving the 7-byte head plus 2 sum bytes, which is 9.
  m.axes[1].count = 200;
  uint8_t buf[proto::kDevicePacketMax];
  int32_t len = 0;
  EXPECT_EQ(libBelvantorApi_realTimeMotion_move_fixedDuration(buf, &len, &m), 0);
  EXPECT_EQ(len, 9);
}

TEST(NumericLimits, Request) {
  uint8_t buf[4];
  uint16_t len = 0;
  ASSERT_EQ(libBelvantorMoco_numericLimitGet(buf, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x02, 0xB3, 0x00, 0xB5}));
  proto::DevicePacket p;
  ASSERT_EQ(libBelvantorMoco_numericLimitGet(&p), 0);
  EXPECT_EQ(Bytes(p.data, p.data + p.len), (Bytes{0x02, 0xB3, 0x00, 0xB5}));
}

// The jib range for code 600 is (600 + 74) / 10 = 67.4f, times 2π/16384, times 2000.
TEST(NumericLimits, JibRange) {
  // Hand-computed in single precision: (0 + 74) / 10 = 7.4f, x 2pi/16384,
  // x 2000.
  EXPECT_NEAR(libBelvantorMoco_jibRange(0), 5.67573, 1e-5);
  EXPECT_NEAR(libBelvantorMoco_jibRange(600), 51.6952, 1e-4);
  EXPECT_EQ(libBelvantorMoco_jibRange(0), 7.4f * 0.00038349521f * 2000.0f);
  EXPECT_EQ(libBelvantorMoco_jibRange(600), 67.4f * 0.00038349521f * 2000.0f);
  // -74 gives 7.4f - 7.4 in double: a tiny negative, not 0.
  EXPECT_LT(libBelvantorMoco_jibRange(-74), 0.0f);
  EXPECT_GT(libBelvantorMoco_jibRange(-74), -1e-6f);
}

// The expected max, min and step for one axis.
struct Expect {
  int axis;
  float max, min, step;
};

// Expected parse output for one limits reply: the valid flag, which axes are present, and values
// for some of them.
struct LimitsCase {
  std::string name;
  Bytes reply;
  bool valid;
  std::vector<int> present;
  std::vector<Expect> values;
};

// g0 and g600 come from jibRange, so the jib cases follow that function. In "later device wins",
// device 13 is read after device 1 and overwrites axis 0's step with 0.022. Axes with no expected
// values must keep the -7 sentinel.
TEST(NumericLimits, Parsing) {
  using testsupport::limitsReply;
  const float g0 = libBelvantorMoco_jibRange(0);
  const float g600 = libBelvantorMoco_jibRange(600);
  const std::vector<LimitsCase> cases = {
      {"slide V3 without keep flag", limitsReply(11, 0x03, 0, {12}), false, {0, 1, 2, 3},
       {{2, 100.0f, -100.0f, 0.00224f}}},
      {"slide V1 fine step kept valid", limitsReply(4, 0x0D, 0, {201}), true, {2},
       {{2, 100.0f, -100.0f, 0.00112f}}},
      {"later device wins", limitsReply(19, 0x01, 0, {1, 13}), true, {0, 1, 5, 6},
       {{0, 36000.0f, -36000.0f, 0.022f},
        {1, 89.1f, -89.1f, 0.00061f},
        {5, 36000.0f, -36000.0f, 0.022f},
        {6, 43.8f, -43.8f, 0.01f}}},
      {"invalid: nothing present", limitsReply(19, 0x00, 0, {1, 13}), false, {}, {}},
      {"pan tilt tarvik", limitsReply(3, 0x01, 0, {16}), true, {0, 1},
       {{0, 36000.0f, -36000.0f, 0.00061f}, {1, 89.1f, -89.1f, 0.00061f}}},
      {"dolly trundo", limitsReply(5, 0x01, 0, {5}), true, {2}, {{2, 5000.0f, -5000.0f, 0.000762f}}},
      {"veskel slide", limitsReply(6, 0x01, 0, {2, 7}), true, {0, 2},
       {{0, 36000.0f, -36000.0f, 0.00061f}, {2, 20.0f, 0.0f, 0.0000222f}}},
      {"jib gorvel code 0", limitsReply(16, 0x01, 0, {10}), true, {2}, {{2, g0, -g0, 0.01f}}},
      {"jib gorvelV2 code 600", limitsReply(13, 0x01, 600, {14}), true, {0, 2}, {{2, g600, -g600, 0.01f}}},
      {"focus only", limitsReply(21, 0x01, 0, {15}), true, {3}, {{3, 5000000.0f, -5000000.0f, 1.0f}}},
      {"focus by flag", limitsReply(1, 0x03, 0, {15, 1}), true, {0, 3},
       {{0, 36000.0f, -36000.0f, 0.00061f}, {3, 5000000.0f, -5000000.0f, 1.0f}}},
      {"group member stops", limitsReply(12, 0x03, 0, {1}), true, {}, {}},
      {"booting up stops", limitsReply(96, 0x03, 0, {1}), true, {}, {}},
      {"unknown setup", limitsReply(22, 0x01, 0, {1}), true, {}, {}},
      {"feltra only without devices", limitsReply(20, 0x01, 0, {}), true, {5, 6}, {}},
      {"feltra only, any device", limitsReply(20, 0x01, 0, {99}), true, {5, 6},
       {{5, 36000.0f, -36000.0f, 0.022f}, {6, 43.8f, -43.8f, 0.01f}}},
  };
  for (const LimitsCase& c : cases) {
    BelvantorMocoNumericLimits out;
    for (BelvantorMocoAxisLimit& a : out.axes) {
      // Every axis starts present with -7 values, so the parser must clear present itself for axes
      // no device reports.
      a.present = true;
      a.max = a.min = a.step = -7.0f;  // kept where no device writes
    }
    ASSERT_EQ(libBelvantorMoco_numericLimitParse(c.reply.data(), static_cast<int32_t>(c.reply.size()), &out), 0)
        << c.name;
    EXPECT_EQ(out.valid, c.valid) << c.name;
    // The reply's second byte is echoed as the setup.
    EXPECT_EQ(out.setup, c.reply[1]) << c.name;
    for (int a = 0; a < 7; ++a) {
      const bool want = std::find(c.present.begin(), c.present.end(), a) != c.present.end();
      EXPECT_EQ(out.axes[a].present, want) << c.name << " axis " << a;
      const Expect* e = nullptr;
      for (const Expect& x : c.values)
        if (x.axis == a) e = &x;
      if (e) {
        EXPECT_EQ(out.axes[a].max, e->max) << c.name << " axis " << a;
        EXPECT_EQ(out.axes[a].min, e->min) << c.name << " axis " << a;
        EXPECT_EQ(out.axes[a].step, e->step) << c.name << " axis " << a;
      } else {
        EXPECT_EQ(out.axes[a].max, -7.0f) << c.name << " axis " << a;
        EXPECT_EQ(out.axes[a].step, -7.0f) << c.name << " axis " << a;
      }
    }
  }
}

// The device count byte is reply[5]; the parser reads no more types than the reply actually holds.
TEST(NumericLimits, CountIsClampedAndShortRepliesRefused) {
  // N says 255 but only two types follow: only those are read.
  Bytes reply = testsupport::limitsReply(3, 0x01, 0, {13, 1});
  reply[5] = 255;
  BelvantorMocoNumericLimits out;
  ASSERT_EQ(libBelvantorMoco_numericLimitParse(reply.data(), static_cast<int32_t>(reply.size()), &out), 0);
  // Device 1, read second, overwrites the 0.022 step that device 13 set on axis 0.
  EXPECT_EQ(out.axes[0].step, 0.00061f);  // the second type was read, nothing beyond it
  EXPECT_EQ(out.axes[1].max, 89.1f);

  // N says 1 with two types present: the second is ignored.
  reply[5] = 1;
  ASSERT_EQ(libBelvantorMoco_numericLimitParse(reply.data(), static_cast<int32_t>(reply.size()), &out), 0);
  // With N at 1 only device 13 is read, so axis 0 keeps 0.022.
  EXPECT_EQ(out.axes[0].step, 0.022f);

  const Bytes full = testsupport::limitsReply(3, 0x01, 0, {});
  // Every prefix of a reply with no devices is refused without writing the setup.
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    BelvantorMocoNumericLimits untouched;
    untouched.setup = 77;
    EXPECT_EQ(libBelvantorMoco_numericLimitParse(n ? cut.data() : nullptr, static_cast<int32_t>(n), &untouched), -1)
        << n;
    EXPECT_EQ(untouched.setup, 77u) << n;
  }
}

}  // namespace
