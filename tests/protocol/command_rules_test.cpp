// Rules of the device command sets beyond single packets: the head's remote
// negation and the jib's negation, the laser offset derivations, the jib
// range, the single-precision slide speed, and the refusals of inputs that
// would not fit their packet or record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/moco.hpp"
#include "protocol/packet.hpp"
#include "protocol/sorvane.hpp"

namespace {

// Scratch packet sized to the largest device packet and zero-filled, so any byte a builder skips
// reads back as 0 unless a test pre-fills the buffer; len starts at 0.
struct Packet {
  uint8_t b[proto::kDevicePacketMax] = {};
  uint16_t len = 0;
};

// Reads a big-endian signed 16-bit field; for example, bytes 0xC1 0x80 give 0xC180, which is
// -16000.
int16_t be16At(const uint8_t* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more never shifts
// into the sign of a plain int; the cast to int32_t then gives the signed value, for example FF FF
// FF FE gives -2.
int32_t be32At(const uint8_t* p) {
  return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

// A head status reporting a remote device (bit 3 of byte 3 set) of the given
// type with the given setup angle estimate (tenths of a degree).
void reportHeadRemote(int32_t type, int16_t angleTenths) {
  // Only the bytes set below differ from zero: byte 3 carries the remote bit, byte 21 the type,
  // and bytes 27 and 28 the angle high byte first; an angle of -1 goes out as FF FF.
  std::vector<uint8_t> r(kHeadStatusLength, 0);
  r[3] = 0x08;
  r[21] = static_cast<uint8_t>(type);
  r[27] = static_cast<uint8_t>(static_cast<uint16_t>(angleTenths) >> 8);
  r[28] = static_cast<uint8_t>(angleTenths);
  BelvantorHeadStatus s;
  // The builders checked afterwards change sign depending on what this parser last saw, so the
  // call matters for its side effect as well as its result. ASSERT_EQ only returns from this
  // helper, so the test goes on after a failure.
  ASSERT_EQ(libHeadModuleMk2_statusParse(r.data(), r.size(), &s), 0);
  ASSERT_EQ(s.remoteDeviceType, type);
}

// Writes the setup angle big-endian at bytes 19 and 20 of an otherwise zero jib status; parsing it
// sets the sign rule that expectJibSigns checks.
void reportJibAngle(int16_t angleTenths) {
  std::vector<uint8_t> r(kGorvelStatusLength, 0);
  r[19] = static_cast<uint8_t>(static_cast<uint16_t>(angleTenths) >> 8);
  r[20] = static_cast<uint8_t>(angleTenths);
  BelvantorGorvelStatus s;
  ASSERT_EQ(libGorvel_statusParse(r.data(), r.size(), &s), 0);
}

// Checks every head builder and the parser under the remote negation rule.
void expectHeadSigns(const char* name, bool negated) {
  // Manual commands scale 0.5 to 16000 (x32000) and numeric moves scale 0.5 to 500 (x1000); only
  // the slide and tilt values take this sign, while pan values must stay positive.
  const int32_t sign = negated ? -1 : 1;
  Packet p;
  ASSERT_EQ(libHeadModuleMk2_manualSlide(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be16At(p.b + 2), sign * 16000) << name << " manualSlide";
  ASSERT_EQ(libHeadModuleMk2_numericControl_sliderMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 3), sign * 500) << name << " sliderMove";
  ASSERT_EQ(libHeadModuleMk2_numericControl_feltraTiltMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 3), sign * 500) << name << " feltraTiltMove";
  ASSERT_EQ(libHeadModuleMk2_numericControl_feltraPanMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 3), 500) << name << " feltraPanMove never negated";
  ASSERT_EQ(libHeadModuleMk2_manualJibPanTilt(p.b, &p.len, 0.25f, 0.5f), 0);
  EXPECT_EQ(be16At(p.b + 2), 8000) << name << " jib pan never negated";
  EXPECT_EQ(be16At(p.b + 4), sign * 16000) << name << " jib tilt";

  BelvantorHeadNumericValues v;
  v.pan = 1.0f;
  v.tilt = 2.0f;
  v.thirdValue = 3.0f;
  v.slide = 4.0f;
  v.jibPan = 5.0f;
  v.jibTilt = 6.0f;
  v.focusEncoder = 7;
  // Both save variants share the layout: fields at 3, 7 and 11, slide at 15, the second argument
  // at 19, jib pan at 23 and jib tilt at 27, each x1000. The encoder variant puts the raw encoder
  // count 7 in the third field instead of 3000.
  for (int withEncoder = 0; withEncoder < 2; ++withEncoder) {
    ASSERT_EQ(withEncoder ? libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(p.b, &p.len, 1, 2, v)
                          : libHeadModuleMk2_numericControlSave(p.b, &p.len, 1, 2, v),
              0);
    EXPECT_EQ(be32At(p.b + 3), 1000) << name;
    EXPECT_EQ(be32At(p.b + 7), 2000) << name;
    EXPECT_EQ(be32At(p.b + 11), withEncoder ? 7 : 3000) << name;
    EXPECT_EQ(be32At(p.b + 15), sign * 4000) << name << " saved slide";
    EXPECT_EQ(be32At(p.b + 19), 2) << name << " id";
    EXPECT_EQ(be32At(p.b + 23), 5000) << name;
    EXPECT_EQ(be32At(p.b + 27), sign * 6000) << name << " saved jib tilt";
  }

  // The parser reads the save's payload back (same field order after the
  // slot) and applies the same rule, so a round trip gives the values back.
  ASSERT_EQ(libHeadModuleMk2_numericControlSave(p.b, &p.len, 1, 2, v), 0);
  // The reply is a two-byte header followed by the six saved values, without the value at 19, and
  // a trailing 7. Under negation the slide and jib tilt fields hold -4000 and -6000, so getting
  // 4.0 and 6.0 back shows that the parser negates them again.
  std::vector<uint8_t> reply = {0x12, 0x01};
  for (int field : {3, 7, 11, 15, 23, 27}) reply.insert(reply.end(), p.b + field, p.b + field + 4);
  reply.insert(reply.end(), {0x00, 0x00, 0x00, 0x07});
  int32_t slot = 0;
  BelvantorHeadNumericValues back;
  ASSERT_EQ(libHeadModuleMk2_numericControlParse(reply.data(), reply.size(), &slot, &back), 0);
  EXPECT_FLOAT_EQ(back.slide, 4.0f) << name << " parse applies the rule too";
  EXPECT_FLOAT_EQ(back.jibTilt, 6.0f) << name;
  EXPECT_FLOAT_EQ(back.jibPan, 5.0f) << name;
}

// State carries over from one case to the next, so the order matters. The first call checks the
// starting state, and "again" and "no remote" check that a later report replaces an earlier one.
// Types 135 and 137 with an angle of 0 or more negate; an angle of -1 or type 136 does not.
TEST(HeadNegation, OnlyForARemoteJibWithNonNegativeAngle) {
  expectHeadSigns("static still 0", false);
  struct Case {
    const char* name;
    int32_t type;
    int16_t angle;
    bool negated;
  };
  const Case cases[] = {
      {"remote 135, angle 0", 135, 0, true},
      {"remote 137, angle 12.3", 137, 123, true},
      {"remote 137, angle -0.1", 137, -1, false},
      {"remote 136, angle 5", 136, 50, false},
      {"remote 135, angle 0 again", 135, 0, true},
      {"no remote, angle 0", 0, 0, false},
  };
  for (const Case& c : cases) {
    reportHeadRemote(c.type, c.angle);
    expectHeadSigns(c.name, c.negated);
  }
}

// A status whose remote bit is clear reports type 0 to the caller, yet the signs still follow the
// 135 recorded before. Only a report with the bit set and type 0 restores the positive signs.
TEST(HeadNegation, StatusWithoutRemoteBitKeepsTheRecordedType) {
  reportHeadRemote(135, 0);
  std::vector<uint8_t> r(kHeadStatusLength, 0);
  r[21] = 0;  // bit 3 of byte 3 clear
  BelvantorHeadStatus s;
  ASSERT_EQ(libHeadModuleMk2_statusParse(r.data(), r.size(), &s), 0);
  EXPECT_EQ(s.remoteDeviceType, 0);
  expectHeadSigns("remote kept", true);
  reportHeadRemote(0, 0);
  expectHeadSigns("restored", false);
}

void expectJibSigns(const char* name, bool negated) {
  const int32_t sign = negated ? -1 : 1;
  Packet p;
  // The fixed-reflex variant always sends 0x707F in its second field. The jib numeric and save
  // packets hold their values one byte earlier than the head's, at 2, while the save places its
  // value at 7.
  ASSERT_EQ(libGorvel_manualSlide_fixedReflex(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be16At(p.b + 2), sign * 16000) << name;
  EXPECT_EQ(be16At(p.b + 4), 0x707F) << name;
  ASSERT_EQ(libGorvel_manualSlide(p.b, &p.len, 0.5f, 0.25f), 0);
  EXPECT_EQ(be16At(p.b + 2), sign * 16000) << name;
  EXPECT_EQ(be16At(p.b + 4), 8000) << name << " reflex never negated";
  ASSERT_EQ(libGorvel_numericControl_sliderMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 2), sign * 500) << name;
  ASSERT_EQ(libGorvel_numericControl_feltraTiltMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 2), sign * 500) << name;
  ASSERT_EQ(libGorvel_numericControl_feltraPanMove(p.b, &p.len, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 2), 500) << name;
  ASSERT_EQ(libGorvel_numericControlSave(p.b, &p.len, 1, 2, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 7), sign * 500) << name;
  ASSERT_EQ(libGorvel_numericControlSave_feltra(p.b, &p.len, 1, 2, 0.25f, 0.5f), 0);
  EXPECT_EQ(be32At(p.b + 7), 250) << name;
  EXPECT_EQ(be32At(p.b + 11), sign * 500) << name;
  ASSERT_EQ(libGorvel_manualJibPanTilt(p.b, &p.len, 0.25f, 0.5f), 0);
  EXPECT_EQ(be16At(p.b + 2), 8000) << name;
  EXPECT_EQ(be16At(p.b + 4), sign * 16000) << name;
  // The slide speed code 545 comes from 0.5 x 1070 + 10, the same code SlideSpeed checks, and the
  // sign rule never touches it.
  BelvantorSlideKeyposeMove m;
  m.speed = 0.5f;
  ASSERT_EQ(libGorvel_slide(p.b, &p.len, m), 0);
  EXPECT_EQ(be32At(p.b + 3), 545) << name << " speed never negated";

  // Header 09 01, then big-endian 500, 250 and 500, divided by 1000 into slide, pan and tilt; the
  // parser negates slide and tilt under the same rule as the builders.
  const uint8_t reply[] = {0x09, 0x01, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x01, 0xF4};
  int32_t slot = 0;
  float slide = 0, pan = 0, tilt = 0;
  ASSERT_EQ(libGorvel_numericControlParse(reply, sizeof reply, &slot, &slide, &pan, &tilt), 0);
  EXPECT_FLOAT_EQ(slide, sign * 0.5f) << name;
  EXPECT_FLOAT_EQ(pan, 0.25f) << name;
  EXPECT_FLOAT_EQ(tilt, sign * 0.5f) << name;
}

// Unlike the head, the jib is negated from the start at angle 0. Any negative angle turns negation
// off, and the following cases check that the state flips back when a non-negative angle arrives.
TEST(JibNegation, NegatedUnlessTheSetupAngleIsNegative) {
  expectJibSigns("static still 0", true);
  struct Case {
    const char* name;
    int16_t angle;
    bool negated;
  };
  const Case cases[] = {{"angle -0.1", -1, false}, {"angle -90", -900, false}, {"angle 0", 0, true},
                        {"angle 45", 450, true}, {"back to 0", 0, true}};
  for (const Case& c : cases) {
    reportJibAngle(c.angle);
    expectJibSigns(c.name, c.negated);
  }
}

TEST(LaserOffsets, IndexValuesRoundInSinglePrecision) {
  struct Case {
    const char* name;
    bool z;
    uint8_t flag;
    int32_t index;
    int32_t sent;  // -1: refused
  };
  // "double" notes the value an all-double computation would send instead.
  const Case cases[] = {
      {"x flag 1 index 0", false, 1, 0, 8290},
      {"x flag 1 index 1 (double 8752)", false, 1, 1, 8751},
      {"x flag 1 index 3", false, 1, 3, 9676},
      {"x flag 1 index 12 (double 13834)", false, 1, 12, 13833},
      {"x flag 1 index 15 (single product 15220)", false, 1, 15, 15219},
      {"x flag 1 index 16", false, 1, 16, -1},
      {"x flag 0 index 0", false, 0, 0, 7850},
      {"x flag 0 index 8 (double 11546)", false, 0, 8, 11545},
      {"x flag 0 index 9", false, 0, 9, 12008},
      {"x flag 0 index 10", false, 0, 10, -1},
      {"x index -1", false, 1, -1, -1},
      {"z flag 1 index 0", true, 1, 0, 14380},
      {"z flag 1 index 2 (double 13040)", true, 1, 2, 13039},
      {"z flag 1 index 13", true, 1, 13, 5670},
      {"z flag 1 index 14", true, 1, 14, -1},
      {"z flag 0 index 0", true, 0, 0, 10715},
      {"z flag 0 index 1 (double 10045)", true, 0, 1, 10044},
      {"z flag 0 index 9 (double 4685)", true, 0, 9, 4684},
      {"z flag 0 index 10", true, 0, 10, -1},
  };
  // Pre-filling with 0xAA and setting len to 99 lets a refused call prove that it wrote no byte
  // and set len to 0. Accepted packets are 6 bytes long, with command 0x39 for x and 0x3A for z
  // and the offset at bytes 2 and 3. The highest accepted index is 15 for x flag 1, 9 for x flag
  // 0, 13 for z flag 1 and 9 for z flag 0, and a negative index is refused.
  for (const Case& c : cases) {
    Packet p;
    std::fill(std::begin(p.b), std::end(p.b), 0xAA);
    p.len = 99;
    const int32_t rc = c.z ? libHeadModuleMk2_laserModule_zOffsetSet_byIndex(p.b, &p.len, c.flag, c.index)
                           : libHeadModuleMk2_laserModule_xOffsetSet_byIndex(p.b, &p.len, c.flag, c.index);
    if (c.sent < 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(p.len, 0) << c.name;
      EXPECT_EQ(p.b[0], 0xAA) << c.name << ": nothing written";
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    ASSERT_EQ(p.len, 6) << c.name;
    EXPECT_EQ(p.b[1], c.z ? 0x3A : 0x39) << c.name;
    // The field is compared as unsigned, so the expected values are read as plain 16-bit offsets.
    EXPECT_EQ(static_cast<uint16_t>(be16At(p.b + 2)), c.sent) << c.name;
  }
}

TEST(LaserOffsets, SettingsIndexIsTheNearestIndexValue) {
  // Round trip: for every valid index, the offset it produces must map back to the same index,
  // which also holds the limit functions to the same ranges that the builders accept.
  for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
    for (int32_t i = 0; i <= proto::headLaserXIndexLimit(flag); ++i) {
      const auto x = static_cast<uint16_t>(proto::headLaserXOffsetForIndex(flag, i));
      EXPECT_EQ(proto::headLaserXIndexForOffset(flag, x), i) << "x flag " << int(flag) << " index " << i;
    }
    for (int32_t i = 0; i <= proto::headLaserZIndexLimit(flag); ++i) {
      const auto z = static_cast<uint16_t>(proto::headLaserZOffsetForIndex(flag, i));
      EXPECT_EQ(proto::headLaserZIndexForOffset(flag, z), i) << "z flag " << int(flag) << " index " << i;
    }
  }
  struct Case {
    const char* name;
    bool z;
    uint8_t flag;
    uint16_t offset;
    uint16_t index;
  };
  const Case cases[] = {
      // 8521 is 231 from both 8290 and 8752 in double precision (first wins:
      // 0), but 230.9998 from the single-precision 8751.9998: index 1.
      {"x flag 1, 8521", false, 1, 8521, 1},
      // 7030 lies nearer the single-precision 7025.0 (index 5) than 7035.0.
      {"z flag 0, 7030", true, 0, 7030, 5},
      {"x flag 1, 0", false, 1, 0, 0},
      {"x flag 1, 65535", false, 1, 65535, 15},
      {"x flag 0, 65535", false, 0, 65535, 9},
      {"z flag 1, 0 (values fall with the index)", true, 1, 0, 13},
      {"z flag 0, 65535", true, 0, 65535, 0},
  };
  // Out-of-range offsets go to the end indices: 65535 maps to the last x index, and 0 maps to the
  // last z index because the z values fall as the index rises.
  for (const Case& c : cases) {
    const uint16_t got = c.z ? proto::headLaserZIndexForOffset(c.flag, c.offset)
                             : proto::headLaserXIndexForOffset(c.flag, c.offset);
    EXPECT_EQ(got, c.index) << c.name;
  }
}

TEST(SlideSpeed, CodeIsFormedInSinglePrecision) {
  struct Case {
    float speed;
    int32_t code;
  };
  // 0.7f x 1070 + 10 is 758.99998 in double but rounds to 759 in single.
  const Case cases[] = {{0.5f, 545}, {0.7f, 759}, {0.9f, 973}, {0.0f, 10}, {-1.0f, -1060}};
  // Codes follow speed x 1070 + 10: 0.5 gives 545, 0.0 gives 10 and -1.0 gives -1060. The Sorvane
  // slide packet carries the same code at bytes 3 to 6, so it must use slideSpeedCode's
  // arithmetic.
  for (const Case& c : cases) {
    EXPECT_EQ(proto::slideSpeedCode(c.speed), c.code) << c.speed;
    Packet p;
    BelvantorSlideKeyposeMove m;
    m.speed = c.speed;
    ASSERT_EQ(libSorvane_slide(p.b, &p.len, m), 0);
    EXPECT_EQ(be32At(p.b + 3), c.code) << c.speed;
  }
}

TEST(JibRange, HardLimitFormula) {
  struct Case {
    int32_t code;
    float cm;
  };
  // ((code x 10 + 74) / 10) rounded to single, x 0.0003834952 x 2000 in single.
  const Case cases[] = {{0, 5.675729274749756f}, {600, 465.8699951171875f}, {-74, -51.08156204223633f}};
  // EXPECT_EQ rather than a float tolerance pins the exact single-precision result. For code 0, 74
  // / 10 = 7.4, and 7.4 x 0.0003834952 x 2000 is about 5.6757.
  for (const Case& c : cases) EXPECT_EQ(libGorvel_hardLimitGet_cm(c.code), c.cm) << c.code;
}

TEST(Refusals, WifiCredentialsThatDoNotFit) {
  struct Case {
    const char* name;
    uint8_t nameLength;
    uint8_t passLength;
    bool accepted;
  };
  const Case cases[] = {
      {"32 + 30", 32, 30, true},   {"30 + 32", 30, 32, true},   {"0 + 0", 0, 0, true},
      {"33 + 0", 33, 0, false},    {"0 + 33", 0, 33, false},    {"32 + 31", 32, 31, false},
      {"255 + 255", 255, 255, false},
  };
  // Accepted cases allow at most 32 bytes of name, at most 32 of password and a total of 62; 32 +
  // 31 is refused even though each part fits. A refusal returns -1, sets len to 0 and writes
  // nothing.
  for (const Case& c : cases) {
    BelvantorMocoWifiInfo info;
    info.ssidLength = c.nameLength;
    info.passwordLength = c.passLength;
    std::fill(std::begin(info.ssid), std::end(info.ssid), 'n');
    std::fill(std::begin(info.password), std::end(info.password), 'p');
    Packet p;
    std::fill(std::begin(p.b), std::end(p.b), 0xAA);
    int32_t len = 99;
    const int32_t rc = libBelvantorMoco_wifiInfoSet(p.b, &len, info);
    if (!c.accepted) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(len, 0) << c.name;
      EXPECT_EQ(p.b[0], 0xAA) << c.name << ": nothing written";
      continue;
    }
    // Accepted packets are always 69 bytes, with the name starting at byte 5 and the password
    // directly after it. Bytes from the end of the password up to 66 must be zero, so the 'n' and
    // 'p' filler beyond the given lengths must not leak, and byte 69 must still hold 0xAA.
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_EQ(len, 69) << c.name;
    const size_t end = 5u + c.nameLength + c.passLength;
    if (c.nameLength > 0) {
      EXPECT_EQ(p.b[5 + c.nameLength - 1], 'n') << c.name;
    }
    if (c.passLength > 0) {
      EXPECT_EQ(p.b[end - 1], 'p') << c.name;
    }
    for (size_t i = end; i < 67; ++i) EXPECT_EQ(p.b[i], 0) << c.name << ": body byte " << i;
    EXPECT_EQ(p.b[69], 0xAA) << c.name;
  }
}

TEST(Refusals, WifiNameCopiesAtMostFieldAndInput) {
  // Declared 255 bytes, 300 present: 32 copied.
  std::vector<uint8_t> big(300, 'z');
  // Byte 0 is 0x04, byte 1 the channel and byte 2 the declared name length. The parser copies the
  // smallest of the 32-byte field, the declared length and the bytes present, so the password
  // field next to the name keeps its 'k'.
  big[0] = 0x04;
  big[1] = 6;
  big[2] = 255;
  BelvantorMocoWifiInfo info;
  info.password[0] = 'k';
  ASSERT_EQ(libBelvantorMoco_wifiInfoParse(big.data(), big.size(), &info), 0);
  EXPECT_EQ(info.channel, 6);
  EXPECT_EQ(info.ssidLength, 32);
  EXPECT_EQ(info.ssid[31], 'z');
  EXPECT_EQ(info.password[0], 'k') << "the field after the name is untouched";

  // Declared 20 bytes, 10 present (in a block of exactly that size).
  const size_t n = 13;
  // The buffer is exactly 13 bytes, so a parser that trusted the declared 20 would read past the
  // block. The 10 bytes present, 'a' to 'j', are copied and ssid[10] stays 0.
  auto reply = std::make_unique<uint8_t[]>(n);
  reply[0] = 0x04;
  reply[1] = 1;
  reply[2] = 20;
  for (size_t i = 3; i < n; ++i) reply[i] = static_cast<uint8_t>('a' + i - 3);
  BelvantorMocoWifiInfo shortInfo;
  ASSERT_EQ(libBelvantorMoco_wifiInfoParse(reply.get(), n, &shortInfo), 0);
  EXPECT_EQ(shortInfo.ssidLength, 10);
  EXPECT_EQ(shortInfo.ssid[9], 'j');
  EXPECT_EQ(shortInfo.ssid[10], 0);
}

TEST(Refusals, LensModelLimitedTo41Entries) {
  auto model = std::make_unique<BelvantorLensModel>();
  model->x = 3.9f;
  for (int i = 0; i < kLensModelTableSize; ++i) model->first[i] = 1.5f, model->second[i] = -100.0f;
  struct Case {
    int32_t count;
    int32_t whole;  // 0: refused
  };
  // The packet length is 9 + 6 x count: 0 gives 9, 1 gives 15 and 41 gives 255. Count 42 would
  // need 261 bytes, so it is refused, as are 255 and -1.
  const Case cases[] = {{0, 9}, {1, 15}, {41, 255}, {42, 0}, {255, 0}, {-1, 0}};
  for (const Case& c : cases) {
    model->count = c.count;
    for (int head = 0; head < 2; ++head) {
      Packet p;
      std::fill(std::begin(p.b), std::end(p.b), 0xAA);
      p.len = 99;
      const int32_t rc = head ? libHeadModuleMk2_lensModelTransfer(p.b, &p.len, *model)
                              : libMirelo_lensModelTransfer(p.b, &p.len, *model);
      if (c.whole == 0) {
        EXPECT_EQ(rc, -1) << c.count;
        EXPECT_EQ(p.len, 0) << c.count;
        EXPECT_EQ(p.b[0], 0xAA) << c.count;
        continue;
      }
      // Both lens builders share this layout and differ only in command byte 0x1D for the head and
      // 0x1E for Mirelo: byte 0 is the length minus 2, byte 2 the count, bytes 3 to 6 hold int(x),
      // and entries of six bytes start at 7.
      ASSERT_EQ(rc, 0) << c.count;
      ASSERT_EQ(p.len, c.whole) << c.count;
      EXPECT_EQ(p.b[0], c.whole - 2);
      EXPECT_EQ(p.b[1], head ? 0x1D : 0x1E);
      EXPECT_EQ(p.b[2], c.count);
      EXPECT_EQ(be32At(p.b + 3), 3) << "int(3.9)";
      if (c.count >= 1) {
        // int(1.5) x 100 = 100 as 24 bits, int(-100) as 24 bits.
        const uint8_t entry[6] = {0x00, 0x00, 0x64, 0xFF, 0xFF, 0x9C};
        EXPECT_TRUE(std::equal(entry, entry + 6, p.b + 7)) << c.count;
      }
    }
  }
}

TEST(Refusals, FaceDetectionIndexIsBounded) {
  auto list = std::make_unique<BelvantorVisionFaceList>();
  for (int i = 0; i < kVisionFaceCount; ++i) list->faces[i].bytes[0] = static_cast<uint8_t>(0x40 + i);
  BelvantorVisionFace out;
  out.bytes[0] = 0xEE;
  // A refused index returns -1 and leaves out untouched; the last valid index copies that face's
  // record.
  for (int32_t bad : {-1, kVisionFaceCount, 1000}) {
    EXPECT_EQ(libHeadModuleMk2_visionFaceDetectionGet(&out, bad, *list), -1) << bad;
    EXPECT_EQ(out.bytes[0], 0xEE) << bad;
  }
  ASSERT_EQ(libHeadModuleMk2_visionFaceDetectionGet(&out, kVisionFaceCount - 1, *list), 0);
  EXPECT_EQ(out.bytes[0], 0x40 + kVisionFaceCount - 1);
  // Pins the faces array at byte 208 of the list record, so its layout cannot shift unnoticed.
  EXPECT_EQ(offsetof(BelvantorVisionFaceList, faces), 208u);
}

TEST(Refusals, BuilderThatBuildsNothing) {
  Packet p;
  p.len = 99;
  // This builder always refuses, yet it must still set len to 0.
  EXPECT_EQ(libHeadModuleMk2_stopmotionGoThisFrame(p.b, &p.len, 5), -1);
  EXPECT_EQ(p.len, 0);
}

TEST(UnsetBytes, GoOutAsZero) {
  Packet p;
  // The 0xAA fill shows that the 9-byte builder writes zero into byte 6, which it has no value
  // for, instead of leaving the buffer's old contents there.
  std::fill(std::begin(p.b), std::end(p.b), 0xAA);
  ASSERT_EQ(libHeadModuleMk2_focusDistanceOffset_relativeSet(p.b, &p.len, -2), 0);
  ASSERT_EQ(p.len, 9);
  EXPECT_EQ(be32At(p.b + 2), -2);
  EXPECT_EQ(p.b[6], 0x00);
}

TEST(Sequencer, SixthValueIsHalvedAndCappedInTheCallersRecord) {
  struct Case {
    float sixth;
    float sent;
  };
  // sequencerMove rewrites the caller's record: the value is halved and then capped at 0.49. So
  // 0.5 gives 0.25, 2.0 gives 0.49 and 0.98 gives 0.49, while -1.0 gives -0.5 because no lower cap
  // applies. The packet then carries the rewritten value x32000 at bytes 19 and 20, with the
  // fourth argument at byte 21.
  const Case cases[] = {{0.5f, 0.25f}, {2.0f, 0.49f}, {0.98f, 0.49f}, {-1.0f, -0.5f}};
  for (const Case& c : cases) {
    BelvantorHeadSequence s;
    s.sixth = c.sixth;
    Packet p;
    ASSERT_EQ(libHeadModuleMk2_sequencerMove(p.b, &p.len, 0x5A, &s), 0);
    EXPECT_FLOAT_EQ(s.sixth, c.sent) << c.sixth;
    EXPECT_EQ(be16At(p.b + 19), static_cast<int16_t>(proto::scaled(c.sent, 32000.0))) << c.sixth;
    EXPECT_EQ(p.b[21], 0x5A);
  }
}

TEST(VisionFaceSearch, LastByteIsTheThousandthsShiftedRight) {
  Packet p;
  // The packet carries the second argument before the first, and 0.9 becomes 900 thousandths,
  // whose high byte 900 >> 8 = 3 lands at byte 9.
  ASSERT_EQ(libHeadModuleMk2_visionFaceSearch(p.b, &p.len, 7, 9, 0.0f, 0.9f), 0);
  EXPECT_EQ(p.b[3], 9) << "y before x";
  EXPECT_EQ(p.b[4], 7);
  EXPECT_EQ(p.b[9], 900 >> 8);
}

}  // namespace
