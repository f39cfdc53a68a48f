// Reply parsers of the device command sets: fields worked out by hand from
// the reply offsets (sign bits set where a field is signed), and every
// parser's refusal of a reply that is one byte too short.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/corvan_api.hpp"
#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/moco.hpp"
#include "protocol/sorvane.hpp"

namespace {

// Bytes 0 .. n-1 valued 0x80 + offset: every byte has its sign bit set and
// tells where it came from.
std::vector<uint8_t> ramp(size_t n) {
  // Byte i holds 0x80 + i, so a multi-byte field read big-endian spells its own offsets (bytes 1
  // to 4 give 0x81828384) and comes out negative when read as signed.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x80 + i);
  return v;
}

// Turns a 32-bit pattern into the signed value a parser should produce from the same bytes; every
// four-byte ramp field has bit 31 set, so these all come out negative.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

// Values are signed big-endian words from byte 2 on, divided by 1000: 0xFFFFFE0C is -500, giving
// pan -0.5, and 0x80000000 gives the most negative thirdValue; the last word, 0x80000001, stays an
// unscaled encoder count. The slot is byte 1 read as signed, 0xFE giving -2.
TEST(NumericReplies, HeadValuesWithSignBits) {
  const std::vector<uint8_t> reply = {0x12, 0xFE, 0xFF, 0xFF, 0xFE, 0x0C, 0x00, 0x00, 0x03, 0xE8,
                                      0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x86, 0xA0, 0xFF, 0xFF,
                                      0xFF, 0x9C, 0x00, 0x00, 0x01, 0xF4, 0x80, 0x00, 0x00, 0x01};
  int32_t slot = 0;
  BelvantorHeadNumericValues v;
  ASSERT_EQ(libHeadModuleMk2_numericControlParse(reply.data(), reply.size(), &slot, &v), 0);
  EXPECT_EQ(slot, -2);
  EXPECT_FLOAT_EQ(v.pan, -0.5f);
  EXPECT_FLOAT_EQ(v.tilt, 1.0f);
  EXPECT_FLOAT_EQ(v.thirdValue, -2147483.648f);
  EXPECT_FLOAT_EQ(v.slide, 100.0f);  // not negated: no remote jib reported
  EXPECT_FLOAT_EQ(v.jibPan, -0.1f);
  EXPECT_FLOAT_EQ(v.jibTilt, 0.5f);
  EXPECT_EQ(v.focusEncoder, -2147483647);
}

TEST(NumericReplies, SlideUnitDividesInSinglePrecision) {
  // 0x01000003 = 16777219: float(16777219) / 1000 in single precision is
  // 16777.2207, the double quotient would round to 16777.2188.
  const uint8_t reply[] = {0x09, 0x80, 0x01, 0x00, 0x00, 0x03};
  int32_t slot = 0;
  float slide = 0;
  ASSERT_EQ(libSorvane_numericControlParse(reply, sizeof reply, &slot, &slide), 0);
  // Byte 1, 0x80, read as a signed byte gives slot -128.
  EXPECT_EQ(slot, -128);
  // EXPECT_EQ rather than EXPECT_FLOAT_EQ: the single and double quotients differ by about one
  // unit in the last place, which the four-unit tolerance of EXPECT_FLOAT_EQ would accept.
  EXPECT_EQ(slide, 16777.220703125f);
  // 0xFFFFFC18 is -1000, so the slide unit's word is signed and scaled by 1000 as well.
  const uint8_t negative[] = {0x09, 0x01, 0xFF, 0xFF, 0xFC, 0x18};
  ASSERT_EQ(libSorvane_numericControlParse(negative, sizeof negative, &slot, &slide), 0);
  EXPECT_EQ(slot, 1);
  EXPECT_FLOAT_EQ(slide, -1.0f);
}

// The words from bytes 2, 6 and 10 are 500, 1500 and -250; slide and tilt come out with their sign
// flipped and pan as sent, all divided by 1000.
TEST(NumericReplies, JibNegatesSlideAndTiltOnly) {
  const uint8_t reply[] = {0x09, 0x03, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00,
                           0x05, 0xDC, 0xFF, 0xFF, 0xFF, 0x06};
  int32_t slot = 0;
  float slide = 0, pan = 0, tilt = 0;
  ASSERT_EQ(libGorvel_numericControlParse(reply, sizeof reply, &slot, &slide, &pan, &tilt), 0);
  EXPECT_EQ(slot, 3);
  EXPECT_FLOAT_EQ(slide, -0.5f);
  EXPECT_FLOAT_EQ(pan, 1.5f);
  EXPECT_FLOAT_EQ(tilt, 0.25f);
}

// The dolly slide is a signed word over 1000 (0x3039 is 12345); the focus reply has a signed slot
// byte, a value word over 1000 (-1 giving -0.001) and an encoder word taken unscaled (0x143 is
// 323).
TEST(NumericReplies, DollyAndFocus) {
  const uint8_t dolly[] = {0x06, 0x05, 0x00, 0x00, 0x30, 0x39};
  int32_t slot = 0;
  float slide = 0;
  ASSERT_EQ(libDolly_numericControlParse(dolly, sizeof dolly, &slot, &slide), 0);
  EXPECT_EQ(slot, 5);
  EXPECT_FLOAT_EQ(slide, 12.345f);

  const uint8_t focus[] = {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x43};
  float value = 0;
  int32_t encoder = 0;
  ASSERT_EQ(libMirelo_numericControlParse(focus, sizeof focus, &slot, &value, &encoder), 0);
  EXPECT_EQ(slot, -1);
  EXPECT_FLOAT_EQ(value, -0.001f);
  EXPECT_EQ(encoder, 323);
}

// One reply through all five version parsers: byte 1 splits into its low nibble 7 and high nibble
// 0xA, the field called byte1 takes reply byte 2 and byte2 takes byte 3, and the three words at
// bytes 4, 8 and 12 are read unsigned.
TEST(SharedReplies, VersionBlock) {
  const uint8_t reply[] = {0x00, 0xA7, 0x12, 0x34, 0x80, 0x00, 0x00, 0x01,
                           0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFE};
  using Parse = int32_t (*)(const uint8_t*, size_t, BelvantorVersionBlock*);
  // Named so a failure tells which parser broke.
  const std::pair<const char*, Parse> parsers[] = {
      {"head", libHeadModuleMk2_headVersionParse}, {"sorvane", libSorvane_versionInfo_parse},
      {"gorvel", libGorvel_versionInfo_parse},     {"dolly", libDolly_versionInfo_parse},
      {"mirelo", libMirelo_versionInfoParse}};
  for (const auto& [name, parse] : parsers) {
    BelvantorVersionBlock v;
    ASSERT_EQ(parse(reply, sizeof reply, &v), 0) << name;
    EXPECT_EQ(v.value1, 0x80000001u) << name;
    EXPECT_EQ(v.value2, 256u) << name;
    EXPECT_EQ(v.value3, 0xFFFFFFFEu) << name;
    EXPECT_EQ(v.byte0Low, 0x7) << name;
    EXPECT_EQ(v.byte0High, 0xA) << name;
    EXPECT_EQ(v.byte2, 0x34) << name;
    EXPECT_EQ(v.byte1, 0x12) << name;
  }
}

// The three 24-bit fields at bytes 1, 4 and 7 are unsigned: 0x800001 and 0xFFFFFF stay positive
// despite their top bits, and 0x000100 gives 256.
TEST(SharedReplies, StopmotionStatusIsUnsigned24Bit) {
  const uint8_t reply[] = {0x00, 0x80, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00};
  using Parse = int32_t (*)(const uint8_t*, size_t, BelvantorStopmotionStatus*);
  for (Parse parse : {libHeadModuleMk2_stopmotionStatusParse, libSorvane_stopmotionStatusParse,
                      libGorvel_stopmotionStatusParse, libDolly_stopmotionStatusParse}) {
    BelvantorStopmotionStatus s;
    ASSERT_EQ(parse(reply, sizeof reply, &s), 0);
    EXPECT_EQ(s.bytes7to9, 256);
    EXPECT_EQ(s.bytes1to3, 0x800001);
    EXPECT_EQ(s.bytes4to6, 0xFFFFFF);
  }
}

// Head and dolly fill value[] from bytes 18, 19-22, 1-3, 4-7, 8-10, 11-14, 15-17 and 23-26; slide
// and jib from 18, 19-22, 11-14, 15-17, 1-3, 8-10, 4-7 and 23-26. Three-byte fields stay positive
// and four-byte ones are signed, so the two expected rows differ only in that order.
TEST(SharedReplies, TimelapseStatusLayoutsDiffer) {
  const std::vector<uint8_t> r = ramp(27);
  BelvantorTimelapseStatus head, dolly, slide, jib;
  ASSERT_EQ(libHeadModuleMk2_timelapseStatusParse(r.data(), r.size(), &head), 0);
  ASSERT_EQ(libDolly_timelapseStatusParse(r.data(), r.size(), &dolly), 0);
  ASSERT_EQ(libSorvane_timelapseStatusParse(r.data(), r.size(), &slide), 0);
  ASSERT_EQ(libGorvel_timelapseStatusParse(r.data(), r.size(), &jib), 0);
  const int32_t headExpected[8] = {0x92,     s32(0x93949596u), 0x818283, s32(0x84858687u),
                                   0x88898A, s32(0x8B8C8D8Eu), 0x8F9091, s32(0x9798999Au)};
  const int32_t slideExpected[8] = {0x92,     s32(0x93949596u), s32(0x8B8C8D8Eu), 0x8F9091,
                                    0x818283, 0x88898A,         s32(0x84858687u), s32(0x9798999Au)};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(head.value[i], headExpected[i]) << "head field " << i;
    EXPECT_EQ(dolly.value[i], headExpected[i]) << "dolly field " << i;
    EXPECT_EQ(slide.value[i], slideExpected[i]) << "slide field " << i;
    EXPECT_EQ(jib.value[i], slideExpected[i]) << "jib field " << i;
  }
}

// The count in bytes 1-2 (10 here) gives entries 0 to 10, eleven in all, taken from bit 0 upward
// of byte 3 onward: 0xA5 yields entries 0 to 7 and 0x06 entries 8 to 10.
TEST(SharedReplies, ShotListTakesEntriesZeroToN) {
  using Parse = int32_t (*)(const uint8_t*, size_t, bool*);
  for (Parse parse : {libHeadModuleMk2_stopmotionShotListParse, libSorvane_stopmotionShotListParse,
                      libDolly_stopmotionShotListParse}) {
    const std::vector<uint8_t> reply = {0x00, 0x00, 0x0A, 0xA5, 0x06};
    bool flags[kStopmotionShotListMax];
    // All true beforehand, so both the false entries and the untouched entry 11 show what the
    // parser wrote.
    std::fill(std::begin(flags), std::end(flags), true);
    ASSERT_EQ(parse(reply.data(), reply.size(), flags), 0);
    const bool expected[11] = {true, false, true, false, false, true, false, true, false, true, true};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(flags[i], expected[i]) << "entry " << i;
    EXPECT_TRUE(flags[11]) << "entry past n left untouched";

    // Entry n needs byte 3 + n/8: one byte short is refused.
    EXPECT_EQ(parse(reply.data(), 4, flags), -1);
    // A negative count writes nothing.
    const std::vector<uint8_t> none = {0x00, 0xFF, 0xFF};
    // A count of 0xFFFF is read as signed, -1, so no entry is taken and flags[0] keeps its true.
    std::fill(std::begin(flags), std::end(flags), true);
    EXPECT_EQ(parse(none.data(), none.size(), flags), 0);
    EXPECT_TRUE(flags[0]);
    // A count beyond the list stops at its last entry.
    std::vector<uint8_t> big(3 + kStopmotionShotListMax / 8, 0xFF);
    // Count 0x7FFF, far past the list: the parser stops at the last entry, which then needs every
    // byte of this buffer, so one byte less is refused.
    big[1] = 0x7F;
    // All false, so a true last entry proves the clamped read reached it.
    std::fill(std::begin(flags), std::end(flags), false);
    ASSERT_EQ(parse(big.data(), big.size(), flags), 0);
    EXPECT_TRUE(flags[kStopmotionShotListMax - 1]);
    EXPECT_EQ(parse(big.data(), big.size() - 1, flags), -1);
  }
}

// Byte 1 is the state; bytes 2-4 are a signed 24-bit -2; the 16-bit pairs at 5, 7 and 9 are signed
// and divided by 10 (-100, 300 and -32768); bytes 11-13 come out as a 24-bit value and byte 14,
// 0x85, as signed -123.
TEST(SharedReplies, LensLearnStatus) {
  const uint8_t reply[] = {0x00, 0x07, 0xFF, 0xFF, 0xFE, 0xFF, 0x9C, 0x01,
                           0x2C, 0x80, 0x00, 0x7F, 0xFF, 0xFF, 0x85};
  using Parse = int32_t (*)(const uint8_t*, size_t, BelvantorLensLearnStatus*);
  for (Parse parse : {libHeadModuleMk2_lensLearnStatusParse, libMirelo_lensLearnStatusParse}) {
    BelvantorLensLearnStatus s;
    ASSERT_EQ(parse(reply, sizeof reply, &s), 0);
    EXPECT_EQ(s.state, 7);
    EXPECT_FLOAT_EQ(s.bytes5to6, -10.0f);
    EXPECT_EQ(s.bytes2to4, -2);
    EXPECT_FLOAT_EQ(s.bytes7to8, 30.0f);
    EXPECT_FLOAT_EQ(s.bytes9to10, -3276.8f);
    EXPECT_EQ(s.bytes11to13, 0x7FFFFF);
    EXPECT_EQ(s.byte14, -123);
  }
}

// The slot in byte 1 is read unsigned here (0x81 stays 129), unlike the signed slot of the numeric
// replies, while the id in bytes 2-5 is signed.
TEST(HeadReplies, SmallRecords) {
  const std::vector<uint8_t> r = ramp(40);
  int32_t slot = 0, id = 0;
  ASSERT_EQ(libHeadModuleMk2_keyposeUniqueIdParse(r.data(), 6, &slot, &id), 0);
  EXPECT_EQ(slot, 0x81);
  EXPECT_EQ(id, s32(0x82838485u));
  ASSERT_EQ(libHeadModuleMk2_targetUniqueIdParse(r.data(), 6, &slot, &id), 0);
  ASSERT_EQ(libHeadModuleMk2_remoteUniqueIdParse(r.data(), 6, &slot, &id), 0);
  EXPECT_EQ(id, s32(0x82838485u));

  // One all-ones word through several duration and rate parsers: read as signed it is -1, giving
  // -0.001; read unsigned it is 4294967295, whose thousandth rounds in single precision to
  // 4294967.5, which is checked exactly.
  const uint8_t minusOne[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  float seconds = 0;
  ASSERT_EQ(libHeadModuleMk2_keyposeMoveDurationParse(minusOne, 5, &seconds), 0);
  EXPECT_FLOAT_EQ(seconds, -0.001f);
  ASSERT_EQ(libHeadModuleMk2_timelapseFpsParse(minusOne, 5, &seconds), 0);
  EXPECT_FLOAT_EQ(seconds, -0.001f) << "the head's rate is signed";
  ASSERT_EQ(libSorvane_timelapseFpsParse(minusOne, 5, &seconds), 0);
  EXPECT_EQ(seconds, 4294967.5f) << "the slide unit's rate is unsigned";
  ASSERT_EQ(libGorvel_timelapseFpsParse(minusOne, 5, &seconds), 0);
  EXPECT_EQ(seconds, 4294967.5f);

  // The record words at 1 and 5 are signed and divided by 1000; the expected values divide in
  // double and then narrow, which the EXPECT_FLOAT_EQ tolerance absorbs.
  BelvantorHeadRecordStatus rec;
  ASSERT_EQ(libHeadModuleMk2_recordStatusParse(r.data(), 10, &rec), 0);
  EXPECT_FLOAT_EQ(rec.bytes1to4, static_cast<float>(s32(0x81828384u) / 1000.0));
  EXPECT_FLOAT_EQ(rec.bytes5to8, static_cast<float>(s32(0x85868788u) / 1000.0));
  EXPECT_EQ(rec.byte9, 0x89);

  // Unlike the dolly's 360 record, the head's holds two unsigned 24-bit fields at bytes 1-3 and
  // 4-6 and a single byte at 7.
  BelvantorHeadMode360Status m;
  ASSERT_EQ(libHeadModuleMk2_mode360ParseStatus(r.data(), 8, &m), 0);
  EXPECT_EQ(m.byte7, 0x87);
  EXPECT_EQ(m.bytes1to3, 0x818283);
  EXPECT_EQ(m.bytes4to6, 0x848586);

  // Each of bytes 1 to 4 is kept as it is, in its own field.
  BelvantorHeadSlaveFirmwareVersion fw;
  ASSERT_EQ(libHeadModuleMk2_slaveFirmwareVersionParse(r.data(), 5, &fw), 0);
  EXPECT_EQ(fw.byte3, 0x83);
  EXPECT_EQ(fw.byte4, 0x84);
  EXPECT_EQ(fw.byte1, 0x81);
  EXPECT_EQ(fw.byte2, 0x82);

  // These getters return the byte itself rather than a status, the device type from byte 1 and
  // every response type or header from byte 0; the short-reply table counts a negative return as a
  // refusal.
  EXPECT_EQ(libHeadModuleMk2_remoteDeviceTypeParse(r.data(), 2), 0x81);
  EXPECT_EQ(libHeadModuleMk2_responseTypeGet(r.data(), 1), 0x80);
  EXPECT_EQ(tarvikApi_responseTypeGet(r.data(), 1), 0x80);
  EXPECT_EQ(libSorvane_getPacketHeader(r.data(), 1), 0x80);
  EXPECT_EQ(libGorvel_getPacketHeader(r.data(), 1), 0x80);
  EXPECT_EQ(libDolly_getPacketHeader(r.data(), 1), 0x80);
  EXPECT_EQ(libMirelo_packetHeaderParse(r.data(), 1), 0x80);
  EXPECT_EQ(libBelvantorMoco_responseTypeGet(r.data(), 1), 0x80);
}

// Byte 2 comes back as a float; five signed pairs from byte 3 give tenths, five from byte 13 are
// divided by 32000, bytes 23-30 are raw, and the pair at 31 is divided by 32000 and doubled.
TEST(HeadReplies, SequencerStatus) {
  const std::vector<uint8_t> r = ramp(33);
  BelvantorHeadSequencerStatus s;
  ASSERT_EQ(libHeadModuleMk2_sequencerStatusParse(r.data(), r.size(), &s), 0);
  EXPECT_EQ(s.byte1, 0x81);
  EXPECT_FLOAT_EQ(s.byte2, 130.0f);
  EXPECT_FLOAT_EQ(s.tenths[0], static_cast<int16_t>(0x8384) / 10.0f);
  EXPECT_FLOAT_EQ(s.tenths[4], static_cast<int16_t>(0x8B8C) / 10.0f);
  EXPECT_FLOAT_EQ(s.scaled[0], static_cast<int16_t>(0x8D8E) / 32000.0f);
  EXPECT_FLOAT_EQ(s.scaled[4], static_cast<int16_t>(0x9596) / 32000.0f);
  EXPECT_EQ(s.bytes23to28[0], 0x97);
  EXPECT_EQ(s.bytes23to28[5], 0x9C);
  EXPECT_EQ(s.byte29, 0x9D);
  EXPECT_EQ(s.byte30, 0x9E);
  EXPECT_FLOAT_EQ(s.bytes31to32, static_cast<int16_t>(0x9FA0) / 32000.0f * 2.0f);
}

// The entries' a bytes sit at 1, 19 and 36 and their 15-byte version blocks at 4, 21 and 38, so
// the first block starts three bytes after its a and the others two; the last block ends at byte
// 52, hence 53 bytes.
TEST(HeadReplies, RemoteVersions) {
  const std::vector<uint8_t> r = ramp(53);
  BelvantorHeadRemoteVersions v;
  ASSERT_EQ(libHeadModuleMk2_remoteVersionParse(r.data(), r.size(), &v), 0);
  EXPECT_EQ(v.entry[0].a, 0x81);
  EXPECT_EQ(v.entry[0].b, 0x82);
  EXPECT_EQ(v.entry[0].version.byte0Low, 0x4);  // v[0] = byte 4 = 0x84
  EXPECT_EQ(v.entry[0].version.byte0High, 0x8);
  EXPECT_EQ(v.entry[0].version.value1, 0x8788898Au);  // v[3..6] = bytes 7-10
  EXPECT_EQ(v.entry[0].version.value3, 0x8F909192u);
  EXPECT_EQ(v.entry[1].a, 0x93);                      // byte 19
  EXPECT_EQ(v.entry[1].version.byte1, 0x96);          // v[1] = byte 22
  EXPECT_EQ(v.entry[1].version.value1, 0x98999A9Bu);  // bytes 24-27
  EXPECT_EQ(v.entry[2].a, 0xA4);                      // byte 36
  EXPECT_EQ(v.entry[2].version.byte2, 0xA8);          // v[2] = byte 40
  EXPECT_EQ(v.entry[2].version.value3, 0xB1B2B3B4u);  // bytes 49-52

  // The jib's single entry has the layout of the head's first and needs 19 bytes to reach the end
  // of its block.
  BelvantorGorvelRemoteVersion g;
  ASSERT_EQ(libGorvel_remoteVersionParse(r.data(), 19, &g), 0);
  EXPECT_EQ(g.a, 0x81);
  EXPECT_EQ(g.b, 0x82);
  EXPECT_EQ(g.version.value1, 0x8788898Au);
}

// Bytes 1-4 are raw; the pairs at 5, 9 and 11 are signed and over 1000, while the pair at 7 is
// kept as an unsigned 16-bit value.
TEST(HeadReplies, VisionSettings) {
  const std::vector<uint8_t> r = ramp(14);
  BelvantorHeadVisionSettings s;
  ASSERT_EQ(libHeadModuleMk2_visionSettingsDataParse(r.data(), r.size(), &s), 0);
  EXPECT_EQ(s.bytes1to4[0], 0x81);
  EXPECT_EQ(s.bytes1to4[3], 0x84);
  EXPECT_FLOAT_EQ(s.bytes5to6, static_cast<int16_t>(0x8586) / 1000.0f);
  EXPECT_FLOAT_EQ(s.bytes11to12, static_cast<int16_t>(0x8B8C) / 1000.0f);
  EXPECT_EQ(s.byte13, 0x8D);
  EXPECT_FLOAT_EQ(s.bytes9to10, static_cast<int16_t>(0x898A) / 1000.0f);
  EXPECT_EQ(s.bytes7to8, 0x8788);
}

// From the ramp: byte 4 (132) gives 1.32 to two fields; byte 7's nibbles give 7 and 8 x 100 / 15,
// truncated to 53; byte 13, 0x8D, has bit 7 set and bit 5 clear; byte 17's nibbles give 6 and 60
// percent; byte 34, 0xA2, keeps its low seven bits 0x22; the 16-bit arrays start at bytes 43 and
// 70, over 1000.
TEST(HeadReplies, StatusFieldsAndNoRemote) {
  std::vector<uint8_t> r = ramp(91);
  r[3] = 0xF7;  // bit 3 clear: byte 21 is no remote device
  r[5] = 0x9E;  // nibbles: low 0xE = -2, high 0x9 = -7
  r[12] = 0x9C; // -100: |-100| / 100 = 1
  r[27] = 0xFF;
  r[28] = 0x38;  // -200: setup angle -20.0
  BelvantorHeadStatus s;
  ASSERT_EQ(libHeadModuleMk2_statusParse(r.data(), r.size(), &s), 0);
  EXPECT_EQ(s.byte1, 0x81);
  EXPECT_TRUE(s.flags2a[1]);   // 0x82 bit 1
  EXPECT_FALSE(s.flags2b[0]);
  EXPECT_FALSE(s.flags3[3]);
  EXPECT_TRUE(s.flags3[7]);
  EXPECT_FLOAT_EQ(s.byte4a, 1.32f);
  EXPECT_FLOAT_EQ(s.byte4b, 1.32f);
  EXPECT_EQ(s.byte5, 0x9E);
  EXPECT_EQ(s.byte5Low, -2);
  EXPECT_EQ(s.byte5High, -7);
  EXPECT_EQ(s.byte7Low, 7);
  EXPECT_EQ(s.byte7HighPercent, 53);  // 8 x 100 / 15
  EXPECT_FLOAT_EQ(s.bytes8to9, static_cast<int16_t>(0x8889) / 10.0f);
  EXPECT_FLOAT_EQ(s.byte12, 1.0f);
  EXPECT_EQ(s.byte13Low, 0x0D);
  EXPECT_TRUE(s.byte13Bit7);
  EXPECT_FALSE(s.byte13Bit5);
  EXPECT_EQ(s.byte17LowPercent, 6);    // 1 x 100 / 15
  EXPECT_EQ(s.byte17HighPercent, 60);  // 9 x 100 / 15
  EXPECT_EQ(s.remoteDeviceType, 0);
  EXPECT_FLOAT_EQ(s.setupAngleEstimate, -20.0f);
  EXPECT_EQ(s.byte34Low, 0x22);
  EXPECT_TRUE(s.byte34Bit7);
  EXPECT_FLOAT_EQ(s.bytes43to48[0], static_cast<int16_t>(0xABAC) / 1000.0f);
  EXPECT_FLOAT_EQ(s.bytes70to77[3], static_cast<int16_t>(0xCCCD) / 1000.0f);
  EXPECT_EQ(s.bytes80to83, 0xD0D1D2D3u);
  EXPECT_EQ(s.bytes84to87, 0xD4D5D6D7u);
  EXPECT_EQ(s.byte90, 0xDA);
}

// Bytes 10-11 and 12-13 are the laser offsets 8521 and 7030, and bytes 18-25 four signed pairs
// over 10 (-10, 15, -32768, 32767). The last argument changes the derived zIndex from 11 to 5
// while xIndex stays 1.
TEST(HeadReplies, SettingsDeriveLaserIndices) {
  // X 8521 and Z 7030 lie between two indices; the nearest is decided by
  // the single-precision index values.
  const std::vector<uint8_t> r = {0x00, 0x01, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0xAB, 0xCD, 0x21, 0x49, 0x1B,
                                  0x76, 0x00, 0x00, 0x00, 0x2A, 0xFF, 0xF6, 0x00, 0x0F, 0x80, 0x00, 0x7F, 0xFF};
  BelvantorHeadSettings s;
  ASSERT_EQ(libHeadModuleMk2_settingsParse(r.data(), r.size(), &s, 1), 0);
  EXPECT_EQ(s.byte1, 1);
  EXPECT_EQ(s.bytes2to3, 0x1234);
  EXPECT_EQ(s.bytes4to7, 0xDEADBEEFu);
  EXPECT_EQ(s.bytes8to9, 0xABCD);
  EXPECT_EQ(s.laserXOffset, 8521);
  EXPECT_EQ(s.laserZOffset, 7030);
  EXPECT_EQ(s.bytes14to17, 42u);
  EXPECT_FLOAT_EQ(s.tenths[0], -1.0f);
  EXPECT_FLOAT_EQ(s.tenths[1], 1.5f);
  EXPECT_FLOAT_EQ(s.tenths[2], -3276.8f);
  EXPECT_FLOAT_EQ(s.tenths[3], 3276.7f);
  EXPECT_EQ(s.xIndex, 1);
  EXPECT_EQ(s.zIndex, 11);
  ASSERT_EQ(libHeadModuleMk2_settingsParse(r.data(), r.size(), &s, 0), 0);
  EXPECT_EQ(s.xIndex, 1);
  EXPECT_EQ(s.zIndex, 5);
}

// The two low bits of byte 1 are split out; the words at 2, 6, 14 and 18 are signed over 1000,
// those at 10, 24, 28 and 32 are kept as signed integers, and bytes 22-23 as a signed 16-bit
// value.
TEST(OlderHeadReplies, MotionResponse) {
  std::vector<uint8_t> r = ramp(36);
  r[1] = 0x02;  // bit 0 clear, bit 1 set
  TarvikApiMotionResponse m;
  ASSERT_EQ(tarvikApi_keypose_motionResponseParse(r.data(), r.size(), &m), 0);
  EXPECT_EQ(m.byte1Bit0, 0);
  EXPECT_EQ(m.byte1Bit1, 1);
  EXPECT_FLOAT_EQ(m.bytes2to5, static_cast<float>(s32(0x82838485u) / 1000.0));
  EXPECT_FLOAT_EQ(m.bytes6to9, static_cast<float>(s32(0x86878889u) / 1000.0));
  EXPECT_EQ(m.bytes10to13, s32(0x8A8B8C8Du));
  EXPECT_FLOAT_EQ(m.bytes14to17, static_cast<float>(s32(0x8E8F9091u) / 1000.0));
  EXPECT_FLOAT_EQ(m.bytes18to21, static_cast<float>(s32(0x92939495u) / 1000.0));
  EXPECT_EQ(m.bytes22to23, static_cast<int16_t>(0x9697));
  EXPECT_EQ(m.bytes24to27, s32(0x98999A9Bu));
  EXPECT_EQ(m.bytes28to31, s32(0x9C9D9E9Fu));
  EXPECT_EQ(m.bytes32to35, s32(0xA0A1A2A3u));
}

// The slide settings record is byte 1 and two signed words at 2 and 6; the jib's unique ids are
// three signed words from byte 1, twelve bytes after byte 0.
TEST(SlideReplies, SettingsUniqueIdsAndStatus) {
  const std::vector<uint8_t> r = ramp(25);
  BelvantorSlideSettings st;
  ASSERT_EQ(libSorvane_settingsParse(r.data(), 10, &st), 0);
  EXPECT_EQ(st.byte1, 0x81);
  EXPECT_EQ(st.bytes2to5, s32(0x82838485u));
  EXPECT_EQ(st.bytes6to9, s32(0x86878889u));
  BelvantorSlideUniqueIds ids;
  ASSERT_EQ(libGorvel_uniqueIdParse(r.data(), 13, &ids), 0);
  EXPECT_EQ(ids.id[0], s32(0x81828384u));
  EXPECT_EQ(ids.id[2], s32(0x898A8B8Cu));

  // s[17] is 0x5A: its high nibble gives parkMode 5 and its low nibble inclineMode 0xA; byte 6 is
  // a signed hundredth, the pair at 8 is over 8000 and the pair at 12 over 10.
  std::vector<uint8_t> s = ramp(18);
  s[17] = 0x5A;
  BelvantorSorvaneStatus ss;
  ASSERT_EQ(libSorvane_statusParse(s.data(), s.size(), &ss), 0);
  EXPECT_EQ(ss.byte5, 0x85);
  EXPECT_FLOAT_EQ(ss.byte6, -1.22f);  // 0x86 = -122
  EXPECT_TRUE(ss.flags7[0]);
  EXPECT_TRUE(ss.flags7[7]);
  EXPECT_FALSE(ss.flags7[3]);
  EXPECT_FLOAT_EQ(ss.bytes8to9, static_cast<int16_t>(0x8889) / 8000.0f);
  EXPECT_FLOAT_EQ(ss.bytes12to13, static_cast<int16_t>(0x8C8D) / 10.0f);
  EXPECT_TRUE(ss.flags15[0]);  // 0x8F: bits 0-2 set
  EXPECT_TRUE(ss.flags15[2]);
  EXPECT_EQ(ss.byte16, 0x90);
  EXPECT_EQ(ss.parkMode, 5);
  EXPECT_EQ(ss.inclineMode, 0xA);
}

// The setup angle is the pair at bytes 19-20 over 10; byte 22, 0x96, has bit 7 set and keeps 0x16
// as its low seven bits.
TEST(SlideReplies, JibStatusRecordsPositiveSetupAngle) {
  std::vector<uint8_t> r = ramp(23);
  r[19] = 0x00;
  r[20] = 0x64;  // 10.0 degrees: negation stays on
  BelvantorGorvelStatus s;
  ASSERT_EQ(libGorvel_statusParse(r.data(), r.size(), &s), 0);
  EXPECT_EQ(s.byte3, 0x83);
  EXPECT_EQ(s.byte5, 0x85);
  EXPECT_FLOAT_EQ(s.byte6, -1.22f);
  EXPECT_TRUE(s.flags15[0]);  // 0x8F
  EXPECT_TRUE(s.flags15[3]);
  EXPECT_FLOAT_EQ(s.bytes17to18, static_cast<int16_t>(0x9192) / 10.0f);
  EXPECT_FLOAT_EQ(s.setupAngleEstimate, 10.0f);
  EXPECT_EQ(s.byte21, 0x95);
  EXPECT_TRUE(s.byte22Bit7);
  EXPECT_EQ(s.byte22Low, 0x16);
  // The packet built after the parse must still carry 0xC1 in byte 2, the byte the gorvel
  // fixed-reflex example gives for a negated 0.5.
  uint8_t buf[32];
  uint16_t len = 0;
  ASSERT_EQ(libGorvel_manualSlide_fixedReflex(buf, &len, 0.5f), 0);
  EXPECT_EQ(buf[2], 0xC1);
}

// The dolly's 360 record, unlike the head's, holds two signed words at 1 and 5 and a byte at 9;
// its status gives byte 1 as a float, byte 3 over 100 and the pair at 10 unscaled.
TEST(DollyReplies, SmallRecordsAndStatus) {
  const std::vector<uint8_t> r = ramp(14);
  BelvantorDollySettings st;
  ASSERT_EQ(libDolly_settingsParse(r.data(), 6, &st), 0);
  EXPECT_EQ(st.byte1, 0x81);
  EXPECT_EQ(st.bytes2to5, s32(0x82838485u));
  BelvantorDollyUniqueIds ids;
  ASSERT_EQ(libDolly_keyposeUniqueIdParse(r.data(), 13, &ids), 0);
  EXPECT_EQ(ids.id[1], s32(0x85868788u));
  BelvantorDollyMode360Status m;
  ASSERT_EQ(libDolly_mode360ParseStatus(r.data(), 10, &m), 0);
  EXPECT_EQ(m.byte9, 0x89);
  EXPECT_EQ(m.bytes1to4, s32(0x81828384u));
  EXPECT_EQ(m.bytes5to8, s32(0x85868788u));
  BelvantorDollyStatus s;
  ASSERT_EQ(libDolly_statusParse(r.data(), r.size(), &s), 0);
  EXPECT_FLOAT_EQ(s.byte1, 129.0f);
  EXPECT_FLOAT_EQ(s.byte3, 1.31f);
  EXPECT_TRUE(s.flags6[1]);
  EXPECT_FALSE(s.flags6[0]);
  EXPECT_TRUE(s.flags9[0]);
  EXPECT_FALSE(s.flags9[1]);
  EXPECT_FLOAT_EQ(s.bytes10to11, static_cast<float>(static_cast<int16_t>(0x8A8B)));
  EXPECT_EQ(s.byte12, 0x8C);
  EXPECT_TRUE(s.flags13[0]);
  EXPECT_TRUE(s.flags13[2]);
  EXPECT_FALSE(s.flags13[1]);
}

// The focus unit's settings are one signed word at byte 1 and its unique ids six words from byte
// 1, id[5] at bytes 21-24; its status divides the word at 4 by 100 and reads byte 10's nibbles as
// signed.
TEST(FocusReplies, SmallRecordsAndStatus) {
  const std::vector<uint8_t> r = ramp(25);
  int32_t value = 0;
  ASSERT_EQ(libMirelo_settingsParse(r.data(), 5, &value), 0);
  EXPECT_EQ(value, s32(0x81828384u));
  BelvantorMireloUniqueIds ids;
  ASSERT_EQ(libMirelo_uniqueIdParse(r.data(), 25, &ids), 0);
  EXPECT_EQ(ids.id[5], s32(0x95969798u));
  std::vector<uint8_t> s = ramp(13);
  s[10] = 0x7F;  // low 0xF = -1, high 0x7 = 7
  BelvantorMireloStatus st;
  ASSERT_EQ(libMirelo_statusParse(s.data(), s.size(), &st), 0);
  EXPECT_EQ(st.byte1, 0x81);
  EXPECT_FLOAT_EQ(st.byte3, 1.31f);
  EXPECT_FLOAT_EQ(st.bytes4to7, static_cast<float>(s32(0x84858687u)) / 100.0f);
  EXPECT_FALSE(st.flags8[0]);  // 0x88
  EXPECT_TRUE(st.flags8[3]);
  EXPECT_TRUE(st.flags9[0]);  // 0x89
  EXPECT_EQ(st.byte10Low, -1);
  EXPECT_EQ(st.byte10High, 7);
  EXPECT_EQ(st.byte12, 0x8C);
}

// The ioctl record takes a big-endian pair at 1-2 and single bytes 3 and 6 to 11; the CAN bus info
// takes bytes 1 and 2; the advertisement's group id comes from bytes 10-11, so 11 bytes are
// refused.
TEST(RadioModuleReplies, IoctlCanbusAndAdvertisement) {
  const std::vector<uint8_t> r = ramp(12);
  BelvantorMocoIoctlStatus io;
  ASSERT_EQ(libBelvantorMoco_ioctlStatusParse(r.data(), r.size(), &io), 0);
  EXPECT_EQ(io.bytes1to2, 0x8182);
  EXPECT_EQ(io.byte3, 0x83);
  EXPECT_EQ(io.byte6, 0x86);
  EXPECT_EQ(io.byte9, 0x89);
  EXPECT_EQ(io.byte7, 0x87);
  EXPECT_EQ(io.byte8, 0x88);
  EXPECT_EQ(io.byte11, 0x8B);
  EXPECT_EQ(io.byte10, 0x8A);
  int32_t a = 0, b = 0;
  ASSERT_EQ(libBelvantorMoco_canbusInfoParse(r.data(), 3, &a, &b), 0);
  EXPECT_EQ(a, 0x81);
  EXPECT_EQ(b, 0x82);
  BelvantorApiAdvertisement adv;
  ASSERT_EQ(libBelvantorMoco_advParse(r.data(), 12, &adv), 0);
  EXPECT_EQ(adv.groupId, 0x8A8B);
  EXPECT_EQ(libBelvantorMoco_advParse(r.data(), 11, &adv), -1);
}

// Every parser, given a reply one byte shorter than its record needs,
// refuses it; given exactly enough (in a heap block of that size, so a read
// past it would be caught), it succeeds.
struct MinLength {
  // Label printed on failure: the stringized call.
  const char* name;
  // The least reply length the parser accepts; need - 1 bytes must be refused.
  size_t need;
  // Calls one parser with a reply and its length and returns 0 or -1.
  std::function<int32_t(const uint8_t*, size_t)> parse;
};

// Turns one call into a row: the expression, stringized as the label, becomes the body of a
// captureless lambda over r and n. Calls that need output variables declare them in an immediately
// invoked inner lambda; getters that return a value are mapped to -1 when negative and 0
// otherwise.
#define P(need, ...) \
  MinLength { #__VA_ARGS__, need, [](const uint8_t* r, size_t n) { return __VA_ARGS__; } }

// Each row runs three times: an exact-size heap block must parse, one byte fewer must be refused,
// and a null pointer with length zero must be refused too.
TEST(ShortReplies, EveryParserRefusesOneByteShort) {
  const std::vector<MinLength> table = {
      P(30, [&] { int32_t s; BelvantorHeadNumericValues v; return libHeadModuleMk2_numericControlParse(r, n, &s, &v); }()),
      P(6, [&] { int32_t s, i; return libHeadModuleMk2_keyposeUniqueIdParse(r, n, &s, &i); }()),
      P(6, [&] { int32_t s, i; return libHeadModuleMk2_targetUniqueIdParse(r, n, &s, &i); }()),
      P(6, [&] { int32_t s, i; return libHeadModuleMk2_remoteUniqueIdParse(r, n, &s, &i); }()),
      P(5, [&] { float f; return libHeadModuleMk2_keyposeMoveDurationParse(r, n, &f); }()),
      P(5, [&] { float f; return libHeadModuleMk2_targetTransitionDurationParse(r, n, &f); }()),
      P(5, [&] { float f; return libHeadModuleMk2_remotePositionMoveDurationParse(r, n, &f); }()),
      P(5, [&] { float f; return libHeadModuleMk2_timelapseFpsParse(r, n, &f); }()),
      P(16, [&] { BelvantorVersionBlock v; return libHeadModuleMk2_headVersionParse(r, n, &v); }()),
      P(10, [&] { BelvantorHeadRecordStatus v; return libHeadModuleMk2_recordStatusParse(r, n, &v); }()),
      P(10, [&] { BelvantorStopmotionStatus v; return libHeadModuleMk2_stopmotionStatusParse(r, n, &v); }()),
      P(27, [&] { BelvantorTimelapseStatus v; return libHeadModuleMk2_timelapseStatusParse(r, n, &v); }()),
      P(15, [&] { BelvantorLensLearnStatus v; return libHeadModuleMk2_lensLearnStatusParse(r, n, &v); }()),
      P(26, [&] { BelvantorHeadSettings v; return libHeadModuleMk2_settingsParse(r, n, &v, 1); }()),
      P(8, [&] { BelvantorHeadMode360Status v; return libHeadModuleMk2_mode360ParseStatus(r, n, &v); }()),
      P(5, [&] { BelvantorHeadSlaveFirmwareVersion v; return libHeadModuleMk2_slaveFirmwareVersionParse(r, n, &v); }()),
      P(2, libHeadModuleMk2_remoteDeviceTypeParse(r, n) < 0 ? -1 : 0),
      P(1, libHeadModuleMk2_responseTypeGet(r, n) < 0 ? -1 : 0),
      P(33, [&] { BelvantorHeadSequencerStatus v; return libHeadModuleMk2_sequencerStatusParse(r, n, &v); }()),
      P(53, [&] { BelvantorHeadRemoteVersions v; return libHeadModuleMk2_remoteVersionParse(r, n, &v); }()),
      P(14, [&] { BelvantorHeadVisionSettings v; return libHeadModuleMk2_visionSettingsDataParse(r, n, &v); }()),
      P(91, [&] { BelvantorHeadStatus v; return libHeadModuleMk2_statusParse(r, n, &v); }()),
      P(1, tarvikApi_responseTypeGet(r, n) < 0 ? -1 : 0),
      P(36, [&] { TarvikApiMotionResponse v; return tarvikApi_keypose_motionResponseParse(r, n, &v); }()),
      P(6, [&] { int32_t s; float f; return libSorvane_numericControlParse(r, n, &s, &f); }()),
      P(1, libSorvane_getPacketHeader(r, n) < 0 ? -1 : 0),
      P(16, [&] { BelvantorVersionBlock v; return libSorvane_versionInfo_parse(r, n, &v); }()),
      P(27, [&] { BelvantorTimelapseStatus v; return libSorvane_timelapseStatusParse(r, n, &v); }()),
      P(5, [&] { float f; return libSorvane_timelapseFpsParse(r, n, &f); }()),
      P(10, [&] { BelvantorStopmotionStatus v; return libSorvane_stopmotionStatusParse(r, n, &v); }()),
      P(10, [&] { BelvantorSlideSettings v; return libSorvane_settingsParse(r, n, &v); }()),
      P(13, [&] { BelvantorSlideUniqueIds v; return libSorvane_uniqueIdParse(r, n, &v); }()),
      P(18, [&] { BelvantorSorvaneStatus v; return libSorvane_statusParse(r, n, &v); }()),
      P(14, [&] { int32_t s; float a, b, c; return libGorvel_numericControlParse(r, n, &s, &a, &b, &c); }()),
      P(1, libGorvel_getPacketHeader(r, n) < 0 ? -1 : 0),
      P(16, [&] { BelvantorVersionBlock v; return libGorvel_versionInfo_parse(r, n, &v); }()),
      P(27, [&] { BelvantorTimelapseStatus v; return libGorvel_timelapseStatusParse(r, n, &v); }()),
      P(5, [&] { float f; return libGorvel_timelapseFpsParse(r, n, &f); }()),
      P(10, [&] { BelvantorStopmotionStatus v; return libGorvel_stopmotionStatusParse(r, n, &v); }()),
      P(10, [&] { BelvantorSlideSettings v; return libGorvel_settingsParse(r, n, &v); }()),
      P(13, [&] { BelvantorSlideUniqueIds v; return libGorvel_uniqueIdParse(r, n, &v); }()),
      P(19, [&] { BelvantorGorvelRemoteVersion v; return libGorvel_remoteVersionParse(r, n, &v); }()),
      P(6, [&] { int32_t s; float f; return libDolly_numericControlParse(r, n, &s, &f); }()),
      P(1, libDolly_getPacketHeader(r, n) < 0 ? -1 : 0),
      P(16, [&] { BelvantorVersionBlock v; return libDolly_versionInfo_parse(r, n, &v); }()),
      P(6, [&] { BelvantorDollySettings v; return libDolly_settingsParse(r, n, &v); }()),
      P(13, [&] { BelvantorDollyUniqueIds v; return libDolly_keyposeUniqueIdParse(r, n, &v); }()),
      P(27, [&] { BelvantorTimelapseStatus v; return libDolly_timelapseStatusParse(r, n, &v); }()),
      P(10, [&] { BelvantorStopmotionStatus v; return libDolly_stopmotionStatusParse(r, n, &v); }()),
      P(10, [&] { BelvantorDollyMode360Status v; return libDolly_mode360ParseStatus(r, n, &v); }()),
      P(14, [&] { BelvantorDollyStatus v; return libDolly_statusParse(r, n, &v); }()),
      P(10, [&] { int32_t s, e; float f; return libMirelo_numericControlParse(r, n, &s, &f, &e); }()),
      P(1, libMirelo_packetHeaderParse(r, n) < 0 ? -1 : 0),
      P(16, [&] { BelvantorVersionBlock v; return libMirelo_versionInfoParse(r, n, &v); }()),
      P(5, [&] { int32_t v; return libMirelo_settingsParse(r, n, &v); }()),
      P(25, [&] { BelvantorMireloUniqueIds v; return libMirelo_uniqueIdParse(r, n, &v); }()),
      P(15, [&] { BelvantorLensLearnStatus v; return libMirelo_lensLearnStatusParse(r, n, &v); }()),
      P(13, [&] { BelvantorMireloStatus v; return libMirelo_statusParse(r, n, &v); }()),
      P(1, libBelvantorMoco_responseTypeGet(r, n) < 0 ? -1 : 0),
      P(12, [&] { BelvantorMocoIoctlStatus v; return libBelvantorMoco_ioctlStatusParse(r, n, &v); }()),
      P(3, [&] { BelvantorMocoWifiInfo v; return libBelvantorMoco_wifiInfoParse(r, n, &v); }()),
      P(3, [&] { int32_t a, b; return libBelvantorMoco_canbusInfoParse(r, n, &a, &b); }()),
      P(12, [&] { BelvantorApiAdvertisement v; return libBelvantorMoco_advParse(r, n, &v); }()),
  };
  for (const MinLength& row : table) {
    // Ramp contents, so every field a parser reads is nonzero with its top bit set.
    const std::vector<uint8_t> source = ramp(row.need);
    auto exact = std::make_unique<uint8_t[]>(row.need);
    std::memcpy(exact.get(), source.data(), row.need);
    EXPECT_EQ(row.parse(exact.get(), row.need), 0) << row.name;
    // When need is 1 at least one byte is still allocated, so the zero-length call gets a real
    // block; memcpy then copies nothing.
    auto shorter = std::make_unique<uint8_t[]>(row.need - 1 ? row.need - 1 : 1);
    std::memcpy(shorter.get(), source.data(), row.need - 1);
    EXPECT_EQ(row.parse(shorter.get(), row.need - 1), -1) << row.name;
    EXPECT_EQ(row.parse(nullptr, 0), -1) << row.name;
  }
}

// Twenty-nine bytes, one short of the 30 the head numeric reply needs: the refusal must leave both
// the slot and the record exactly as the caller set them.
TEST(ShortReplies, RecordLeftUntouched) {
  const std::vector<uint8_t> r = ramp(29);
  int32_t slot = 77;
  BelvantorHeadNumericValues v;
  v.pan = 9.0f;
  EXPECT_EQ(libHeadModuleMk2_numericControlParse(r.data(), r.size(), &slot, &v), -1);
  EXPECT_EQ(slot, 77);
  EXPECT_EQ(v.pan, 9.0f);
}

}  // namespace
