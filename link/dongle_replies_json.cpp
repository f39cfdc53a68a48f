#include "link/dongle_replies_json.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

const NameTable<BvtSetup_Api>& setupNames() {
  static const NameTable<BvtSetup_Api> table = {
      {BvtSetup_Api_none, "none"},
      {BvtSetup_Api_panOnly, "panOnly"},
      {BvtSetup_Api_tiltOnly, "tiltOnly"},
      {BvtSetup_Api_panTilt, "panTilt"},
      {BvtSetup_Api_slideOnly, "slideOnly"},
      {BvtSetup_Api_dollyOnly, "dollyOnly"},
      {BvtSetup_Api_panAndSlide, "panAndSlide"},
      {BvtSetup_Api_tiltAndSlide, "tiltAndSlide"},
      {BvtSetup_Api_panAndDolly, "panAndDolly"},
      {BvtSetup_Api_tiltAndDolly, "tiltAndDolly"},
      {BvtSetup_Api_panTiltAndSlide, "panTiltAndSlide"},
      {BvtSetup_Api_panTiltAndDolly, "panTiltAndDolly"},
      {BvtSetup_Api_groupMember, "groupMember"},
      {BvtSetup_Api_panAndJib, "panAndJib"},
      {BvtSetup_Api_tiltAndJib, "tiltAndJib"},
      {BvtSetup_Api_panTiltAndJib, "panTiltAndJib"},
      {BvtSetup_Api_jibOnly, "jibOnly"},
      {BvtSetup_Api_panAndFeltra, "panAndFeltra"},
      {BvtSetup_Api_tiltAndFeltra, "tiltAndFeltra"},
      {BvtSetup_Api_panTiltAndFeltra, "panTiltAndFeltra"},
      {BvtSetup_Api_feltraOnly, "feltraOnly"},
      {BvtSetup_Api_followFocusOnly, "followFocusOnly"},
      {BvtSetup_Api_possibleCanbusMaster, "possibleCanbusMaster"},
      {BvtSetup_Api_bootingUp, "bootingUp"},
      {BvtSetup_Api_firmwareError, "firmwareError"},
      {BvtSetup_Api_ignore, "ignore"},
  };
  return table;
}

const NameTable<BelvantorRadioPairState>& radioPairStateNames() {
  static const NameTable<BelvantorRadioPairState> table = {
      {BelvantorRadioPairState_idle, "idle"},
      {BelvantorRadioPairState_connecting, "connecting"},
      {BelvantorRadioPairState_connectionOk, "connectionOk"},
      {BelvantorRadioPairState_problem, "problem"},
  };
  return table;
}

const NameTable<BelvantorRadioPairError>& radioPairErrorNames() {
  static const NameTable<BelvantorRadioPairError> table = {
      {BelvantorRadioPairError_none, "none"},
      {BelvantorRadioPairError_wifiChannelMismatch, "wifiChannelMismatch"},
      {BelvantorRadioPairError_impossibleScenario, "impossibleScenario"},
      {BelvantorRadioPairError_radioFirmwareUpdateRequired, "radioFirmwareUpdateRequired"},
      {BelvantorRadioPairError_deviceFirmwareUpdateRequired, "deviceFirmwareUpdateRequired"},
      {BelvantorRadioPairError_unknown, "unknown"},
      {BelvantorRadioPairError_deviceSearchProblem, "deviceSearchProblem"},
      {BelvantorRadioPairError_alreadyGroupMember, "alreadyGroupMember"},
      {BelvantorRadioPairError_connectionProblem, "connectionProblem"},
  };
  return table;
}

const NameTable<BelvantorCanbusPairState>& canbusPairStateNames() {
  static const NameTable<BelvantorCanbusPairState> table = {
      {BelvantorCanbusPairState_idle, "idle"},
      {BelvantorCanbusPairState_pingReceived, "pingReceived"},
      {BelvantorCanbusPairState_connecting, "connecting"},
      {BelvantorCanbusPairState_connectionOk, "connectionOk"},
  };
  return table;
}

const NameTable<BelvantorCanbusPairError>& canbusPairErrorNames() {
  static const NameTable<BelvantorCanbusPairError> table = {
      {BelvantorCanbusPairError_none, "none"},
      {BelvantorCanbusPairError_impossibleScenario, "impossibleScenario"},
      {BelvantorCanbusPairError_deviceFirmwareUpdateRequired, "deviceFirmwareUpdateRequired"},
      {BelvantorCanbusPairError_unknown, "unknown"},
      {BelvantorCanbusPairError_cantAppendDevice, "cantAppendDevice"},
  };
  return table;
}

const NameTable<Firmware::RadioUpdateStatus>& radioUpdateStatusNames() {
  static const NameTable<Firmware::RadioUpdateStatus> table = {
      {Firmware::RadioUpdateStatus::none, "none"},
      {Firmware::RadioUpdateStatus::running, "running"},
      {Firmware::RadioUpdateStatus::error, "error"},
      {Firmware::RadioUpdateStatus::finished, "finished"},
  };
  return table;
}

void to_json(nlohmann::json& j, const BvtSetup_Api& v) { writeEnumName(j, v, setupNames()); }
void to_json(nlohmann::json& j, const BelvantorRadioPairState& v) { writeEnumName(j, v, radioPairStateNames()); }
void to_json(nlohmann::json& j, const BelvantorRadioPairError& v) { writeEnumName(j, v, radioPairErrorNames()); }
void to_json(nlohmann::json& j, const BelvantorCanbusPairState& v) { writeEnumName(j, v, canbusPairStateNames()); }
void to_json(nlohmann::json& j, const BelvantorCanbusPairError& v) { writeEnumName(j, v, canbusPairErrorNames()); }
namespace Firmware {
void to_json(nlohmann::json& j, const RadioUpdateStatus& v) { writeEnumName(j, v, radioUpdateStatusNames()); }
}  // namespace Firmware

std::string macText(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

nlohmann::json radioScanResultToJson(const LibBelvantorRadioBleScanResult& r) {
  nlohmann::json data = nlohmann::json::array();
  const int32_t listed = std::clamp(r.count, 0, kRadioScanAnnotations);
  for (int32_t i = 0; i < listed; ++i) {
    nlohmann::json entry = nlohmann::json::object();
    entry["mac"] = macText(r.mac[i]);
    entry["rssi"] = static_cast<double>(r.rssi[i]);
    entry["type"] = r.type[i];
    entry["setup"] = r.decoded[i].setup;
    entry["groupId"] = static_cast<unsigned>(r.decoded[i].groupId);
    if (r.type[i] == BvtDevice_Api_belmor) entry["isTilted"] = static_cast<unsigned>(r.decoded[i].isTilted);
    if (r.decoded[i].linkPairingActive != 0) entry["linkPairigingActive"] = true;
    entry["isRadioFirmwareUpdateAvailable"] = r.isRadioFirmwareUpdateAvailable[i];
    if (r.isRadioFirmwareUpdateAvailable[i]) entry["radioChangelog"] = r.radioChangelog[i];
    entry["isDeviceFirmwareUpdateAvailable"] = r.isDeviceFirmwareUpdateAvailable[i];
    if (r.isDeviceFirmwareUpdateAvailable[i]) entry["deviceChangelog"] = r.deviceChangelog[i];
    data.push_back(std::move(entry));
  }
  return nlohmann::json{{"data", std::move(data)}};
}

nlohmann::json canbusScanResultToJson(const LibBelvantorCanbusScanResult& r) {
  nlohmann::json data = nlohmann::json::array();
  const int32_t listed = std::clamp(r.count, 0, kCanbusScanCapacity);
  for (int32_t i = 0; i < listed; ++i) {
    nlohmann::json entry = nlohmann::json::object();
    entry["type"] = r.type[i];
    entry["isDeviceFirmwareUpdateAvailable"] = r.isDeviceFirmwareUpdateAvailable[i];
    if (r.isDeviceFirmwareUpdateAvailable[i]) entry["changelog"] = r.changelog[i];
    data.push_back(std::move(entry));
  }
  return nlohmann::json{{"data", std::move(data)}};
}

nlohmann::json radioStatusToJson(const LibBelvantorRadioStatus& s) {
  return nlohmann::json{{"wirelessPairState", s.wirelessPairState}, {"lastPairError", s.lastPairError}};
}

nlohmann::json corvanStatusToJson(const LibBelvantorCorvanStatus& s) {
  return nlohmann::json{{"canbusPairState", s.canbusPairState}, {"lastPairError", s.lastPairError}};
}

namespace {

// Number to an unsigned 8-bit count: low eight bits, fraction dropped,
// booleans 0 or 1; anything else is the library's type error.
uint8_t countFromJson(const nlohmann::json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<uint8_t>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<uint8_t>(static_cast<uint64_t>(j.get<int64_t>()));
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!(d > -1e18 && d < 1e18)) return 0;  // NaN or far out of range
    return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
  }
  return static_cast<uint8_t>(j.get<uint64_t>());  // throws type_error
}

uint8_t hexGroup(const std::string& piece) {
  if (piece.empty()) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(piece.c_str(), &end, 16);
  if (end == piece.c_str()) return 0;
  return static_cast<uint8_t>(static_cast<uint16_t>(v));
}

}  // namespace

void pairDevicesArgFromJson(const nlohmann::json& j, LibBelvantorPairDevicesArg& arg) {
  arg.deviceCount = countFromJson(j.at("deviceCount"));
  readEnumName(j.at("forcedMasterDevice"), arg.forcedMasterDevice, deviceModelNames());
  const auto& list = j.at("macList");
  if (!list.is_array()) throw nlohmann::json::type_error::create(302, "macList must be an array", &list);
  if (arg.deviceCount > kPairDevicesMax) {
    throw nlohmann::json::out_of_range::create(401, "deviceCount above " + std::to_string(kPairDevicesMax),
                                               &j);
  }
  for (int i = 0; i < arg.deviceCount; ++i) {
    const std::string text = list.at(static_cast<size_t>(i)).get<std::string>();
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      const size_t colon = text.find(':', start);
      pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (pieces.size() < static_cast<size_t>(kMacSize)) {
      throw nlohmann::json::out_of_range::create(401, "mac \"" + text + "\" has fewer than six groups", &j);
    }
    for (int k = 0; k < kMacSize; ++k) arg.macList[i][k] = hexGroup(pieces[static_cast<size_t>(k)]);
  }
}
