/*
 * Tests `Vision::parseStatus`, which reads an accessory status record of 25 bytes into
 * `Vision::status`, and the JSON conversion of that type. `message` lays a record out field by
 * field, and the cases check each parsed field and its JSON text. Further tests check that inputs
 * that are too short or null are refused, and that longer inputs are read from their first 25
 * bytes. Others check what a JSON round trip keeps, which exceptions missing or mistyped members
 * raise, and how the `HDMIState` and `Quality` name tables fall back to their first entry.
 */
#include "vision/vision_status.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A status message laid out by hand, field by field.
Bytes message(std::array<uint8_t, 2> system, std::array<uint8_t, 2> mcu, std::array<uint8_t, 2> upTime,
              uint8_t b6, uint8_t b7, uint8_t hdmi, std::array<uint8_t, 2> group, std::array<uint8_t, 4> rate,
              std::array<uint8_t, 6> identity) {
  // The fields take 2+2+2+1+1+1+2+4+6 = 21 bytes, followed by 4 tail bytes, for 25 in all.
  // Multi-byte fields are big-endian, so system {1, 2} reads as 0x0102 = 258.
  Bytes m;
  m.insert(m.end(), system.begin(), system.end());
  m.insert(m.end(), mcu.begin(), mcu.end());
  m.insert(m.end(), upTime.begin(), upTime.end());
  m.push_back(b6);
  m.push_back(b7);
  m.push_back(hdmi);
  m.insert(m.end(), group.begin(), group.end());
  m.insert(m.end(), rate.begin(), rate.end());
  m.insert(m.end(), identity.begin(), identity.end());
  // The tail bytes only pad the record to its full 25 bytes; no field checked here comes from
  // them.
  for (uint8_t tail : {0xAA, 0xBB, 0xCC, 0xDD}) m.push_back(tail);
  return m;
}

// Each case holds the hand-built bytes, the value expected for every parsed field, and the exact
// JSON text expected.
struct RecordCase {
  const char* name;
  Bytes bytes;
  uint16_t systemVersion, mcuVersion, upTime;
  int32_t b6, b7, hdmi;
  uint16_t groupID;
  uint32_t bitRate;
  std::string linkID;
  std::string json;
};

// Worked numbers from the first case: rate {0, 0x98, 0x96, 0x80} is 0x00989680 = 10000000. Up time
// {0x12, 0x34} is 0x1234 = 4660. The six identity bytes become twelve lower-case hex digits.
TEST(VisionStatus, ReadsEachFieldOfTheRecord) {
  const std::vector<RecordCase> cases = {
      {"typical 1080p accessory", message({1, 2}, {0, 7}, {0x12, 0x34}, 9, 200, 2, {0, 42}, {0, 0x98, 0x96, 0x80},
                                          {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
       258, 7, 0x1234, 9, 200, 2, 42, 10000000, "001a2b3c4d5e",
       R"({"bitRate":10000000,"groupID":42,"hdmiState":"1080p","isValid":true,"linkID":"001a2b3c4d5e",)"
       R"("mcuVersion":7,"systemVersion":258,"upTime":4660})"},
      {"all ones", message({0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF}, 255, 255, 3, {0xFF, 0xFF},
                           {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       65535, 65535, 65535, 255, 255, 3, 65535, 4294967295u, "ffffffffffff",
       R"({"bitRate":4294967295,"groupID":65535,"hdmiState":"unsupported","isValid":true,"linkID":"ffffffffffff",)"
       R"("mcuVersion":65535,"systemVersion":65535,"upTime":65535})"},
      {"unknown hdmi state is kept, written as noSignal",
       message({0, 1}, {0, 2}, {0, 3}, 0, 0, 7, {1, 0}, {0, 0, 1, 0}, {0x0A, 0xB0, 0x0C, 0xD0, 0x0E, 0xF0}), 1, 2, 3,
       0, 0, 7, 256, 256, "0ab00cd00ef0",
       R"({"bitRate":256,"groupID":256,"hdmiState":"noSignal","isValid":true,"linkID":"0ab00cd00ef0",)"
       R"("mcuVersion":2,"systemVersion":1,"upTime":3})"},
      {"720p", message({0, 0}, {0, 0}, {0, 0}, 0, 0, 1, {0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}), 0, 0, 0, 0, 0, 1,
       0, 0, "010203040506",
       R"({"bitRate":0,"groupID":0,"hdmiState":"720p","isValid":true,"linkID":"010203040506",)"
       R"("mcuVersion":0,"systemVersion":0,"upTime":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Vision::parseStatus(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->systemVersion, c.systemVersion);
    EXPECT_EQ(s->mcuVersion, c.mcuVersion);
    EXPECT_EQ(s->upTime, c.upTime);
    EXPECT_EQ(s->statusByte6, c.b6);
    EXPECT_EQ(s->statusByte7, c.b7);
    // `hdmiState` is compared as an integer so that the out-of-range raw value 7 of the third case
    // is shown to be kept, while its JSON still says "noSignal".
    EXPECT_EQ(static_cast<int32_t>(s->hdmiState), c.hdmi);
    EXPECT_EQ(s->groupID, c.groupID);
    EXPECT_EQ(s->bitRate, c.bitRate);
    EXPECT_EQ(s->linkID, c.linkID);
    EXPECT_TRUE(s->isValid);
    // `nlohmann::json` objects keep keys sorted, so the expected text lists members
    // alphabetically. `statusByte6` and `statusByte7` never appear in it.
    EXPECT_EQ(nlohmann::json(*s).dump(), c.json);
  }
}

TEST(VisionStatus, RefusesMessagesShorterThanARecord) {
  const Bytes full = message({1, 2}, {3, 4}, {5, 6}, 7, 8, 1, {9, 10}, {11, 12, 13, 14}, {15, 16, 17, 18, 19, 20});
  // Every length below 25 is refused: 21 is the fields without the tail, and 24 is one byte short.
  for (std::size_t len : {0u, 1u, 15u, 20u, 21u, 24u}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(Vision::parseStatus(full.data(), len).has_value());
  }
  // A null pointer is refused even with a length that would otherwise be enough.
  EXPECT_FALSE(Vision::parseStatus(nullptr, 25).has_value());
  // Longer messages are read from their first 25 bytes.
  Bytes longer = full;
  // The bytes after the first 25 are filled with 0x77. They change nothing, since the identity
  // still comes from bytes 15 to 20.
  longer.resize(255, 0x77);
  const auto s = Vision::parseStatus(longer.data(), longer.size());
  ASSERT_TRUE(s.has_value());
  // Identity bytes {15, 16, 17, 18, 19, 20} written in hex give "0f1011121314".
  EXPECT_EQ(s->linkID, "0f1011121314");
}

TEST(VisionStatus, JsonRoundTripCarriesEverythingButTheUnknownBytes) {
  const Bytes m = message({1, 2}, {3, 4}, {5, 6}, 77, 88, 2, {9, 10}, {11, 12, 13, 14}, {15, 16, 17, 18, 19, 20});
  const auto s = Vision::parseStatus(m.data(), m.size());
  ASSERT_TRUE(s.has_value());
  // The two unknown bytes are preset to -1 and -2. Because the JSON has no members for them,
  // reading it must leave them as they are.
  Vision::status back;
  back.statusByte6 = -1;
  back.statusByte7 = -2;
  nlohmann::json(*s).get_to(back);
  EXPECT_EQ(back.systemVersion, s->systemVersion);
  EXPECT_EQ(back.mcuVersion, s->mcuVersion);
  EXPECT_EQ(back.upTime, s->upTime);
  EXPECT_EQ(back.hdmiState, s->hdmiState);
  EXPECT_EQ(back.groupID, s->groupID);
  EXPECT_EQ(back.bitRate, s->bitRate);
  EXPECT_EQ(back.linkID, s->linkID);
  EXPECT_EQ(back.isValid, s->isValid);
  EXPECT_EQ(back.statusByte6, -1);
  EXPECT_EQ(back.statusByte7, -2);
}

TEST(VisionStatus, ReadingRefusesMissingOrMistypedMembers) {
  const auto good = nlohmann::json::parse(
      R"({"bitRate":1,"groupID":2,"hdmiState":"720p","isValid":false,"linkID":"001a2b3c4d5e",)"
      R"("mcuVersion":3,"systemVersion":4,"upTime":5})");
  Vision::status s;
  good.get_to(s);
  EXPECT_EQ(s.hdmiState, Vision::HDMIState::hd720p);
  EXPECT_FALSE(s.isValid);
  // Each member is removed in turn; the lookup then throws `out_of_range`.
  for (const char* key : {"bitRate", "groupID", "hdmiState", "isValid", "linkID", "mcuVersion", "systemVersion",
                          "upTime"}) {
    SCOPED_TRACE(key);
    auto missing = good;
    missing.erase(key);
    EXPECT_THROW(missing.get_to(s), nlohmann::json::out_of_range);
  }
  // `hdmiState` is left out here because a name of the wrong type falls back to `noSignal` instead
  // of throwing, as the next test shows.
  for (const char* key : {"bitRate", "groupID", "isValid", "linkID", "mcuVersion", "systemVersion", "upTime"}) {
    SCOPED_TRACE(key);
    auto mistyped = good;
    mistyped[key] = nlohmann::json::array();
    EXPECT_THROW(mistyped.get_to(s), nlohmann::json::type_error);
  }
}

// Any JSON that is not an exact, case-sensitive name, including numbers and null, reads as the
// first entry of its table: `noSignal` or `low`.
TEST(VisionStatus, NameTablesFallBackToTheirFirstEntry) {
  struct Case {
    nlohmann::json in;
    Vision::HDMIState hdmi;
    Vision::Quality quality;
  };
  const std::vector<Case> cases = {
      {"noSignal", Vision::HDMIState::noSignal, Vision::Quality::low},
      {"720p", Vision::HDMIState::hd720p, Vision::Quality::low},
      {"1080p", Vision::HDMIState::hd1080p, Vision::Quality::low},
      {"unsupported", Vision::HDMIState::unsupported, Vision::Quality::low},
      {"low", Vision::HDMIState::noSignal, Vision::Quality::low},
      {"medium", Vision::HDMIState::noSignal, Vision::Quality::medium},
      {"high", Vision::HDMIState::noSignal, Vision::Quality::high},
      {"HIGH", Vision::HDMIState::noSignal, Vision::Quality::low},
      {"1080P", Vision::HDMIState::noSignal, Vision::Quality::low},
      {2, Vision::HDMIState::noSignal, Vision::Quality::low},
      {nullptr, Vision::HDMIState::noSignal, Vision::Quality::low},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    // The start values differ from the fallbacks, so each expected result proves that reading
    // actually wrote the variable.
    auto hdmi = Vision::HDMIState::unsupported;
    auto quality = Vision::Quality::high;
    c.in.get_to(hdmi);
    c.in.get_to(quality);
    EXPECT_EQ(hdmi, c.hdmi);
    EXPECT_EQ(quality, c.quality);
  }
  // Writing an enum value outside the table gives the first name as well.
  EXPECT_EQ(nlohmann::json(static_cast<Vision::HDMIState>(200)), "noSignal");
  // Each quality maps to a fixed bit rate: low 100000, medium 2000000, high 10000000.
  EXPECT_EQ(Vision::qualityBitRate(Vision::Quality::low), 100000u);
  EXPECT_EQ(Vision::qualityBitRate(Vision::Quality::medium), 2000000u);
  EXPECT_EQ(Vision::qualityBitRate(Vision::Quality::high), 10000000u);
}

}  // namespace
