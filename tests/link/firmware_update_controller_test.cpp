/*
 * Tests the built-in firmware version table and the controller's update judgements. The table is a
 * JSON object keyed by model name, and each entry holds a versionEsp and a versionStm block with
 * changelog, versionMajor and versionMinor. The controller reads it into a map keyed by device
 * model. isESPUpdateAvailable and isStmUpdateAvailable compare a reported major and minor against
 * that map. Each returns a flag plus the changelog, and the changelog is empty when no update
 * applies.
 */
#include "link/firmware_update_controller.hpp"

#include <gtest/gtest.h>

#include "core/enum_names.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// The STM changelog the tarvik entry must return. It is shared by the judgement cases so the text
// is written once.
const std::string kTarvikStm = "Finer movement resolution and bug fixes in 360 Mode.\nTarget Mode bug fixes";

// The built-in table has 15 entries, and every key must match a device model name exactly, with
// both chip blocks present.
TEST(FirmwareTable, EveryModelNameIsARealModel) {
  const auto& table = firmwareVersionsJson();
  ASSERT_EQ(table.size(), 15u);
  for (const auto& [key, value] : table.items()) {
    // Look the name up without the reader's first-entry fallback.
    bool found = false;
    // A key matching no model would otherwise read as the first model, so each name is compared
    // directly against every model name.
    for (const auto& [model, name] : deviceModelNames()) found = found || name == key;
    EXPECT_TRUE(found) << key << " is not a device model name";
    EXPECT_TRUE(value.contains("versionEsp")) << key;
    EXPECT_TRUE(value.contains("versionStm")) << key;
  }
  FirmwareUpdateController controller;
  EXPECT_EQ(controller.table().size(), 15u);
  // These five models have no entry, so a judgement for them finds nothing in the map.
  for (BvtDevice_Api absent : {BvtDevice_Api_nimbra, BvtDevice_Api_pelvex, BvtDevice_Api_gorvelV2,
                               BvtDevice_Api_sorvaneV1, BvtDevice_Api_none}) {
    EXPECT_EQ(controller.table().count(absent), 0u) << absent;
  }
}

// Each chip keeps its own three fields: a swapped chip or a swapped major
// and minor shows here.
TEST(FirmwareTable, EachChipKeepsItsOwnFields) {
  const auto table = nlohmann::json::parse(R"({
    "quenta": {"versionEsp": {"changelog": "radio", "versionMajor": 1, "versionMinor": 2},
               "versionStm": {"changelog": "main", "versionMajor": 3, "versionMinor": 4}}
  })");
  FirmwareUpdateController controller(table);
  ASSERT_EQ(controller.table().size(), 1u);
  const auto& entry = controller.table().at(BvtDevice_Api_quenta);
  EXPECT_EQ(entry.model, BvtDevice_Api_quenta);
  EXPECT_EQ(entry.versionEsp.changelog, "radio");
  EXPECT_EQ(entry.versionEsp.versionMajor, 1);
  EXPECT_EQ(entry.versionEsp.versionMinor, 2);
  EXPECT_EQ(entry.versionStm.changelog, "main");
  EXPECT_EQ(entry.versionStm.versionMajor, 3);
  EXPECT_EQ(entry.versionStm.versionMinor, 4);
  // The judgements read the same fields: minor 1 of major 1 is behind the radio's 1.2.
  EXPECT_EQ(controller.isESPUpdateAvailable(BvtDevice_Api_quenta, 1, 1), std::make_pair(true, std::string("radio")));
  EXPECT_EQ(controller.isStmUpdateAvailable(BvtDevice_Api_quenta, 3, 4), std::make_pair(false, std::string()));
}

// Tarvik STM 0.100 is offered an update while 0.101 and 0.120 are not. A reported version at or
// above the table's is therefore current. Sorvane 1.0 still gets an update because only the minor
// is compared. Major -1 with minor 500 also gets one. Models without an entry return false and an
// empty changelog.
TEST(FirmwareTable, Judgements) {
  struct Case {
    const char* name;
    bool stm;
    BvtDevice_Api model;
    int major;
    int minor;
    bool available;
    std::string changelog;
  };
  const std::vector<Case> cases = {
      {"tarvik stm 0.100", true, BvtDevice_Api_tarvik, 0, 100, true, kTarvikStm},
      {"tarvik stm 0.101", true, BvtDevice_Api_tarvik, 0, 101, false, ""},
      {"tarvik stm 0.120", true, BvtDevice_Api_tarvik, 0, 120, false, ""},
      {"belmor esp 0.25", false, BvtDevice_Api_belmor, 0, 25, true, "Bugfix for Huawei smartphone connection."},
      {"belmor esp 0.26", false, BvtDevice_Api_belmor, 0, 26, false, ""},
      {"sorvane stm 1.0 (minor judged alone)", true, BvtDevice_Api_sorvane, 1, 0, true,
       "Bug fixes and improvements."},
      {"major -1", true, BvtDevice_Api_quenta, -1, 500, true,
       "Sequencer Mode initial positioning improvements.\nAuto Power Off improvements."},
      {"major -1 esp", false, BvtDevice_Api_gorvel, -1, 500, true, "Huawei smartphones connection bug fixes."},
      {"gorvel esp 0.33", false, BvtDevice_Api_gorvel, 0, 33, true, "Huawei smartphones connection bug fixes."},
      {"mireloPro stm 0.17", true, BvtDevice_Api_mireloPro, 0, 17, false, ""},
      {"nimbra absent", true, BvtDevice_Api_nimbra, 0, 0, false, ""},
      {"none absent", false, BvtDevice_Api_none, 0, 0, false, ""},
  };
  FirmwareUpdateController controller;
  for (const auto& c : cases) {
    // The stm flag picks which chip's block the case is judged against.
    const auto r = c.stm ? controller.isStmUpdateAvailable(c.model, c.major, c.minor)
                         : controller.isESPUpdateAvailable(c.model, c.major, c.minor);
    EXPECT_EQ(r.first, c.available) << c.name;
    EXPECT_EQ(r.second, c.changelog) << c.name;
  }
}

// A judgement for a model with no entry must leave this log line, besides returning false.
TEST(FirmwareTable, MissingModelLogs) {
  testsupport::LogCapture log;
  FirmwareUpdateController controller;
  controller.isStmUpdateAvailable(BvtDevice_Api_nimbra, 0, 0);
  EXPECT_TRUE(log.contains("there is no device."));
}

// The JSON object iterates its keys in sorted order: "sorvane", "tarvik", "unknownName". The last
// one falls back to sorvane, which is already present, so the first reading, changelog "e", is
// kept.
TEST(FirmwareTable, FirstEntryOfAModelWins) {
  const auto table = nlohmann::json::parse(R"({
    "tarvik": {"versionEsp": {"changelog": "a", "versionMajor": 0, "versionMinor": 1},
               "versionStm": {"changelog": "b", "versionMajor": 0, "versionMinor": 2}},
    "unknownName": {"versionEsp": {"changelog": "c", "versionMajor": 0, "versionMinor": 3},
                    "versionStm": {"changelog": "d", "versionMajor": 0, "versionMinor": 4}},
    "sorvane": {"versionEsp": {"changelog": "e", "versionMajor": 0, "versionMinor": 5},
                "versionStm": {"changelog": "f", "versionMajor": 0, "versionMinor": 6}}
  })");
  // Keys come in sorted order: "sorvane" is read before "unknownName",
  // which reads as the first model (sorvane) and is ignored.
  FirmwareUpdateController controller(table);
  // Only tarvik and sorvane end up in the map; the unknown key adds no third entry.
  EXPECT_EQ(controller.table().size(), 2u);
  EXPECT_EQ(controller.table().at(BvtDevice_Api_sorvane).versionEsp.changelog, "e");
}

// Both changelog constants hold the same 22-character text, which the link status reports on
// version checks.
TEST(FirmwareTable, ChangelogTexts) {
  EXPECT_EQ(deviceFirmwareChangelog, "Gorvel v2 integration.");
  EXPECT_EQ(radioFirmwareChangelog, "Gorvel v2 integration.");
  EXPECT_EQ(radioFirmwareChangelog.size(), 22u);
}

}  // namespace
