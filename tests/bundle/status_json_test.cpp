/*
 * Checks status_json::toJson, which turns a parsed device status record plus a clock time into one
 * JSON object, and status_json::providesAxis. Each case builds a DeviceStatusWire, encodes it with
 * the test support helper and decodes it through libBelvantorApi_statusParse, so the JSON is
 * checked against what the parser yields from wire bytes. The time is passed in rather than read,
 * which fixes timestampEpoch. The cases cover a full golden record, the all-zero record, per-field
 * rules, the tilted-head flag and the table of which device model provides which axis.
 */
#include "bundle/status_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/protocol_replies.hpp"

namespace {

using nlohmann::json;
using testsupport::DeviceStatusWire;

// Encodes the wire fields to bytes and parses them back; a nonzero parse result fails the test, so
// every case here also goes through the parser.
LibBelvantorApiStatus decode(const DeviceStatusWire& w) {
  const auto bytes = testsupport::deviceStatus(w);
  LibBelvantorApiStatus s;
  EXPECT_EQ(libBelvantorApi_statusParse(bytes.data(), static_cast<int32_t>(bytes.size()), &s), 0);
  return s;
}

// 1700000000123456 µs is 1700000000123 whole milliseconds, the timestampEpoch each test here
// expects.
const status_json::Clock::time_point kNow{std::chrono::microseconds(1700000000123456LL)};

TEST(StatusJson, GoldenStatusWithInjectedClock) {
  DeviceStatusWire w;
  w.slide = 1500;
  w.focus = 323;
  w.headPan = -2250;
  w.headTilt = 500;
  w.jibPan = 7;
  w.keyposeAimIndex = -1;
  w.keyposeStartIndex = 2;
  w.keyposeLoopActive = 1;
  w.keyposeSlotsMask = 0x05;
  w.state = 1;
  w.everythingReady = 1;
  w.deviceCount = 2;
  w.devices[0] = {1, 102, 0, 50};
  w.devices[1] = {0, 20, 0, 75};
  w.devices[2] = {3, 1, 0, 10};  // beyond the count: not listed
  w.supportedAxesMask = 0x07;
  w.realTimeAxesMask = 0x03;
  w.calibratedAxesMask = 0x09;
  w.statusCounter = 5;
  w.timestamp = 123456;
  w.plannedDuration = 2500;
  w.plannedProgress = 16000;
  w.parkMode = 2;
  w.inclineMode = 1;
  w.inclineWarning = 1;
  w.keyposeSlotCount = 6;
  // Readings list supported axes only, so focus and jibPan are left out; 1500 gives 1.5 and -2250
  // gives -2.25. A duration of 2500 gives 2.5 and a progress of 16000 gives 0.5. Slot mask 0x05
  // over 6 slots fills slots 0 and 2. statusCounter does not appear. Keys are sorted because
  // dump() writes an nlohmann object in key order.
  const std::string expected =
      R"({"calibratedAxes":[{"axis":"headPan","device":"tarvik"},{"axis":"focus","device":"???"}],)"
      R"("deviceInfo":[{"batteryLevel":0.5,"type":"tarvik"},{"batteryLevel":0.75,"type":"sorvane"}],)"
      R"("deviceInfoEverythingReady":true,"inclineMode":"flat","inclineModeWarningFlag":1,)"
      R"("keyposeLoopActive":true,"keyposeMotionAimIndex":-1,"keyposeMotionStartIndex":2,)"
      R"("keyposeSlotsFilled":[true,false,true,false,false,false],"parkMode":"parked",)"
      R"("plannedMotionDuration":2.5,"plannedMotionProgress":0.5,)"
      R"("readings":{"headPan":-2.25,"headTilt":0.5,"slide":1.5},)"
      R"("realTimeSupportedAxes":[{"axis":"headPan","device":"tarvik"},{"axis":"headTilt","device":"tarvik"}],)"
      R"("state":"keyposeMove",)"
      R"("supportedAxes":[{"axis":"headPan","device":"tarvik"},{"axis":"headTilt","device":"tarvik"},)"
      R"({"axis":"slide","device":"sorvane"}],"timestampDevice":123456,"timestampEpoch":1700000000123})";
  EXPECT_EQ(status_json::toJson(decode(w), kNow).dump(), expected);
}

// A battery level is the device's percent as a fraction, written with the
// hundredths the device sent: 87 is 0.87, not the float's 0.8700000047683716.
TEST(StatusJson, BatteryLevelIsThePercentTheDeviceSentAsAFraction) {
  for (int percent = 0; percent <= 255; ++percent) {
    DeviceStatusWire w;
    w.deviceCount = 1;
    w.devices[0] = {1, 102, 0, static_cast<uint8_t>(percent)};
    char expected[64];
    // Builds the decimal from integers, never from a float: 87 gives "0.87" and 7 gives "0.07".
    // The trim then drops trailing zeros, but the size check keeps one digit after the point, so 0
    // gives "0.0" and 200 gives "2.0".
    std::snprintf(expected, sizeof expected, "%d.%02d", percent / 100, percent % 100);
    std::string text = expected;
    while (text.size() > 3 && text.back() == '0') text.pop_back();  // 0.50 is written 0.5, 1.00 as 1.0
    const std::string dump = status_json::toJson(decode(w), kNow)["deviceInfo"].dump();
    EXPECT_EQ(dump, R"([{"batteryLevel":)" + text + R"(,"type":"tarvik"}])") << percent;
  }
}

TEST(StatusJson, AllZeroRecord) {
  // A default-constructed record, not a decoded one. With no devices, parkMode, inclineMode and
  // inclineModeWarningFlag are absent. A slot count of 0 reads as ["?"], and with no supported
  // axis, readings is null.
  const json j = status_json::toJson(LibBelvantorApiStatus{}, kNow);
  const json expected = json::parse(R"({"calibratedAxes":[],"deviceInfo":[],"deviceInfoEverythingReady":false,
      "keyposeLoopActive":false,"keyposeMotionAimIndex":0,"keyposeMotionStartIndex":0,"keyposeSlotsFilled":["?"],
      "plannedMotionDuration":0.0,"plannedMotionProgress":0.0,"readings":null,"realTimeSupportedAxes":[],
      "state":"idle","supportedAxes":[],"timestampDevice":0,"timestampEpoch":1700000000123})");
  EXPECT_EQ(j, expected);
}

TEST(StatusJson, FieldRules) {
  struct Row {
    const char* name;
    DeviceStatusWire wire;
    const char* key;
    json expected;  // null: the key must be absent
  };
  // Starts from the wire's defaults and applies one change, so each row differs from the default
  // record only in the fields its lambda sets.
  const auto with = [](auto change) {
    DeviceStatusWire w;
    change(w);
    return w;
  };
  const Row rows[] = {
      {"three slots", with([](auto& w) { w.keyposeSlotCount = 3; w.keyposeSlotsMask = 0x3E; }),
       "keyposeSlotsFilled", json::array({false, true, true})},
      {"five slots is unknown", with([](auto& w) { w.keyposeSlotCount = 5; }), "keyposeSlotsFilled",
       json::array({"?"})},
      {"state outside the table", with([](auto& w) { w.state = 9; }), "state", "idle"},
      {"state joystick", with([](auto& w) { w.state = 5; }), "state", "joystickMove"},
      {"park mode outside the table",
       with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 12; w.parkMode = 7; }), "parkMode", "idle"},
      {"incline mode outside the table",
       with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 0; w.inclineMode = 5; }), "inclineMode",
       "invalid"},
      {"no slide unit, no park mode", with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 6; }), "parkMode",
       nullptr},
      {"slide unit beyond the count", with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 1; }), "parkMode",
       nullptr},
      {"only the slide reading", with([](auto& w) { w.supportedAxesMask = 0x04; w.slide = -250; }), "readings",
       json({{"slide", -0.25f}})},
      {"focus reading is an integer", with([](auto& w) { w.supportedAxesMask = 0x08; w.focus = -17; }), "readings",
       json({{"focus", -17}})},
      {"zoom alone gives no readings", with([](auto& w) { w.supportedAxesMask = 0x10; }), "readings", json()},
      {"jib readings", with([](auto& w) { w.supportedAxesMask = 0x60; w.jibPan = 1000; w.jibTilt = -500; }),
       "readings", json({{"jibPan", 1.0f}, {"jibTilt", -0.5f}})},
      {"slide from a veskelPro",
       with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 6; w.supportedAxesMask = 0x04; }), "supportedAxes",
       json::parse(R"([{"axis":"slide","device":"veskelPro"}])")},
      {"no entries: axis only", with([](auto& w) { w.calibratedAxesMask = 0x21; }), "calibratedAxes",
       json::parse(R"([{"axis":"headPan"},{"axis":"jibPan"}])")},
      {"jib provides jib axes and slide",
       with([](auto& w) { w.deviceCount = 2; w.devices[0].type = 1; w.devices[1].type = 14; w.realTimeAxesMask = 0x74; }),
       "realTimeSupportedAxes",
       json::parse(R"([{"axis":"slide","device":"gorvelV2"},{"axis":"zoom","device":"???"},)"
                   R"({"axis":"jibPan","device":"gorvelV2"},{"axis":"jibTilt","device":"gorvelV2"}])")},
      {"count above five lists five",
       with([](auto& w) { w.deviceCount = 9; for (auto& d : w.devices) d.type = 15; }), "deviceInfo",
       json::parse(R"([{"batteryLevel":0.0,"type":"mireloPro"},{"batteryLevel":0.0,"type":"mireloPro"},)"
                   R"({"batteryLevel":0.0,"type":"mireloPro"},{"batteryLevel":0.0,"type":"mireloPro"},)"
                   R"({"batteryLevel":0.0,"type":"mireloPro"}])")},
      {"unknown model name", with([](auto& w) { w.deviceCount = 1; w.devices[0].type = 99; }), "deviceInfo",
       json::parse(R"([{"batteryLevel":0.0,"type":"sorvane"}])")},
  };
  for (const auto& r : rows) {
    const json j = status_json::toJson(decode(r.wire), kNow);
    // A null expectation means the key must be absent. Readings is the exception: its key stays,
    // holding null when no supported axis has a reading.
    if (r.expected.is_null() && std::string(r.key) != "readings") {
      EXPECT_FALSE(j.contains(r.key)) << r.name;
    } else {
      ASSERT_TRUE(j.contains(r.key)) << r.name;
      EXPECT_EQ(j.at(r.key), r.expected) << r.name;
    }
  }
}

TEST(StatusJson, TiltedHeadRule) {
  struct Row {
    const char* name;
    std::vector<uint8_t> types;
    std::vector<json> isTilted;  // per entry; null: no key
  };
  // The rows give isTilted only when there are at least two devices and the first and last are
  // both model 3. The first gets false, the last true, and a model 3 between them gets no key.
  const Row rows[] = {
      {"belmor, tarvik, belmor, belmor", {3, 1, 3, 3}, {false, nullptr, nullptr, true}},
      {"two belmors", {3, 3}, {false, true}},
      {"belmor alone", {3}, {nullptr}},
      {"tarvik then belmor", {1, 3}, {nullptr, nullptr}},
      {"belmor then tarvik", {3, 1}, {nullptr, nullptr}},
  };
  for (const auto& r : rows) {
    DeviceStatusWire w;
    w.deviceCount = static_cast<uint8_t>(r.types.size());
    for (size_t i = 0; i < r.types.size(); ++i) w.devices[i].type = r.types[i];
    const json devices = status_json::toJson(decode(w), kNow).at("deviceInfo");
    ASSERT_EQ(devices.size(), r.types.size()) << r.name;
    for (size_t i = 0; i < r.types.size(); ++i) {
      if (r.isTilted[i].is_null()) {
        EXPECT_FALSE(devices[i].contains("isTilted")) << r.name << " entry " << i;
      } else {
        EXPECT_EQ(devices[i].value("isTilted", json()), r.isTilted[i]) << r.name << " entry " << i;
      }
    }
  }
}

TEST(StatusJson, AxisProviderTable) {
  // Axis -> models that provide it; every other model does not.
  const std::vector<std::vector<int32_t>> providers = {
      {1, 2, 3, 13, 16, 17}, {1, 2, 3, 16, 17}, {0, 5, 6, 7, 8, 9, 10, 12, 14}, {15}, {15}, {10, 14}, {10, 14},
  };
  // Models 4 and 11 and the out-of-range 201 and 255 provide no axis. Each providers row is
  // indexed by axis number.
  const std::vector<int32_t> models = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 201, 255};
  for (int32_t axis = 0; axis < kAxisCount; ++axis) {
    for (int32_t model : models) {
      const auto& p = providers[static_cast<size_t>(axis)];
      const bool expected = std::find(p.begin(), p.end(), model) != p.end();
      EXPECT_EQ(status_json::providesAxis(model, axis), expected) << "axis " << axis << " model " << model;
    }
  }
}

// The epoch is truncated to whole milliseconds, not rounded: 999 µs gives 0 and 1000 µs gives 1.
TEST(StatusJson, EpochIsWholeMillisecondsOfTheClock) {
  const status_json::Clock::time_point t{std::chrono::microseconds(999)};
  EXPECT_EQ(status_json::toJson(LibBelvantorApiStatus{}, t).at("timestampEpoch"), 0);
  const status_json::Clock::time_point u{std::chrono::microseconds(1000)};
  EXPECT_EQ(status_json::toJson(LibBelvantorApiStatus{}, u).at("timestampEpoch"), 1);
}

}  // namespace
