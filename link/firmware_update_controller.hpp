#pragma once
// The firmware-version table: latest radio (ESP) and main-controller (STM)
// firmware per device model, with a changelog each, read from the table
// carried in the program.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "protocol/device_model.hpp"

struct ChipFirmwareVersion {
  std::string changelog;
  int32_t versionMinor = 0;
  int32_t versionMajor = 0;
};

namespace Firmware {
struct DeviceFirmwareVersion {
  BvtDevice_Api model = BvtDevice_Api_none;
  ChipFirmwareVersion versionEsp;
  ChipFirmwareVersion versionStm;
};
}  // namespace Firmware

// Changelog texts copied into a Link when its dongle needs, or can take, an
// update. Not taken from the table.
extern const std::string deviceFirmwareChangelog;
extern const std::string radioFirmwareChangelog;

// The carried table, parsed once.
const nlohmann::json& firmwareVersionsJson();

class FirmwareUpdateController {
 public:
  FirmwareUpdateController();
  // Builds from another table (same form); used by tests.
  explicit FirmwareUpdateController(const nlohmann::json& table);

  void loadFirmwareVersionConfig(const nlohmann::json& table);

  // (available, changelog); changelog empty when none is available.
  std::pair<bool, std::string> isStmUpdateAvailable(const BvtDevice_Api& model, const int& currentMajor,
                                                    const int& currentMinor) const;
  std::pair<bool, std::string> isESPUpdateAvailable(const BvtDevice_Api& model, const int& currentMajor,
                                                    const int& currentMinor) const;

  const std::map<BvtDevice_Api, Firmware::DeviceFirmwareVersion>& table() const { return m_versions; }

 private:
  using Chip = ChipFirmwareVersion Firmware::DeviceFirmwareVersion::*;
  std::pair<bool, std::string> isUpdateAvailable(const BvtDevice_Api& model, Chip chip, int currentMajor,
                                                 int currentMinor) const;

  std::map<BvtDevice_Api, Firmware::DeviceFirmwareVersion> m_versions;
};
