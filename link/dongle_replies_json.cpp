/*
 * Turns the dongle library's scan and status records into JSON and reads the pairing argument from
 * client JSON. Each enum is written by name through a table built on first use; the scan lists
 * stop at the record's capacity whatever count the record gives. MAC addresses go both ways:
 * macText prints six upper-case hex groups, and macFromText reads them back, writing its output
 * only when the whole text is valid.
 */
#include "link/dongle_replies_json.hpp"

#include <algorithm>
#include <cstdio>

const NameTable<BvtSetup_Api>& setupNames() {
  // A function-local static is built once, on the first call, with initialisation that C++11 makes
  // thread-safe; the returned reference stays valid for the rest of the program.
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

// These overloads let nlohmann::json write each enum by name wherever a field of that type is
// assigned, as the status functions below do.
void to_json(nlohmann::json& j, const BvtSetup_Api& v) { writeEnumName(j, v, setupNames()); }
void to_json(nlohmann::json& j, const BelvantorRadioPairState& v) { writeEnumName(j, v, radioPairStateNames()); }
void to_json(nlohmann::json& j, const BelvantorRadioPairError& v) { writeEnumName(j, v, radioPairErrorNames()); }
void to_json(nlohmann::json& j, const BelvantorCanbusPairState& v) { writeEnumName(j, v, canbusPairStateNames()); }
void to_json(nlohmann::json& j, const BelvantorCanbusPairError& v) { writeEnumName(j, v, canbusPairErrorNames()); }
namespace Firmware {
// Declared inside Firmware so that argument-dependent lookup finds it for
// Firmware::RadioUpdateStatus.
void to_json(nlohmann::json& j, const RadioUpdateStatus& v) { writeEnumName(j, v, radioUpdateStatusNames()); }
}  // namespace Firmware

std::string macText(const uint8_t* mac) {
  // 18 bytes: six two-digit groups, five colons and the terminator (12 + 5 + 1).
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

nlohmann::json radioScanResultToJson(const LibBelvantorRadioBleScanResult& r) {
  nlohmann::json data = nlohmann::json::array();
  // A negative count gives an empty list, and a larger one stops at kRadioScanAnnotations entries.
  const int32_t listed = std::clamp(r.count, 0, kRadioScanAnnotations);
  for (int32_t i = 0; i < listed; ++i) {
    nlohmann::json entry = nlohmann::json::object();
    entry["mac"] = macText(r.mac[i]);
    entry["rssi"] = static_cast<double>(r.rssi[i]);
    entry["type"] = r.type[i];
    // Written by name through the BvtSetup_Api overload above.
    entry["setup"] = r.decoded[i].setup;
    entry["groupId"] = static_cast<unsigned>(r.decoded[i].groupId);
    // isTilted is listed only for belmor devices.
    if (r.type[i] == BvtDevice_Api_belmor) entry["isTilted"] = static_cast<unsigned>(r.decoded[i].isTilted);
    if (r.decoded[i].linkPairingActive != 0) entry["linkPairigingActive"] = true;
    entry["isRadioFirmwareUpdateAvailable"] = r.isRadioFirmwareUpdateAvailable[i];
    // Each changelog is written only when its update flag is set, so an up-to-date device carries
    // no changelog key.
    if (r.isRadioFirmwareUpdateAvailable[i]) entry["radioChangelog"] = r.radioChangelog[i];
    entry["isDeviceFirmwareUpdateAvailable"] = r.isDeviceFirmwareUpdateAvailable[i];
    if (r.isDeviceFirmwareUpdateAvailable[i]) entry["deviceChangelog"] = r.deviceChangelog[i];
    data.push_back(std::move(entry));
  }
  return nlohmann::json{{"data", std::move(data)}};
}

nlohmann::json canbusScanResultToJson(const LibBelvantorCanbusScanResult& r) {
  nlohmann::json data = nlohmann::json::array();
  // The same clamp as for radio scans, bounded by kCanbusScanCapacity.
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
  // Both fields go through the to_json overloads above, so the state and the error appear as
  // names.
  return nlohmann::json{{"wirelessPairState", s.wirelessPairState}, {"lastPairError", s.lastPairError}};
}

nlohmann::json corvanStatusToJson(const LibBelvantorCorvanStatus& s) {
  return nlohmann::json{{"canbusPairState", s.canbusPairState}, {"lastPairError", s.lastPairError}};
}

namespace {

int hexDigit(char c) {
  // Any character that is not a hexadecimal digit gives -1, which macFromText takes as failure.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool macFromText(const std::string& text, uint8_t* bytes) {
  // Two digits and one separator per byte, less the separator after the last group: six bytes give
  // 3 * 6 - 1 = 17.
  constexpr size_t kLength = 3 * kMacSize - 1;  // "0A:1B:2C:3D:4E:5F"
  if (text.size() != kLength) return false;
  // Bytes are decoded into a local buffer first, so `bytes` is written only after the whole text
  // has passed.
  uint8_t read[kMacSize];
  for (size_t i = 0; i < static_cast<size_t>(kMacSize); ++i) {
    const size_t at = i * 3;
    const int hi = hexDigit(text[at]);
    const int lo = hexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    // The bound skips the separator test after the last group; each other separator may be ':' or
    // '-' on its own, so "0a-1B:2c-3D:4e:5F" is read.
    if (at + 2 < kLength && text[at + 2] != ':' && text[at + 2] != '-') return false;
    // "4E" gives 4 * 16 + 14 = 78.
    read[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::copy(read, read + kMacSize, bytes);
  return true;
}

void pairDevicesArgFromJson(const nlohmann::json& j, LibBelvantorPairDevicesArg& arg) {
  const double count = client_arguments::read(LinkHandler::argumentTable(), j, "wirelessPairingCreateBundle",
                                              "deviceCount");
  // The cast comes after read has checked the value as a whole number within its range.
  arg.deviceCount = static_cast<uint8_t>(count);
  readEnumName(j.at("forcedMasterDevice"), arg.forcedMasterDevice, deviceModelNames());
  const auto& list = j.at("macList");
  // A macList that is not an array is refused before it is indexed.
  if (!list.is_array()) throw nlohmann::json::type_error::create(302, "macList must be an array", &list);
  // The row's range keeps the count within the record's slots.
  for (int i = 0; i < arg.deviceCount; ++i) {
    // list.at throws out_of_range when the list has fewer elements than deviceCount, and get
    // throws type_error for an element that is not a string; elements past the count are not read.
    const std::string text = list.at(static_cast<size_t>(i)).get<std::string>();
    if (!macFromText(text, arg.macList[i])) {
      throw nlohmann::json::out_of_range::create(406, "\"" + text + "\" is not a MAC address", &j);
    }
  }
}
