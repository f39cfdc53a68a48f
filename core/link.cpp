/*
 * Moves, serializes and timestamps Link records. to_json writes the full form that from_json reads
 * back. to_json_to_user writes the shared keys plus any non-empty changelogs, but neither portInfo
 * nor isFirmwareCorrupted. from_json therefore rejects the user form, since it requires those
 * keys.
 */
#include "core/link.hpp"

Link& Link::operator=(Link&& other) noexcept {
  // Without this guard a self-move would reach the clear() calls below and empty this object's own
  // texts.
  if (this == &other) return *this;
  linkType = other.linkType;
  linkID = std::move(other.linkID);
  initialFoundEpoch = std::move(other.initialFoundEpoch);
  linkConnectionType = other.linkConnectionType;
  portName = std::move(other.portName);
  isPairingDone = other.isPairingDone;
  isValid = other.isValid;
  portInfo = other.portInfo;
  isDeviceFirmwareUpdateRequired = other.isDeviceFirmwareUpdateRequired;
  isRadioFirmwareUpdateRequired = other.isRadioFirmwareUpdateRequired;
  isDeviceFirmwareUpdateAvailable = other.isDeviceFirmwareUpdateAvailable;
  isRadioFirmwareUpdateAvailable = other.isRadioFirmwareUpdateAvailable;
  isFirmwareCorrupted = other.isFirmwareCorrupted;
  deviceFirmwareChangelog = std::move(other.deviceFirmwareChangelog);
  radioFirmwareChangelog = std::move(other.radioFirmwareChangelog);
  // A moved-from string is only "valid but unspecified": make it empty.
  other.linkID.clear();
  other.initialFoundEpoch.clear();
  other.portName.clear();
  other.deviceFirmwareChangelog.clear();
  other.radioFirmwareChangelog.clear();
  return *this;
}

namespace {

// The eleven keys the full and the user form share.
void writeCommon(nlohmann::json& j, const Link& link) {
  // A non-null `j` that is not an object makes the subscripts below throw.
  if (j.is_null()) j = nlohmann::json::object();
  // Enums are written by name through the enum_names tables.
  j["linkType"] = link.linkType;
  j["linkID"] = link.linkID;
  j["initialFoundEpoch"] = link.initialFoundEpoch;
  j["linkConnectionType"] = link.linkConnectionType;
  j["portName"] = link.portName;
  j["isPairingDone"] = link.isPairingDone;
  j["isValid"] = link.isValid;
  j["isDeviceFirmwareUpdateRequired"] = link.isDeviceFirmwareUpdateRequired;
  j["isRadioFirmwareUpdateRequired"] = link.isRadioFirmwareUpdateRequired;
  j["isDeviceFirmwareUpdateAvailable"] = link.isDeviceFirmwareUpdateAvailable;
  j["isRadioFirmwareUpdateAvailable"] = link.isRadioFirmwareUpdateAvailable;
}

}  // namespace

void Link::to_json(nlohmann::json& j, const Link& link) {
  writeCommon(j, link);
  j["isFirmwareCorrupted"] = link.isFirmwareCorrupted;
  nlohmann::json port;
  Configuration::Device::portInfo::to_json(port, link.portInfo);
  j["portInfo"] = port;
}

void Link::to_json_to_user(nlohmann::json& j, const Link& link) {
  writeCommon(j, link);
  // An empty changelog leaves its key out rather than writing "".
  if (!link.deviceFirmwareChangelog.empty()) j["deviceFirmwareChangelog"] = link.deviceFirmwareChangelog;
  if (!link.radioFirmwareChangelog.empty()) j["radioFirmwareChangelog"] = link.radioFirmwareChangelog;
}

void Link::from_json(nlohmann::json j, Link& link) {
  // A missing key or a wrong JSON type throws, leaving the fields read before it already changed.
  // An unknown enum name does not throw: it reads as its table's first entry.
  link.linkType = j.at("linkType").get<LinkType>();
  link.linkID = j.at("linkID").get<std::string>();
  link.initialFoundEpoch = j.at("initialFoundEpoch").get<std::string>();
  link.linkConnectionType = j.at("linkConnectionType").get<LinkConnectionType>();
  link.portName = j.at("portName").get<std::string>();
  link.isPairingDone = j.at("isPairingDone").get<bool>();
  link.isValid = j.at("isValid").get<bool>();
  link.portInfo = j.at("portInfo").get<Configuration::Device::portInfo>();
  link.isDeviceFirmwareUpdateRequired = j.at("isDeviceFirmwareUpdateRequired").get<bool>();
  link.isRadioFirmwareUpdateRequired = j.at("isRadioFirmwareUpdateRequired").get<bool>();
  link.isDeviceFirmwareUpdateAvailable = j.at("isDeviceFirmwareUpdateAvailable").get<bool>();
  link.isRadioFirmwareUpdateAvailable = j.at("isRadioFirmwareUpdateAvailable").get<bool>();
  link.isFirmwareCorrupted = j.at("isFirmwareCorrupted").get<bool>();
}

std::string Link::epochText(std::chrono::system_clock::time_point when) {
  // duration_cast truncates toward zero. For example, 1.5 s after the epoch gives 1500000
  // microseconds and the text "1500000000". A time before the epoch gives a negative number.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  return std::to_string(static_cast<long long>(micros) * 1000);
}
