/*
 * Tests the JSON conversions for dongle replies and requests. Radio and CAN bus scan results
 * become a {"data":[...]} array with one object per entry, pairing statuses and enum values become
 * names from lookup tables, and a pair-devices request is read from JSON into a fixed struct with
 * strict checks. Each test fills a struct by hand, converts it, and compares either the whole
 * dumped text or single fields. Expected dumps list keys alphabetically because nlohmann::json's
 * default object keeps its keys sorted.
 */
#include "link/dongle_replies_json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DongleRepliesJson, RadioScanEntries) {
  LibBelvantorRadioBleScanResult r;
  // A default-constructed result converts to an empty array, not to a missing "data" key.
  EXPECT_EQ(radioScanResultToJson(r).dump(), R"({"data":[]})");

  // Only entry 0 gets a MAC and RSSI here, so entries 1 and 2 dump their default values, such as
  // groupId 0 and rssi 0.0.
  r.count = 3;
  const uint8_t mac0[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  std::copy(mac0, mac0 + 6, r.mac[0]);
  r.type[0] = BvtDevice_Api_belmor;
  r.rssi[0] = -67.0f;
  r.decoded[0].setup = BvtSetup_Api_bootingUp;
  r.decoded[0].isTilted = 0;
  r.decoded[0].groupId = 513;
  r.type[1] = BvtDevice_Api_tarvik;
  r.decoded[1].isTilted = 1;
  r.decoded[1].linkPairingActive = 1;
  r.decoded[1].setup = BvtSetup_Api_panTilt;
  // Entry 1's MAC keeps zeros in its first five bytes, which gives "00:00:00:00:00:01" below.
  r.mac[1][5] = 0x01;
  r.isRadioFirmwareUpdateAvailable[1] = true;
  r.radioChangelog[1] = "radio";
  r.isDeviceFirmwareUpdateAvailable[2] = true;
  r.deviceChangelog[2] = "device";
  // A setup value with no name in the table must still convert, and it reads as "none" (checked
  // further down).
  r.decoded[2].setup = static_cast<BvtSetup_Api>(50);  // missing from the table

  const auto j = radioScanResultToJson(r);
  ASSERT_EQ(j["data"].size(), 3u);
  // Entry 0 carries "isTilted" and no pairing key. Entry 1 carries the pairing key and no
  // "isTilted". The expected texts pin exactly which keys each entry produces. A changelog key
  // appears only beside a true update flag of the same chip.
  EXPECT_EQ(j["data"][0].dump(),
            R"({"groupId":513,"isDeviceFirmwareUpdateAvailable":false,"isRadioFirmwareUpdateAvailable":false,)"
            R"("isTilted":0,"mac":"0A:1B:2C:3D:4E:5F","rssi":-67.0,"setup":"bootingUp","type":"belmor"})");
  EXPECT_EQ(j["data"][1].dump(),
            R"({"groupId":0,"isDeviceFirmwareUpdateAvailable":false,"isRadioFirmwareUpdateAvailable":true,)"
            R"("linkPairigingActive":true,"mac":"00:00:00:00:00:01","radioChangelog":"radio","rssi":0.0,)"
            R"("setup":"panTilt","type":"tarvik"})");
  EXPECT_EQ(j["data"][2]["deviceChangelog"], "device");
  EXPECT_EQ(j["data"][2]["setup"], "none");
  // Entry 2 has a device update but no radio update, so only its device changelog is written.
  EXPECT_FALSE(j["data"][2].contains("radioChangelog"));
}

// The entry count is clamped on both sides. Any count above 17 yields 17 entries, and a negative
// count yields none instead of running past the arrays.
TEST(DongleRepliesJson, RadioScanListsAtMostTheAnnotatedEntries) {
  LibBelvantorRadioBleScanResult r;
  r.count = 32;
  EXPECT_EQ(radioScanResultToJson(r)["data"].size(), 17u);
  r.count = -4;
  EXPECT_EQ(radioScanResultToJson(r)["data"].size(), 0u);
}

// A CAN entry has only type, update flag and, when that flag is true, a changelog. The same
// 17-entry cap applies to a count of 99.
TEST(DongleRepliesJson, CanScan) {
  LibBelvantorCanbusScanResult r;
  r.count = 2;
  r.type[0] = BvtDevice_Api_gorvel;
  r.isDeviceFirmwareUpdateAvailable[0] = true;
  r.changelog[0] = "x";
  r.type[1] = BvtDevice_Api_tarvik;
  EXPECT_EQ(canbusScanResultToJson(r).dump(),
            R"({"data":[{"changelog":"x","isDeviceFirmwareUpdateAvailable":true,"type":"gorvel"},)"
            R"({"isDeviceFirmwareUpdateAvailable":false,"type":"tarvik"}]})");
  r.count = 99;
  EXPECT_EQ(canbusScanResultToJson(r)["data"].size(), 17u);
}

// Both statuses turn each enum field into its table name. The two dumps show the keys in sorted
// order.
TEST(DongleRepliesJson, Statuses) {
  LibBelvantorRadioStatus radio;
  radio.wirelessPairState = BelvantorRadioPairState_connectionOk;
  radio.lastPairError = BelvantorRadioPairError_alreadyGroupMember;
  EXPECT_EQ(radioStatusToJson(radio).dump(), R"({"lastPairError":"alreadyGroupMember","wirelessPairState":"connectionOk"})");
  LibBelvantorCorvanStatus can;
  can.canbusPairState = BelvantorCanbusPairState_pingReceived;
  can.lastPairError = BelvantorCanbusPairError_cantAppendDevice;
  EXPECT_EQ(corvanStatusToJson(can).dump(), R"({"canbusPairState":"pingReceived","lastPairError":"cantAppendDevice"})");
}

// Each case converts one enum through its JSON conversion. A value outside a table falls back to
// that table's default name: "none" for update status 9 and "idle" for CAN state 9.
TEST(DongleRepliesJson, NameTables) {
  struct Case {
    const char* name;
    nlohmann::json got;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"update status 9", nlohmann::json(static_cast<Firmware::RadioUpdateStatus>(9)), "none"},
      {"update status finished", nlohmann::json(Firmware::RadioUpdateStatus::finished), "finished"},
      {"setup 31", nlohmann::json(BvtSetup_Api_possibleCanbusMaster), "possibleCanbusMaster"},
      {"setup 127", nlohmann::json(BvtSetup_Api_ignore), "ignore"},
      {"radio state 3", nlohmann::json(BelvantorRadioPairState_problem), "problem"},
      {"radio error 8", nlohmann::json(BelvantorRadioPairError_connectionProblem), "connectionProblem"},
      {"can error 2", nlohmann::json(BelvantorCanbusPairError_deviceFirmwareUpdateRequired),
       "deviceFirmwareUpdateRequired"},
      {"can state 9", nlohmann::json(static_cast<BelvantorCanbusPairState>(9)), "idle"},
  };
  // The json value is compared with a C string, so the check holds only when the conversion
  // produced a JSON string.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // The setup table holds exactly 26 names; adding or removing one changes this count.
  EXPECT_EQ(setupNames().size(), 26u);
}

// Only the first deviceCount MACs are read. The third list element is not a MAC at all, yet it
// raises nothing. Groups may be split by ':' or '-' in any mix, and lowercase hex is accepted.
TEST(DongleRepliesJson, PairArgumentReads) {
  LibBelvantorPairDevicesArg arg;
  pairDevicesArgFromJson(nlohmann::json::parse(
                             R"({"deviceCount":2,"forcedMasterDevice":"none",)"
                             R"("macList":["aa:bb:cc:dd:ee:ff","01-02-03:04-05-06","ignored"]})"),
                         arg);
  EXPECT_EQ(arg.deviceCount, 2);
  EXPECT_EQ(arg.forcedMasterDevice, BvtDevice_Api_none);
  const uint8_t first[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t second[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(std::equal(first, first + 6, arg.macList[0]));
  EXPECT_TRUE(std::equal(second, second + 6, arg.macList[1]));

  struct Case {
    const char* name;
    const char* json;
    uint8_t count;
    BvtDevice_Api master;
  };
  // The master may be given as a name or as a number, and an unknown name such as "x" reads as the
  // first model, sorvane. A count of 0.0 passes because it has no fraction. 32 devices is the
  // largest count that still fits the MAC slots.
  const std::vector<Case> reads = {
      {"count 0 reads no mac", R"({"deviceCount":0,"forcedMasterDevice":"tarvik","macList":[]})", 0,
       BvtDevice_Api_tarvik},
      {"number as master", R"({"deviceCount":0,"forcedMasterDevice":1,"macList":[]})", 0, BvtDevice_Api_sorvane},
      {"count as a number without fraction", R"({"deviceCount":0.0,"forcedMasterDevice":"x","macList":[]})", 0,
       BvtDevice_Api_sorvane},
      {"the most devices", R"({"deviceCount":32,"forcedMasterDevice":"none","macList":[)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06",)"
                           R"("01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06","01:02:03:04:05:06"]})",
       32, BvtDevice_Api_none},
      {"dash separators", R"({"deviceCount":1,"forcedMasterDevice":"none","macList":["AA-BB-CC-DD-EE-FF"]})", 1,
       BvtDevice_Api_none},
  };
  for (const auto& c : reads) {
    LibBelvantorPairDevicesArg a;
    pairDevicesArgFromJson(nlohmann::json::parse(c.json), a);
    EXPECT_EQ(a.deviceCount, c.count) << c.name;
    EXPECT_EQ(a.forcedMasterDevice, c.master) << c.name;
  }
}

// Missing keys and values outside their range throw out_of_range, as json::at does for a missing
// key. Values of the wrong JSON type throw type_error. A count outside 0..255, a count with a
// fraction, a count above the slots, a list shorter than the count, and any MAC other than six
// two-digit hex groups all fall on the out_of_range side.
TEST(DongleRepliesJson, PairArgumentFailures) {
  struct Case {
    const char* name;
    const char* json;
    // True expects nlohmann::json::out_of_range, false expects nlohmann::json::type_error.
    bool outOfRange;  // else type_error
  };
  const std::vector<Case> cases = {
      {"missing deviceCount", R"({"forcedMasterDevice":"none","macList":[]})", true},
      {"missing master", R"({"deviceCount":0,"macList":[]})", true},
      {"missing list", R"({"deviceCount":0,"forcedMasterDevice":"none"})", true},
      {"count beyond one byte (was its low byte)", R"({"deviceCount":256,"forcedMasterDevice":"x","macList":[]})",
       true},
      {"count 257 (was one device)", R"({"deviceCount":257,"forcedMasterDevice":"none","macList":["01:02:03:04:05:06"]})",
       true},
      {"count below zero", R"({"deviceCount":-1,"forcedMasterDevice":"none","macList":[]})", true},
      {"count with a fraction", R"({"deviceCount":1.5,"forcedMasterDevice":"none","macList":["01:02:03:04:05:06"]})",
       true},
      {"count boolean (was 1)", R"({"deviceCount":true,"forcedMasterDevice":"none","macList":["01:02:03:04:05:06"]})",
       false},
      {"count null", R"({"deviceCount":null,"forcedMasterDevice":"none","macList":[]})", false},
      {"mac with a seventh group", R"({"deviceCount":1,"forcedMasterDevice":"none","macList":["1:2:3:4:5:6:7"]})",
       true},
      {"mac not hexadecimal (was read as 0)",
       R"({"deviceCount":1,"forcedMasterDevice":"none","macList":["ZZ:1B:2C:3D:4E:5F"]})", true},
      {"mac of one-digit groups", R"({"deviceCount":1,"forcedMasterDevice":"none","macList":["1:2:3:4:5:6"]})", true},
      {"too few elements", R"({"deviceCount":2,"forcedMasterDevice":"none","macList":["01:02:03:04:05:06"]})", true},
      {"count above slots", R"({"deviceCount":200,"forcedMasterDevice":"none","macList":[]})", true},
      {"count is text", R"({"deviceCount":"2","forcedMasterDevice":"none","macList":[]})", false},
      {"mac not text", R"({"deviceCount":1,"forcedMasterDevice":"none","macList":[5]})", false},
      {"list not array", R"({"deviceCount":1,"forcedMasterDevice":"none","macList":"x"})", false},
  };
  for (const auto& c : cases) {
    LibBelvantorPairDevicesArg a;
    if (c.outOfRange) {
      EXPECT_THROW(pairDevicesArgFromJson(nlohmann::json::parse(c.json), a), nlohmann::json::out_of_range) << c.name;
    } else {
      EXPECT_THROW(pairDevicesArgFromJson(nlohmann::json::parse(c.json), a), nlohmann::json::type_error) << c.name;
    }
  }
}

}  // namespace
