/*
 * Pins down the JSON forms of a Link record and the name tables of its enums. A Link built as a
 * newly found serial device is written whole by to_json, more briefly by to_json_to_user, and read
 * back by from_json, which must reproduce the whole form and leave fields that form does not carry
 * untouched. An enum value or name missing from its table maps to the table's first entry, in both
 * directions.
 */
#include "core/link.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Sets only what discovery supplies; the expected texts below rely on every other field keeping
// its default.
Link discoveredSerialLink() {
  Link link;
  link.linkType = LinkType::corvan;
  link.linkID = "207A3592504B";
  link.initialFoundEpoch = "1765692000123456000";
  link.linkConnectionType = LinkConnectionType::none;
  link.portName = "/dev/ttyACM0";
  return link;
}

TEST(LinkRecord, FullFormOfANewSerialLink) {
  json j;
  Link::to_json(j, discoveredSerialLink());
  // The keys come out sorted because a plain nlohmann::json object keeps its keys in order. There
  // is no changelog key, and the read-back test shows the full form omits changelogs even when
  // they are set.
  EXPECT_EQ(j.dump(),
            R"({"initialFoundEpoch":"1765692000123456000","isDeviceFirmwareUpdateAvailable":false,)"
            R"("isDeviceFirmwareUpdateRequired":false,"isFirmwareCorrupted":false,"isPairingDone":false,)"
            R"("isRadioFirmwareUpdateAvailable":false,"isRadioFirmwareUpdateRequired":false,"isValid":true,)"
            R"("linkConnectionType":"none","linkID":"207A3592504B","linkType":"corvan",)"
            R"("portInfo":{"baudrate":115200,"bitCount":8,"flowControl":false,"stopBits":1},"portName":"/dev/ttyACM0"})");
}

TEST(LinkRecord, UserFormCarriesChangelogsOnlyWhenSet) {
  Link link = discoveredSerialLink();
  json plain;
  Link::to_json_to_user(plain, link);
  // The full form has thirteen keys, and neither portInfo nor isFirmwareCorrupted is among these
  // eleven.
  EXPECT_EQ(plain.size(), 11u);
  EXPECT_FALSE(plain.contains("portInfo"));
  EXPECT_FALSE(plain.contains("isFirmwareCorrupted"));

  link.isDeviceFirmwareUpdateAvailable = true;
  link.deviceFirmwareChangelog = "Gorvel v2 integration.";
  json one;
  Link::to_json_to_user(one, link);
  EXPECT_EQ(one.size(), 12u);
  EXPECT_EQ(one["deviceFirmwareChangelog"], "Gorvel v2 integration.");

  // The radio changelog is set without its update flag and still adds the thirteenth key.
  link.radioFirmwareChangelog = "Gorvel v2 integration.";
  json both;
  Link::to_json_to_user(both, link);
  EXPECT_EQ(both.size(), 13u);
}

TEST(LinkRecord, ReadBackGivesTheSameFullFormAndKeepsChangelogs) {
  Link source = discoveredSerialLink();
  source.isPairingDone = true;
  source.isFirmwareCorrupted = true;
  source.linkConnectionType = LinkConnectionType::rj45;
  source.portInfo.baudrate = 9600;
  json full;
  Link::to_json(full, source);
  // from_json must accept a key it does not read. The same key is added to the rewritten form so
  // the two objects can compare equal.
  full["command"] = "device_found";

  Link target;
  target.deviceFirmwareChangelog = "kept";
  // The full form carries no changelog, so reading must leave target's as it was.
  Link::from_json(full, target);
  json again;
  Link::to_json(again, target);
  again["command"] = "device_found";
  // Whole-object equality shows that the non-default flags, the rj45 route and the 9600 baud rate
  // all survive a write, read and write.
  EXPECT_EQ(again, full);
  EXPECT_EQ(target.deviceFirmwareChangelog, "kept");
}

TEST(LinkRecord, ReaderFallbacksAndMissingKeys) {
  json full;
  Link::to_json(full, discoveredSerialLink());

  json unknownType = full;
  unknownType["linkType"] = "dongle";
  unknownType["linkConnectionType"] = 2;
  Link a;
  Link::from_json(unknownType, a);
  EXPECT_EQ(a.linkType, LinkType::kelvo);
  EXPECT_EQ(a.linkConnectionType, LinkConnectionType::wireless);

  json missing = full;
  missing.erase("isFirmwareCorrupted");
  Link b;
  b.isRadioFirmwareUpdateAvailable = false;
  missing["isRadioFirmwareUpdateAvailable"] = true;
  // Reading assigns as it goes. linkID and the radio flag, read before the missing key, already
  // hold the input's values when out_of_range is thrown, so a failed read leaves a partly
  // overwritten Link.
  EXPECT_THROW(Link::from_json(missing, b), json::out_of_range);
  EXPECT_EQ(b.linkID, "207A3592504B") << "fields before the missing key are assigned";
  EXPECT_TRUE(b.isRadioFirmwareUpdateAvailable);

  json wrongType = full;
  wrongType["isValid"] = "yes";
  Link c;
  EXPECT_THROW(Link::from_json(wrongType, c), json::type_error);
}

TEST(LinkRecord, MoveEmptiesTheSourceTextsOnly) {
  Link source = discoveredSerialLink();
  source.deviceFirmwareChangelog = "x";
  source.isDeviceFirmwareUpdateRequired = true;
  Link target;
  target = std::move(source);
  EXPECT_EQ(target.linkID, "207A3592504B");
  EXPECT_EQ(target.deviceFirmwareChangelog, "x");
  // Only the string fields are emptied in the source; enum and bool fields keep their values
  // there.
  EXPECT_TRUE(source.linkID.empty());
  EXPECT_TRUE(source.portName.empty());
  EXPECT_TRUE(source.initialFoundEpoch.empty());
  EXPECT_TRUE(source.deviceFirmwareChangelog.empty());
  EXPECT_EQ(source.linkType, LinkType::corvan);
  EXPECT_TRUE(source.isDeviceFirmwareUpdateRequired);
}

TEST(LinkRecord, EpochTextIsNanosecondsFromMicroseconds) {
  // 1765692000123456 µs times 1000 gives 1765692000123456000 ns, written as decimal text. This is
  // the epoch discoveredSerialLink uses.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1765692000123456));
  EXPECT_EQ(Link::epochText(when), "1765692000123456000");
}

TEST(EnumNames, WriteAndReadWithFirstEntryFallback) {
  struct Case {
    const char* name;
    json written;
    json expected;
  };
  // Each enum becomes json when its Case is built. Values with no entry (18 and 7) are written as
  // their table's first name.
  const std::vector<Case> writes = {
      {"device 201", BvtDevice_Api(201), "sorvaneV1"},
      {"device 18 has no entry", BvtDevice_Api(18), "sorvane"},
      {"device 255", BvtDevice_Api(255), "none"},
      {"route 7 has no entry", LinkConnectionType(7), "wireless"},
      {"link optrix", LinkType::optrix, "optrix"},
  };
  for (const auto& c : writes) EXPECT_EQ(c.written, c.expected) << c.name;

  EXPECT_EQ(json("Tarvik").get<BvtDevice_Api>(), BvtDevice_Api_sorvane) << "case matters";
  EXPECT_EQ(json("tarvikProV2").get<BvtDevice_Api>(), BvtDevice_Api_tarvikProV2);
  EXPECT_EQ(json(1).get<LinkType>(), LinkType::kelvo) << "a number is no name";
  EXPECT_EQ(json("none").get<BvtDevice_Api>(), BvtDevice_Api_none);
  EXPECT_EQ(json("none").get<LinkConnectionType>(), LinkConnectionType::none);
  // A null, like a number, is not a name and reads as the first entry.
  EXPECT_EQ(json(nullptr).get<LinkConnectionType>(), LinkConnectionType::wireless);
  // Every name in deviceModelNames reads back to its own value.
  for (const auto& [value, name] : deviceModelNames()) EXPECT_EQ(json(name).get<BvtDevice_Api>(), value) << name;
}

}  // namespace
