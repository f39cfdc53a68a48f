#pragma once
// Per-family packet choice of the bundle: which builder of which command set
// serves a request, given the device type of the bundle's first device.
//
//   family  device types
//   head    tarvik, tarvikPro, belmor, quenta, tarvikV2, tarvikProV2
//   slide   sorvane, veskelPro, veskel, sorvaneV3
//   dolly   trundo, rombel, trundoPro
//   jib     gorvel, gorvelV2
//   focus   mireloPro
//   none    every other value
//
// Functions return 0 on success and -1 when the family (or, for
// calibration, the device name) has no packet for the request; argument
// errors of the JSON library are thrown to the caller. Client numbers are
// read with the saturating readers below, so no value (1e40, NaN) reaches an
// undefined float-to-int conversion.

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/device_model.hpp"
#include "protocol/device_status.hpp"
#include "protocol/packet.hpp"

namespace bundle_utility {

enum class DeviceFamily { head, slide, dolly, jib, focus, none };

DeviceFamily deviceFamily(int32_t deviceType);
const char* familyName(DeviceFamily family);

// Seven flags in axis order: headPan, headTilt, slide, focus, zoom, jibPan,
// jibTilt.
using AxisMask = std::array<bool, kAxisCount>;
AxisMask axisMask(const bool (&flags)[kAxisCount]);

struct AxisValue {
  float value = 0.0f;
  bool given = false;
};

// The six axis keys of a request ("feltraPan"/"feltraTilt" drive axes 5, 6).
struct BundleAxisValuePairs {
  AxisValue slide;
  AxisValue focus;
  AxisValue headPan;
  AxisValue headTilt;
  AxisValue feltraPan;
  AxisValue feltraTilt;
};

// Numeric arguments of a request. A float argument is read as a double and
// saturated into the float range (NaN stays NaN); an integer argument given
// as a fraction is truncated with the saturating wire conversion. Missing
// keys and non-numbers throw the JSON library's errors.
float floatArgument(const nlohmann::json& request, const char* key);
int32_t intArgument(const nlohmann::json& request, const char* key);
float toFloat(const nlohmann::json& value);
// A double saturated into the float range (NaN stays NaN).
float saturatedFloat(double value);
int32_t toInt(const nlohmann::json& value);

// Fills the pairs from the request's axis keys; other keys are ignored and
// flags are never cleared.
void parameterToAxisValuePairs(const nlohmann::json& request, BundleAxisValuePairs& pairs);

// Joystick packets, appended in sending order. Returns 0, -1 (no packet for
// the family), -2 (an axis given that the bundle does not support, or focus)
// or -3 (one half of a pan/tilt pair given). The values are clamped into
// [-1, 1] in place.
using PacketList = std::vector<proto::DevicePacket>;
int32_t joystick_move(PacketList& packets, const AxisMask& supported, BundleAxisValuePairs& pairs,
                      int32_t deviceType);

// Stores the current pose in a slot, with the next id of the pose counter.
int32_t keypose_store(proto::DevicePacket& packet, uint8_t slot, int32_t deviceType);
// Stores given axis values in a slot, with the next id of the numeric counter.
int32_t keypose_storeNumeric(proto::DevicePacket& packet, uint8_t slot, const BundleAxisValuePairs& pairs,
                             int32_t deviceType);
// Keypose move (loop 0, first index -1) or loop (loop 1).
int32_t keypose_move(proto::DevicePacket& packet, int32_t firstIndex, int32_t aimIndex, float speed, float duration,
                     float acceleration, uint8_t loop, int32_t deviceType);
// Sets reply["data"] from a numeric keypose reply (from its type byte).
// Returns -1 without "data" for the family none or a reply too short.
int32_t keypose_parseNumeric(const uint8_t* replyBytes, size_t length, nlohmann::json& reply, int32_t deviceType,
                             const AxisMask& supported);
// Fills `out` from a numeric-limits reply (from its type byte).
int32_t numeric_parseLimit(const uint8_t* replyBytes, size_t length, nlohmann::json& out);
// Calibration packet chosen by the request's "device" name and the family;
// 0 with an empty packet when nothing needs sending.
int32_t device_calibrate(proto::DevicePacket& packet, const nlohmann::json& request, int32_t deviceType);
// 0 when the request carries "triggerDuration_ms", -1 otherwise.
int32_t shutterTrigger_checkParameter(const nlohmann::json& request);

// Focus positions travel in encoder steps: value x 1.6146.
inline constexpr double kFocusEncoderPerUnit = 1.6146;

// Response type of each family's numeric keypose reply; 0 for none.
uint8_t numericReplyType(DeviceFamily family);

// The process-wide unique-id counters (last id handed out).
uint32_t lastPoseId();
uint32_t lastNumericId();

}  // namespace bundle_utility
