// Worked examples of the device command sets: whole packets byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/moco.hpp"
#include "protocol/packet.hpp"
#include "protocol/sorvane.hpp"

namespace {

using Build = std::function<int32_t(uint8_t*, uint16_t*)>;

// Formats each byte as two uppercase hex digits and a space, so a mismatched packet shows in the
// failure message as two readable rows rather than a vector diff; b holds the two digits, the
// space and the terminator.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s;
}

// One worked example: a label for failure messages, a call that writes a packet into the buffer
// and length it is handed and returns the builder's code, and the exact bytes that must come out.
struct Example {
  const char* name;
  Build build;
  std::vector<uint8_t> expected;  // empty: refused (-1, length 0)
};

// The fixed head move the keyposeMove example encodes; the expected bytes of that example follow
// from these values, so changing any of them means reworking that packet.
BelvantorHeadKeyposeMove headMove() {
  BelvantorHeadKeyposeMove m;
  m.firstIndex = -1;
  m.aimIndex = 3;
  m.loop = 0;
  m.speed = 0.5f;
  m.ramp1 = m.ramp2 = 0.25f;
  m.duration = 2.0f;
  return m;
}

// The fixed slide move fed to both the sorvane and the gorvel slide builder; both examples expect
// the same bytes from it, so the two builders must encode these fields identically.
BelvantorSlideKeyposeMove slideMove() {
  BelvantorSlideKeyposeMove m;
  m.aimIndex = 3;
  m.firstIndex = -1;
  m.loop = 0;
  m.speed = 0.5f;
  m.ramp1 = m.ramp2 = 0.25f;
  return m;
}

// Each example is built into a freshly filled buffer, then either matched byte for byte or checked
// for refusal.
TEST(CommandExamples, WholePacketsMatch) {
  const std::vector<Example> examples = {
      {"head manualPanTilt 0.5 -0.25",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_manualPanTilt(b, l, 0.5f, -0.25f); },
       {0x06, 0x0A, 0x3E, 0x80, 0xE0, 0xC0, 0x02, 0x6E}},
      {"head keyposeMove plain to 3",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_keyposeMove(b, l, headMove()); },
       {0x11, 0x07, 0xFF, 0x03, 0x00, 0x1F, 0x40, 0x1F, 0x40, 0x00, 0xF4, 0x24, 0x00, 0x00, 0x00, 0x07, 0xD0, 0x03,
        0xC7}},
      {"head gorvelCalibrate_withoutSetupAngle 2 3",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(b, l, 2, 3); },
       {0x06, 0x8D, 0x00, 0x5E, 0x00, 0x61, 0x01, 0x52}},
      {"head settingsTriggerDurationSet 70000 keeps the low 16 bits",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_settingsTriggerDurationSet(b, l, 70000); },
       {0x04, 0x38, 0x11, 0x70, 0x00, 0xBD}},
      {"head manualSlide -1 unnegated",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_manualSlide(b, l, -1.0f); },
       {0x04, 0x0B, 0x83, 0x00, 0x00, 0x92}},
      {"head manualJibPanTilt 0.5 -0.25 unnegated",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_manualJibPanTilt(b, l, 0.5f, -0.25f); },
       {0x06, 0x83, 0x3E, 0x80, 0xE0, 0xC0, 0x02, 0xE7}},
      {"head laser x by index, flag 1, index 3",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_laserModule_xOffsetSet_byIndex(b, l, 1, 3); },
       {0x04, 0x39, 0x25, 0xCC, 0x01, 0x2E}},
      {"head laser x by index, flag 0, index 10 refused",
       [](uint8_t* b, uint16_t* l) { return libHeadModuleMk2_laserModule_xOffsetSet_byIndex(b, l, 0, 10); },
       {}},
      {"tarvik dynamicMove_simpleFixedSpeed",
       [](uint8_t* b, uint16_t* l) {
         // This builder reports its length through a one-byte counter rather than the 16-bit one
         // the others use; it starts at 0xEE so a call that leaves it unwritten cannot pass, and
         // it is then widened into the loop's length.
         uint8_t n = 0xEE;
         const int32_t rc = tarvikApi_dynamicMove_simpleFixedSpeed(b, &n, 1.0f, 0.5f, 0.25f, 0.001f);
         *l = n;
         return rc;
       },
       {0x12, 0xBB, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00, 0x1F, 0x40, 0x00, 0x00, 0x07, 0xD0,
        0x03, 0x3E}},
      {"sorvane slide plain to 3",
       [](uint8_t* b, uint16_t* l) { return libSorvane_slide(b, l, slideMove()); },
       {0x0D, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x21, 0x1F, 0x40, 0x1F, 0x40, 0xFF, 0x03, 0x01, 0xFB}},
      {"gorvel slide: same bytes, speed not negated",
       [](uint8_t* b, uint16_t* l) { return libGorvel_slide(b, l, slideMove()); },
       {0x0D, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x21, 0x1F, 0x40, 0x1F, 0x40, 0xFF, 0x03, 0x01, 0xFB}},
      {"gorvel manualSlide_fixedReflex 0.5 negated",
       [](uint8_t* b, uint16_t* l) { return libGorvel_manualSlide_fixedReflex(b, l, 0.5f); },
       {0x06, 0x0D, 0xC1, 0x80, 0x70, 0x7F, 0x02, 0x43}},
      {"sorvane manualSlide_fixedReflex 0.5",
       [](uint8_t* b, uint16_t* l) { return libSorvane_manualSlide_fixedReflex(b, l, 0.5f); },
       {0x06, 0x0D, 0x3E, 0x80, 0x70, 0x7F, 0x01, 0xC0}},
      {"gorvel manualJibPanTilt 0.5 0.25, tilt negated",
       [](uint8_t* b, uint16_t* l) { return libGorvel_manualJibPanTilt(b, l, 0.5f, 0.25f); },
       {0x06, 0x42, 0x3E, 0x80, 0xE0, 0xC0, 0x02, 0xA6}},
      {"gorvel calibrate_withoutSetupAngle 2 3",
       [](uint8_t* b, uint16_t* l) { return libGorvel_calibrate_withoutSetupAngle(b, l, 2, 3); },
       {0x0A, 0x45, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00, 0x61, 0x01, 0x0E}},
      {"sorvane numericControlSave 2 7 -0.5",
       [](uint8_t* b, uint16_t* l) { return libSorvane_numericControlSave(b, l, 2, 7, -0.5f); },
       {0x0B, 0x2C, 0x02, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFE, 0x0C, 0x03, 0x48}},
      {"dolly slide plain to 3",
       [](uint8_t* b, uint16_t* l) {
         BelvantorDollyKeyposeMove m;
         m.firstIndex = -1;
         m.aimIndex = 3;
         m.speed = 0.5f;
         m.acceleration = 0.25f;
         return libDolly_slide(b, l, m);
       },
       {0x0B, 0x16, 0xFF, 0x03, 0x00, 0x07, 0xA1, 0x20, 0x1F, 0x40, 0x00, 0x02, 0x4A}},
      {"dolly manualSlide_fixedReflex -0.5",
       [](uint8_t* b, uint16_t* l) { return libDolly_manualSlide_fixedReflex(b, l, -0.5f); },
       {0x06, 0x0B, 0xFF, 0xFF, 0x3C, 0xB0, 0x02, 0xFB}},
      {"dolly triggerTest 250 ms",
       [](uint8_t* b, uint16_t* l) { return libDolly_triggerTest(b, l, 250); },
       {0x06, 0x1C, 0x00, 0x00, 0x00, 0xFA, 0x01, 0x1C}},
      {"dolly pathCreate_startProcedure type 2 sends code 3",
       [](uint8_t* b, uint16_t* l) { return libDolly_pathCreate_startProcedure(b, l, 2); },
       {0x03, 0x08, 0x03, 0x00, 0x0E}},
      {"dolly pathCreate_startProcedure type 6 refused",
       [](uint8_t* b, uint16_t* l) { return libDolly_pathCreate_startProcedure(b, l, 6); },
       {}},
      {"mirelo keyposeSlide plain to 3",
       [](uint8_t* b, uint16_t* l) {
         BelvantorMireloKeyposeMove m;
         m.aimIndex = 3;
         m.firstIndex = 0xFF;
         m.speed = 0.5f;
         m.ramp1 = m.ramp2 = 0.25f;
         m.duration = 2.0f;
         return libMirelo_keyposeSlide(b, l, m);
       },
       {0x11, 0x0C, 0xFF, 0x03, 0x00, 0x1F, 0x40, 0x1F, 0x40, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00, 0x07, 0xD0, 0x03,
        0x72}},
      {"mirelo dynamicMoveRelative 2.5",
       [](uint8_t* b, uint16_t* l) { return libMirelo_dynamicMoveRelative(b, l, 2.5f); },
       {0x06, 0x19, 0x00, 0x00, 0x00, 0xFA, 0x01, 0x19}},
      {"mirelo numericControlSave_withFocusValueInEncoder 2 7 323",
       [](uint8_t* b, uint16_t* l) { return libMirelo_numericControlSave_withFocusValueInEncoder(b, l, 2, 7, 323); },
       {0x0B, 0x27, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x43, 0x00, 0x7F}},
      {"moco wifiChannelSet 6",
       [](uint8_t* b, uint16_t* l) {
         // The radio module builders report length through a signed 32-bit counter; -5 cannot be a
         // packet length, so it shows whether the call wrote it, and the cast brings it to the
         // loop's 16-bit length.
         int32_t n = -5;
         const int32_t rc = libBelvantorMoco_wifiChannelSet(b, &n, 6);
         *l = static_cast<uint16_t>(n);
         return rc;
       },
       {0x03, 0x07, 0x06, 0x00, 0x10}},
      {"moco groupIdSelfSet 0x1234",
       [](uint8_t* b, uint16_t* l) {
         // Same length adaptation as for wifiChannelSet above.
         int32_t n = -5;
         const int32_t rc = libBelvantorMoco_groupIdSelfSet(b, &n, 0x1234);
         *l = static_cast<uint16_t>(n);
         return rc;
       },
       {0x04, 0x09, 0x12, 0x34, 0x00, 0x53}},
  };
  for (const Example& e : examples) {
    uint8_t buf[proto::kDevicePacketMax];
    // Filling with 0xAA means a byte inside the packet that the builder never writes shows as AA
    // in the comparison instead of passing as a zero.
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    // 0xBEEF is no expected length, so a refusing builder must clear the length to 0 itself to
    // pass.
    uint16_t len = 0xBEEF;
    const int32_t rc = e.build(buf, &len);
    // Refused examples check only the code and the length; the buffer contents are not looked at.
    if (e.expected.empty()) {
      EXPECT_EQ(rc, -1) << e.name;
      EXPECT_EQ(len, 0) << e.name;
      continue;
    }
    EXPECT_EQ(rc, 0) << e.name;
    // An ASSERT here stops the whole test at the first length mismatch, so later examples are not
    // run; it also keeps hex from reading past buf when a builder reports a length beyond its
    // size.
    ASSERT_EQ(len, e.expected.size()) << e.name;
    EXPECT_EQ(hex(buf, len), hex(e.expected.data(), e.expected.size())) << e.name;
  }
}

// The built packet is 69 bytes: the 7-byte name starts at byte 5 and the pass phrase follows at
// once at byte 12, every byte from 20 to 66 is zero, and bytes 67 and 68 hold the sum16 of the
// first 67 bytes.
TEST(CommandExamples, WifiCredentialsPlacePassPhraseAfterName) {
  BelvantorMocoWifiInfo info;
  const char name[] = "studio7";
  const char pass[] = "secret88";
  // Copied without terminators; only the length fields give their sizes.
  std::copy(name, name + 7, info.ssid);
  std::copy(pass, pass + 8, info.password);
  info.ssidLength = 7;
  info.passwordLength = 8;
  info.channel = 11;
  uint8_t buf[proto::kDevicePacketMax];
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  int32_t len = 0;
  ASSERT_EQ(libBelvantorMoco_wifiInfoSet(buf, &len, info), 0);
  ASSERT_EQ(len, 69);
  EXPECT_EQ(buf[0], 0x43);
  EXPECT_EQ(buf[1], 0x03);
  EXPECT_EQ(buf[2], 11);
  EXPECT_EQ(buf[3], 7);
  EXPECT_EQ(buf[4], 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 5), 7), "studio7");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 12), 8), "secret88");
  // Byte 20 is the first after the 8-byte pass phrase that starts at 12, so this range covers
  // everything between the pass phrase and the checksum.
  for (int i = 20; i <= 66; ++i) EXPECT_EQ(buf[i], 0) << "body byte " << i << " left unset must go out as zero";
  // The checksum is stored high byte first: byte 67 takes the upper eight bits of the sum, byte 68
  // the lower.
  const uint16_t sum = proto::sum16(buf, 67);
  EXPECT_EQ(buf[67], sum >> 8);
  EXPECT_EQ(buf[68], sum & 0xFF);
  EXPECT_EQ(buf[69], 0xAA) << "nothing written past the packet";
}

// The reply carries channel 13 in byte 1 and a zero name length in byte 2; the parser must then
// leave the name buffer and both password fields as they were, even though more bytes follow.
TEST(CommandExamples, WifiParseWithEmptyNameSetsOnlyChannelAndLength) {
  BelvantorMocoWifiInfo info;
  // Prefilled so any write to these fields is visible after the parse.
  info.ssid[0] = 'x';
  info.password[0] = 'y';
  info.passwordLength = 9;
  const uint8_t reply[] = {0x04, 0x0D, 0x00, 0x41, 0x42};
  ASSERT_EQ(libBelvantorMoco_wifiInfoParse(reply, sizeof reply, &info), 0);
  EXPECT_EQ(info.channel, 13);
  EXPECT_EQ(info.ssidLength, 0);
  EXPECT_EQ(info.ssid[0], 'x');
  EXPECT_EQ(info.password[0], 'y');
  EXPECT_EQ(info.passwordLength, 9);
}

}  // namespace
