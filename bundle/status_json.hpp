#pragma once
// The bundle's device status in JSON, as its status endpoint answers it:
// axis readings, keypose motion state, the device list, the slide unit's park
// and incline modes, the three axis masks naming the device that provides
// each axis, and the device and wall-clock timestamps.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "protocol/device_status.hpp"

void to_json(nlohmann::json& j, const BelvantorApiDeviceState& v);
void to_json(nlohmann::json& j, const BelvantorApiSorvaneParkMode& v);
void to_json(nlohmann::json& j, const BelvantorApiSorvaneInclineMode& v);

namespace status_json {

using Clock = std::chrono::system_clock;

// The status object; "timestampEpoch" is `now` in whole milliseconds since
// the Unix epoch.
nlohmann::json toJson(const LibBelvantorApiStatus& status, Clock::time_point now = Clock::now());

// Appends one {"axis", "device"} object per set flag of `mask` (axis order):
// "device" names the first entry that provides the axis, "???" when entries
// exist and none does; without entries the object holds "axis" only.
void convertAxisMaskToJson(const bool (&mask)[kAxisCount], nlohmann::json& array,
                           const BelvantorApiDeviceInfo* entries, int32_t count);

// Whether a device model can drive an axis.
bool providesAxis(int32_t deviceType, int32_t axis);

}  // namespace status_json
