/*
 * Holds the newest STM and ESP firmware version of each device model, read from the bundled
 * versions table or one passed in, and tells whether a device's reported version has an update,
 * with the changelog to show. Both public checks go through isUpdateAvailable, which picks the
 * chip's record through a pointer to member.
 */
#include "link/firmware_update_controller.hpp"

#include <spdlog/spdlog.h>

#include "assets/firmware_versions.hpp"
#include "core/enum_names.hpp"

const std::string deviceFirmwareChangelog = "Gorvel v2 integration.";
const std::string radioFirmwareChangelog = "Gorvel v2 integration.";

const nlohmann::json& firmwareVersionsJson() {
  // Parsed once, on first use; a malformed bundled table throws from parse on that first call.
  static const nlohmann::json table = nlohmann::json::parse(assets::kFirmwareVersions);
  return table;
}

namespace {

// Each of the three keys is required: a missing one throws json::out_of_range.
ChipFirmwareVersion readChip(const nlohmann::json& j) {
  ChipFirmwareVersion chip;
  chip.changelog = j.at("changelog").get<std::string>();
  chip.versionMinor = j.at("versionMinor").get<int32_t>();
  chip.versionMajor = j.at("versionMajor").get<int32_t>();
  return chip;
}

std::pair<bool, std::string> judge(const ChipFirmwareVersion& latest, int currentMajor, int currentMinor) {
  // A lower major version alone means an update, with the newest record's changelog.
  if (currentMajor < latest.versionMajor) return {true, latest.changelog};
  if (currentMinor < latest.versionMinor) return {true, latest.changelog};
  return {false, std::string()};
}

}  // namespace

FirmwareUpdateController::FirmwareUpdateController() { loadFirmwareVersionConfig(firmwareVersionsJson()); }

FirmwareUpdateController::FirmwareUpdateController(const nlohmann::json& table) {
  loadFirmwareVersionConfig(table);
}

void FirmwareUpdateController::loadFirmwareVersionConfig(const nlohmann::json& table) {
  // Each key is a model name, read through the same name table as elsewhere, and each value must
  // hold both chips' versions.
  for (const auto& [key, value] : table.items()) {
    const auto& esp = value.at("versionEsp");
    const auto& stm = value.at("versionStm");
    Firmware::DeviceFirmwareVersion entry;
    entry.versionStm = readChip(stm);
    entry.versionEsp = readChip(esp);
    readEnumName(nlohmann::json(key), entry.model, deviceModelNames());
    // With two keys naming one model, the first in the table's iteration order is kept.
    m_versions.emplace(entry.model, entry);  // an existing entry stays
  }
}

std::pair<bool, std::string> FirmwareUpdateController::isStmUpdateAvailable(const BvtDevice_Api& model,
                                                                            const int& currentMajor,
                                                                            const int& currentMinor) const {
  // The pointer to member selects the STM record of the model's entry.
  return isUpdateAvailable(model, &Firmware::DeviceFirmwareVersion::versionStm, currentMajor, currentMinor);
}

std::pair<bool, std::string> FirmwareUpdateController::isESPUpdateAvailable(const BvtDevice_Api& model,
                                                                            const int& currentMajor,
                                                                            const int& currentMinor) const {
  return isUpdateAvailable(model, &Firmware::DeviceFirmwareVersion::versionEsp, currentMajor, currentMinor);
}

std::pair<bool, std::string> FirmwareUpdateController::isUpdateAvailable(const BvtDevice_Api& model, Chip chip,
                                                                         int currentMajor, int currentMinor) const {
  const auto it = m_versions.find(model);
  // An unknown model reports no update and an empty changelog.
  if (it == m_versions.end()) {
    spdlog::info("there is no device.");
    return {false, std::string()};
  }
  return judge(it->second.*chip, currentMajor, currentMinor);
}
