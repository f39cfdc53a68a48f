/*
 * Turns a device-status record into the JSON object sent to clients. Enum values become names
 * through the name tables, each axis mask becomes a list of {device, axis} objects, and each
 * device entry gets a rounded battery fraction and, in a split head, a tilt flag. The readings and
 * the slide-unit fields appear only when their axes or device types are present. Every entry loop
 * uses the device count capped at kDeviceInfoEntries.
 */
#include "bundle/status_json.hpp"

#include <algorithm>
#include <cmath>

#include "bundle/bundle_utility.hpp"
#include "core/enum_names.hpp"

namespace {

// Function-local statics: each table is built once, on first use, and C++ makes that first
// initialisation thread-safe.
const NameTable<BelvantorApiDeviceState>& deviceStateNames() {
  static const NameTable<BelvantorApiDeviceState> table = {
      {BelvantorApiDeviceState_idle, "idle"},
      {BelvantorApiDeviceState_keyposeMove, "keyposeMove"},
      {BelvantorApiDeviceState_realTimeMove, "realTimeMove"},
      {BelvantorApiDeviceState_focusCalibration, "focusCalibration"},
      {BelvantorApiDeviceState_sliderCalibration, "sliderCalibration"},
      {BelvantorApiDeviceState_joystickMove, "joystickMove"},
      {BelvantorApiDeviceState_unsupportedActivity, "unsupportedActivity"},
  };
  return table;
}

const NameTable<BelvantorApiSorvaneParkMode>& parkModeNames() {
  static const NameTable<BelvantorApiSorvaneParkMode> table = {
      {BelvantorApiSorvaneParkMode_idle, "idle"},
      {BelvantorApiSorvaneParkMode_positioning, "positioning"},
      {BelvantorApiSorvaneParkMode_parked, "parked"},
  };
  return table;
}

const NameTable<BelvantorApiSorvaneInclineMode>& inclineModeNames() {
  static const NameTable<BelvantorApiSorvaneInclineMode> table = {
      {BelvantorApiSorvaneInclineMode_invalid, "invalid"},
      {BelvantorApiSorvaneInclineMode_flat, "flat"},
      {BelvantorApiSorvaneInclineMode_safe, "safe"},
      {BelvantorApiSorvaneInclineMode_danger, "danger"},
  };
  return table;
}

// Indexed by axis number, in the same order as the axis masks of the status record.
const char* const kAxisNames[kAxisCount] = {"headPan", "headTilt", "slide", "focus", "zoom", "jibPan", "jibTilt"};

// The device sends its battery in whole percent; the record holds it as a
// float fraction. Written as the hundredths the device sent (0.87), not as
// the float widened (0.8700000047683716).
double batteryFraction(float level) { return std::round(static_cast<double>(level) * 100.0) / 100.0; }

}  // namespace

// With these overloads nlohmann can assign the enums directly, as toJson does with j["state"] =
// status.state.
void to_json(nlohmann::json& j, const BelvantorApiDeviceState& v) { writeEnumName(j, v, deviceStateNames()); }
void to_json(nlohmann::json& j, const BelvantorApiSorvaneParkMode& v) { writeEnumName(j, v, parkModeNames()); }
void to_json(nlohmann::json& j, const BelvantorApiSorvaneInclineMode& v) { writeEnumName(j, v, inclineModeNames()); }

namespace status_json {

// An axis outside 0..kAxisCount-1 answers false instead of indexing out of range; the answer comes
// from the model table, so a type missing from it gets the empty row.
bool providesAxis(int32_t type, int32_t axis) {
  if (axis < 0 || axis >= kAxisCount) return false;
  return bundle_utility::deviceModel(type).axes[static_cast<size_t>(axis)];
}

void convertAxisMaskToJson(const bool (&mask)[kAxisCount], nlohmann::json& array,
                           const BelvantorApiDeviceInfo* entries, int32_t count) {
  // For each set axis, the first entry whose model provides that axis names the device.
  for (int32_t axis = 0; axis < kAxisCount; ++axis) {
    if (!mask[axis]) continue;
    nlohmann::json object = nlohmann::json::object();
    for (int32_t i = 0; i < count; ++i) {
      if (providesAxis(entries[i].type, axis)) {
        object["device"] = entries[i].type;
        break;
      }
      object["device"] = "???";
    }
    object["axis"] = kAxisNames[axis];
    array.push_back(std::move(object));
  }
}

nlohmann::json toJson(const LibBelvantorApiStatus& status, Clock::time_point now) {
  using nlohmann::json;
  // Capping stops a large deviceInfoCount from reading past the array; a negative count leaves
  // every entry loop empty.
  const int32_t count = std::min<int32_t>(status.deviceInfoCount, kDeviceInfoEntries);
  const bool* supported = status.supportedAxes;
  json j = json::object();

  // Zoom has no reading, so a bundle that drives zoom alone keeps "readings" null.
  json readings;  // null unless some reading axis is supported
  if (supported[BvtAxis_slide]) readings["slide"] = status.slide;
  if (supported[BvtAxis_headPan]) readings["headPan"] = status.headPan;
  if (supported[BvtAxis_headTilt]) readings["headTilt"] = status.headTilt;
  if (supported[BvtAxis_jibPan]) readings["jibPan"] = status.jibPan;
  if (supported[BvtAxis_jibTilt]) readings["jibTilt"] = status.jibTilt;
  if (supported[BvtAxis_focus]) readings["focus"] = status.focus;
  j["readings"] = std::move(readings);

  j["plannedMotionDuration"] = status.plannedMotionDuration;
  j["plannedMotionProgress"] = status.plannedMotionProgress;
  j["keyposeMotionAimIndex"] = static_cast<int32_t>(status.keyposeMotionAimIndex);
  j["keyposeMotionStartIndex"] = static_cast<int32_t>(status.keyposeMotionStartIndex);
  j["keyposeLoopActive"] = status.keyposeLoopActive != 0;

  json slots = json::array();
  // Any slot count other than 6 or 3 is written as ["?"] instead of reading the filled flags.
  if (status.keyposeSlotCount == 6 || status.keyposeSlotCount == 3) {
    for (int i = 0; i < status.keyposeSlotCount; ++i) slots.push_back(status.keyposeSlotsFilled[i]);
  } else {
    slots.push_back("?");
  }
  j["keyposeSlotsFilled"] = std::move(slots);
  j["state"] = status.state;

  // A bundle of single-unit heads: the first belmor is the pan unit, the
  // last later belmor the tilt unit.
  int32_t tiltedEntry = -1;
  // A tilt unit is marked only when the first entry is a belmor and a later one is too. For types
  // [belmor, X, belmor, belmor], tiltedEntry is 3: entry 0 gets isTilted false, entry 3 gets true,
  // and entry 2 gets no key.
  if (count > 0 && status.deviceInfo[0].type == BvtDevice_Api_belmor) {
    for (int32_t i = 1; i < count; ++i) {
      if (status.deviceInfo[i].type == BvtDevice_Api_belmor) tiltedEntry = i;
    }
  }
  json devices = json::array();
  bool slideUnit = false;
  for (int32_t i = 0; i < count; ++i) {
    const BelvantorApiDeviceInfo& entry = status.deviceInfo[i];
    json device = {{"batteryLevel", batteryFraction(entry.batteryLevel)}, {"type", entry.type}};
    if (tiltedEntry > 0 && i == 0) device["isTilted"] = false;
    if (tiltedEntry > 0 && i == tiltedEntry) device["isTilted"] = true;
    devices.push_back(std::move(device));
    // Park and incline fields are written only when one of the capped entries is a sorvane or
    // sorvaneV3.
    if (entry.type == BvtDevice_Api_sorvane || entry.type == BvtDevice_Api_sorvaneV3) slideUnit = true;
  }
  j["deviceInfo"] = std::move(devices);
  if (slideUnit) {
    j["parkMode"] = status.parkMode;
    j["inclineMode"] = status.inclineMode;
    j["inclineModeWarningFlag"] = static_cast<uint32_t>(status.inclineModeWarningFlag);
  }
  j["deviceInfoEverythingReady"] = status.deviceInfoEverythingReady != 0;

  // The members are references, so the three status arrays are read in place rather than copied.
  const struct {
    const char* key;
    const bool (&mask)[kAxisCount];
  } masks[] = {{"supportedAxes", status.supportedAxes},
               {"realTimeSupportedAxes", status.realTimeSupportedAxes},
               {"calibratedAxes", status.calibratedAxes}};
  for (const auto& m : masks) {
    json array = json::array();
    convertAxisMaskToJson(m.mask, array, status.deviceInfo, count);
    j[m.key] = std::move(array);
  }

  j["timestampDevice"] = status.timestampDevice;
  // Milliseconds since the epoch of Clock, truncated: 1500999 µs becomes 1500. The caller passes
  // now in.
  j["timestampEpoch"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() /
                           1000);
  return j;
}

}  // namespace status_json
