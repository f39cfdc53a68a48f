#pragma once
// The record of one discovered link: a USB dongle, a stop-motion accessory
// or a camera tracking accessory on the network.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/configuration.hpp"
#include "core/enum_names.hpp"

class Link {
 public:
  Link() = default;
  Link(const Link& other) = default;
  Link& operator=(const Link& other) = default;
  // Takes every field; the source's texts are left empty, its other fields
  // as they were.
  Link& operator=(Link&& other) noexcept;
  ~Link() = default;

  // Full form, as discovery sends it to the registry.
  static void to_json(nlohmann::json& j, const Link& link);
  // Short form shown to clients.
  static void to_json_to_user(nlohmann::json& j, const Link& link);
  // Reads the full form; every key is required, the changelogs are kept.
  static void from_json(nlohmann::json j, Link& link);

  // Nanoseconds since the epoch as decimal text, read at microsecond
  // resolution (so it ends in three zeros).
  static std::string epochText(std::chrono::system_clock::time_point when);

  LinkType linkType = LinkType::kelvo;
  std::string linkID;
  std::string initialFoundEpoch;
  LinkConnectionType linkConnectionType = LinkConnectionType::none;
  std::string portName;
  bool isPairingDone = false;
  bool isValid = true;
  Configuration::Device::portInfo portInfo;
  bool isDeviceFirmwareUpdateRequired = false;
  bool isRadioFirmwareUpdateRequired = false;
  bool isDeviceFirmwareUpdateAvailable = false;
  bool isRadioFirmwareUpdateAvailable = false;
  bool isFirmwareCorrupted = false;
  std::string deviceFirmwareChangelog;
  std::string radioFirmwareChangelog;
};
