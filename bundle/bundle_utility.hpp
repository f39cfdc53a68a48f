#pragma once
// Per-family packet choice of the bundle: which builder of which command set
// serves a request, given the device type of the bundle's first device.
// Two tables answer every question about a device: one properties row per
// device model (its family, the axes it drives, the lowest firmware for a
// feature) and one operations row per family (the builders and parsers each
// command uses). A model missing from the first table is of the family none,
// whose operations row is empty: every command answers "invalid setup".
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

// The axis keys of a request, in the pairs' order.
inline constexpr const char* kAxisKeys[] = {"slide", "focus", "headPan", "headTilt", "feltraPan", "feltraTilt"};

// An axis value of a request: read as a double and saturated into the float
// range (NaN stays NaN); anything but a number (a boolean included) throws
// the JSON library's type_error. Commands check their arguments by the
// argument table (bundle_arguments) first, which refuses what this would
// saturate.
float toFloat(const nlohmann::json& value);
// A double saturated into the float range (NaN stays NaN).
float saturatedFloat(double value);

// Fills the pairs from the request's axis keys (each a number); other keys
// are ignored and flags are never cleared.
void parameterToAxisValuePairs(const nlohmann::json& request, BundleAxisValuePairs& pairs);

// Joystick packets, appended in sending order. Returns 0, -1 (no packet for
// the family), -2 (an axis given that the bundle does not support, or focus)
// or -3 (one half of a pan/tilt pair given). The values are clamped into
// [-1, 1] in place.
using PacketList = std::vector<proto::DevicePacket>;
int32_t joystick_move(PacketList& packets, const AxisMask& supported, BundleAxisValuePairs& pairs,
                      int32_t deviceType);

// One row per device model.
struct DeviceModel {
  BvtDevice_Api type;
  DeviceFamily family;
  AxisMask axes;                    // the axes the model drives
  bool focusThroughHead;            // a head that drives a lens motor itself
  bool slideUnit;                   // calibrates itself and confirms incline warnings
  int32_t realTimeFirmwareMinimum;  // lowest firmware that understands the real-time move
};
// The model's row; a model missing from the table gets an empty row of the
// family none.
const DeviceModel& deviceModel(int32_t deviceType);

// One row per device family: the builders and parsers of its command set,
// each row made by a function that sets its members by name. An empty
// (null) member means the family has no packet for the request. The
// builders write into the packet; their model argument is the bundle's
// first device, for the features only some models of a family have.
struct FamilyOperations {
  DeviceFamily family = DeviceFamily::none;
  const char* name = "none";
  int32_t (*joystick)(PacketList& packets, const BundleAxisValuePairs& pairs) = nullptr;
  int32_t (*keyposeStore)(proto::DevicePacket& packet, uint8_t slot, uint32_t id) = nullptr;
  int32_t (*keyposeDelete)(proto::DevicePacket& packet, uint8_t slot) = nullptr;
  int32_t (*keyposeStoreNumeric)(proto::DevicePacket& packet, uint8_t slot, uint32_t id,
                                 const BundleAxisValuePairs& pairs) = nullptr;
  int32_t (*keyposeMove)(proto::DevicePacket& packet, int32_t firstIndex, int32_t aimIndex, float speed,
                         float duration, float acceleration, uint8_t loop) = nullptr;
  int32_t (*numericRead)(proto::DevicePacket& packet, uint8_t slot) = nullptr;
  uint8_t numericReplyType = 0;  // response type of numericRead's reply; 0 for none
  // Fills data (without "index") and the slot from a numeric keypose reply.
  int32_t (*numericParse)(const uint8_t* reply, size_t length, const AxisMask& supported, int32_t* slot,
                          nlohmann::json& data) = nullptr;
  int32_t (*motionAbort)(proto::DevicePacket& packet) = nullptr;
  int32_t (*focusMove)(const DeviceModel& model, proto::DevicePacket& packet, float deltaEncoder) = nullptr;
  int32_t (*inclineWarningConfirm)(const DeviceModel& model, proto::DevicePacket& packet) = nullptr;
  int32_t (*triggerDurationSet)(proto::DevicePacket& packet, int32_t ms) = nullptr;
  int32_t (*triggerTest)(proto::DevicePacket& packet, int32_t ms) = nullptr;
  // Calibration of a device of the bundle, by what the request's "device"
  // names: a head, a slide unit (mode from where it stands), a lens, a jib.
  int32_t (*calibrateHead)(proto::DevicePacket& packet) = nullptr;
  int32_t (*calibrateSlideUnit)(const DeviceModel& model, proto::DevicePacket& packet, uint8_t mode) = nullptr;
  int32_t (*calibrateLens)(const DeviceModel& model, proto::DevicePacket& packet) = nullptr;
  int32_t (*calibrateJib)(proto::DevicePacket& packet, int32_t jibLength, int32_t rodLength) = nullptr;
};
const FamilyOperations& familyOperations(DeviceFamily family);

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
// 0 with an empty packet when nothing needs sending. The jib's lengths are
// read by their rows of the argument table.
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
