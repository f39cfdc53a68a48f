/*
 * Describes each known device type (its family, the axes it drives and two capability flags) and,
 * for each family, a table of packet builders and reply parsers held as function pointers. Each
 * public operation looks up the device's model, then its family's table, and calls the matching
 * entry; a missing entry or an unlisted type gives -1. Request JSON becomes `BundleAxisValuePairs`
 * through `parameterToAxisValuePairs`, and `joystick_move` checks those pairs against an
 * `AxisMask` before building. Numeric replies come back as JSON keyed by axis name and filtered by
 * the mask. Two process-wide counters hand out the ids used when storing keyposes.
 */
#include "bundle/bundle_utility.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "bundle/bundle_arguments.hpp"
#include "core/enum_names.hpp"
#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/sorvane.hpp"

namespace bundle_utility {
namespace {

// Process-wide and shared by every caller; the pre-increment in `keypose_store` makes the first id
// 1, and `lastPoseId` reads it back.
std::atomic<uint32_t> m_poseId{0};
// Same scheme as the pose counter, but advanced only by `keypose_storeNumeric` and read by
// `lastNumericId`.
std::atomic<uint32_t> m_numericId{0};

void append(PacketList& packets, const proto::DevicePacket& packet) { packets.push_back(packet); }

// Joystick values are limited to [-1, 1]: 1.7 becomes 1.0 and -3 becomes -1.0. NaN passes through
// unchanged because neither comparison inside `std::clamp` holds.
float clampUnit(float v) { return std::clamp(v, -1.0f, 1.0f); }

// Slide-unit calibration mode from where the unit stands.
uint8_t slideCalibrationMode(bool onGround, bool onLeftSide) {
  // Four modes come from two flags: off the ground and on the left is 0, off the ground and on the
  // right is 1, on the ground and on the left is 2, on the ground and on the right is 3.
  if (!onGround) return onLeftSide ? 0 : 1;
  return onLeftSide ? 2 : 3;
}

// Axes a model drives, in axis order.
constexpr AxisMask kPanTilt = {true, true, false, false, false, false, false};
constexpr AxisMask kPanOnly = {true, false, false, false, false, false, false};
constexpr AxisMask kSlide = {false, false, true, false, false, false, false};
constexpr AxisMask kSlideAndJib = {false, false, true, false, false, true, true};
constexpr AxisMask kFocusAndZoom = {false, false, false, true, true, false, false};
// Each mask has one flag per axis in the axis enum's order. This empty mask is all false and
// belongs to the unknown model.
constexpr AxisMask kNoAxis = {};

// `deviceModel` searches this table in order. The fourth column is read as `focusThroughHead` by
// the head's focus move and lens calibration. The fifth is read as `slideUnit` by incline-warning
// confirmation and slide-unit calibration. A type that is not listed maps to `kUnknownModel`.
const DeviceModel kModels[] = {
    // type                      family                 axes           focus  slide  real-time
    {BvtDevice_Api_tarvik,       DeviceFamily::head,  kPanTilt,      true,  false, 102},
    {BvtDevice_Api_tarvikPro,    DeviceFamily::head,  kPanTilt,      true,  false, 102},
    {BvtDevice_Api_tarvikV2,     DeviceFamily::head,  kPanTilt,      true,  false, 102},
    {BvtDevice_Api_tarvikProV2,  DeviceFamily::head,  kPanTilt,      true,  false, 102},
    {BvtDevice_Api_belmor,       DeviceFamily::head,  kPanTilt,      false, false, 0},
    {BvtDevice_Api_quenta,       DeviceFamily::head,  kPanOnly,      false, false, 94},
    {BvtDevice_Api_sorvane,      DeviceFamily::slide, kSlide,        false, true,  0},
    {BvtDevice_Api_sorvaneV3,    DeviceFamily::slide, kSlide,        false, true,  19},
    {BvtDevice_Api_veskelPro,    DeviceFamily::slide, kSlide,        false, false, 0},
    {BvtDevice_Api_veskel,       DeviceFamily::slide, kSlide,        false, false, 0},
    {BvtDevice_Api_trundo,       DeviceFamily::dolly, kSlide,        false, false, 0},
    {BvtDevice_Api_rombel,       DeviceFamily::dolly, kSlide,        false, false, 0},
    {BvtDevice_Api_trundoPro,    DeviceFamily::dolly, kSlide,        false, false, 0},
    {BvtDevice_Api_gorvel,       DeviceFamily::jib,   kSlideAndJib,  false, false, 0},
    {BvtDevice_Api_gorvelV2,     DeviceFamily::jib,   kSlideAndJib,  false, false, 0},
    {BvtDevice_Api_mireloPro,    DeviceFamily::focus, kFocusAndZoom, false, false, 18},
};
// Its family is none, so `familyOperations` returns `kNoFamily`, in which every builder is null;
// every operation on such a device then returns -1.
const DeviceModel kUnknownModel = {BvtDevice_Api_none, DeviceFamily::none, kNoAxis, false, false, 0};

using Packet = proto::DevicePacket;
using Pairs = BundleAxisValuePairs;
using Json = nlohmann::json;

// Both jib axes must be driven. `kSlideAndJib` passes, while `kPanTilt` and `kSlide` fail, so only
// those models report or accept feltra values in numeric parsing.
bool feltraSupported(const AxisMask& supported) { return supported[BvtAxis_jibPan] && supported[BvtAxis_jibTilt]; }

// The joystick and the numeric values of a family that drives the slide axis
// alone.
template <int32_t (*Build)(uint8_t*, uint16_t*, float)>
int32_t slideOnlyJoystick(PacketList& packets, const Pairs& pairs) {
  // An absent slide value is sent as 0, so this builds exactly one packet even when the request
  // named no axis. The builder's return value is ignored and the function always returns 0.
  Packet packet;
  Build(packet.data, &packet.len, pairs.slide.given ? pairs.slide.value : 0.0f);
  append(packets, packet);
  return 0;
}

// The axis mask is ignored: a successful parse writes only "slide", and any nonzero return from
// the parser becomes -1.
template <int32_t (*Parse)(const uint8_t*, size_t, int32_t*, float*)>
int32_t slideOnlyNumericParse(const uint8_t* reply, size_t length, const AxisMask&, int32_t* slot, Json& data) {
  float slide = 0;
  if (Parse(reply, length, slot, &slide) != 0) return -1;
  data["slide"] = slide;
  return 0;
}

// Built at compile time; the lambdas capture nothing, so each one converts to a plain function
// pointer in the table.
constexpr FamilyOperations headOperations() {
  FamilyOperations ops{};
  ops.family = DeviceFamily::head;
  ops.name = "head";
  ops.joystick = [](PacketList& packets, const Pairs& pairs) {
    Packet packet;
    // One pan/tilt packet is built if either head axis was given, with the missing one sent as 0.
    // `joystick_move` has already required both where the model drives both.
    if (pairs.headPan.given || pairs.headTilt.given) {
      const float pan = pairs.headPan.given ? pairs.headPan.value : 0.0f;
      const float tilt = pairs.headTilt.given ? pairs.headTilt.value : 0.0f;
      libHeadModuleMk2_manualPanTilt(packet.data, &packet.len, pan, tilt);
      append(packets, packet);
    }
    // Only `feltraPan.given` is tested. `joystick_move` returns -3 unless `feltraTilt` arrives
    // with it, so the tilt value read here is one the client sent.
    if (pairs.feltraPan.given) {
      libHeadModuleMk2_manualJibPanTilt(packet.data, &packet.len, pairs.feltraPan.value, pairs.feltraTilt.value);
      append(packets, packet);
    }
    // Up to three packets can be appended for one request, in the order pan/tilt, jib, slide.
    // Empty pairs append nothing and still return 0.
    if (pairs.slide.given) {
      libHeadModuleMk2_manualSlide(packet.data, &packet.len, pairs.slide.value);
      append(packets, packet);
    }
    return 0;
  };
  ops.keyposeStore = [](Packet& p, uint8_t slot, uint32_t id) {
    return libHeadModuleMk2_keyposeStore(p.data, &p.len, slot, id);
  };
  ops.keyposeDelete = [](Packet& p, uint8_t slot) { return libHeadModuleMk2_keyposeDelete(p.data, &p.len, slot); };
  // Every axis value is copied whether or not it was given. Focus goes through `proto::toWireInt`
  // without the encoder scaling that the focus family applies.
  ops.keyposeStoreNumeric = [](Packet& p, uint8_t slot, uint32_t id, const Pairs& pairs) {
    BelvantorHeadNumericValues values;
    values.pan = pairs.headPan.value;
    values.tilt = pairs.headTilt.value;
    values.slide = pairs.slide.value;
    values.jibPan = pairs.feltraPan.value;
    values.jibTilt = pairs.feltraTilt.value;
    values.focusEncoder = proto::toWireInt(pairs.focus.value);
    return libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(p.data, &p.len, slot, id, values);
  };
  ops.keyposeMove = [](Packet& p, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                       uint8_t loop) {
    // The head's move struct takes `firstIndex` before `aimIndex`, which is the reverse of the
    // slide, jib and focus structs. `acceleration` is passed into two fields.
    const BelvantorHeadKeyposeMove move{firstIndex, aimIndex, loop, speed, acceleration, acceleration, duration};
    return libHeadModuleMk2_keyposeMove(p.data, &p.len, move);
  };
  ops.numericRead = [](Packet& p, uint8_t slot) { return libHeadModuleMk2_numericControlRead(p.data, &p.len, slot); };
  ops.numericReplyType = kHeadNumericReplyType;
  // Keys are written only for axes in the mask. A tarvik (pan and tilt only) therefore gets just
  // "headPan" and "headTilt", and no "focus" even though it focuses through the head.
  ops.numericParse = [](const uint8_t* reply, size_t length, const AxisMask& supported, int32_t* slot, Json& data) {
    BelvantorHeadNumericValues values;
    if (libHeadModuleMk2_numericControlParse(reply, length, slot, &values) != 0) return -1;
    if (supported[BvtAxis_headPan]) data["headPan"] = values.pan;
    if (supported[BvtAxis_headTilt]) data["headTilt"] = values.tilt;
    if (supported[BvtAxis_slide]) data["slide"] = values.slide;
    if (supported[BvtAxis_focus]) data["focus"] = values.focusEncoder;
    if (feltraSupported(supported)) {
      data["feltraPan"] = values.jibPan;
      data["feltraTilt"] = values.jibTilt;
    }
    return 0;
  };
  ops.motionAbort = [](Packet& p) { return libHeadModuleMk2_keyposeAbort(p.data, &p.len); };
  // For a model that does not focus through the head, this returns 0 without building anything, so
  // the packet length stays as the caller left it.
  ops.focusMove = [](const DeviceModel& model, Packet& p, float delta) {
    return model.focusThroughHead ? libHeadModuleMk2_manualFocus(p.data, &p.len, proto::toWireInt(delta)) : 0;
  };
  ops.inclineWarningConfirm = [](const DeviceModel&, Packet& p) {
    return libHeadModuleMk2_inclineWarningConfirm(p.data, &p.len);
  };
  ops.triggerDurationSet = [](Packet& p, int32_t ms) {
    return libHeadModuleMk2_settingsTriggerDurationSet(p.data, &p.len, ms);
  };
  // The duration argument is ignored here; the head takes its trigger duration beforehand through
  // `triggerDurationSet`.
  ops.triggerTest = [](Packet& p, int32_t) { return libHeadModuleMk2_triggerPhotoTest(p.data, &p.len); };
  ops.calibrateHead = [](Packet& p) { return libHeadModuleMk2_headCalibrate(p.data, &p.len); };
  // Builds the head's remote calibration of a slide unit. Unlike the slide family's version, it
  // does not check the driving model's `slideUnit` flag.
  ops.calibrateSlideUnit = [](const DeviceModel&, Packet& p, uint8_t mode) {
    return libHeadModuleMk2_remoteSorvaneCalibrate(p.data, &p.len, mode);
  };
  // Unlike `focusMove`, this fails with -1 rather than 0 when focus does not go through the head.
  ops.calibrateLens = [](const DeviceModel& model, Packet& p) {
    return model.focusThroughHead ? libHeadModuleMk2_simpleFocusCalibrationDo(p.data, &p.len) : -1;
  };
  ops.calibrateJib = [](Packet& p, int32_t jibLength, int32_t rodLength) {
    return libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(p.data, &p.len, jibLength, rodLength);
  };
  return ops;
}
// Evaluated at compile time.
constexpr FamilyOperations kHead = headOperations();

constexpr FamilyOperations slideUnitOperations() {
  FamilyOperations ops{};
  ops.family = DeviceFamily::slide;
  ops.name = "slide";
  ops.joystick = slideOnlyJoystick<libSorvane_manualSlide_fixedReflex>;
  ops.keyposeStore = [](Packet& p, uint8_t slot, uint32_t id) {
    return libSorvane_storeLocation(p.data, &p.len, slot, id);
  };
  ops.keyposeDelete = [](Packet& p, uint8_t slot) { return libSorvane_deleteLocation(p.data, &p.len, slot); };
  ops.keyposeStoreNumeric = [](Packet& p, uint8_t slot, uint32_t id, const Pairs& pairs) {
    return libSorvane_numericControlSave(p.data, &p.len, slot, id, pairs.slide.value);
  };
  ops.keyposeMove = [](Packet& p, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                       uint8_t loop) {
    // A positive duration selects the fixed-time builder. For example, duration 2.5 calls
    // `libSorvane_slideFixedTime`, while duration 0 (or a negative one) calls the speed-based
    // `libSorvane_slide`.
    const BelvantorSlideKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
    return duration > 0 ? libSorvane_slideFixedTime(p.data, &p.len, move) : libSorvane_slide(p.data, &p.len, move);
  };
  ops.numericRead = [](Packet& p, uint8_t slot) { return libSorvane_numericControlRead(p.data, &p.len, slot); };
  ops.numericReplyType = kSorvaneNumericReplyType;
  ops.numericParse = slideOnlyNumericParse<libSorvane_numericControlParse>;
  ops.motionAbort = [](Packet& p) { return libSorvane_abortMotion(p.data, &p.len); };
  // Only models flagged as slide units (sorvane, sorvaneV3) build this packet; veskel models get
  // -1.
  ops.inclineWarningConfirm = [](const DeviceModel& model, Packet& p) {
    return model.slideUnit ? libSorvane_inclineWarningConfirm(p.data, &p.len) : -1;
  };
  ops.triggerDurationSet = [](Packet& p, int32_t ms) {
    return libSorvane_settingsTriggerDurationSet(p.data, &p.len, ms);
  };
  ops.triggerTest = [](Packet& p, int32_t) { return libSorvane_triggerTest(p.data, &p.len); };
  // The driving model must itself be a slide unit; otherwise this returns -1 whichever mode was
  // chosen.
  ops.calibrateSlideUnit = [](const DeviceModel& model, Packet& p, uint8_t mode) {
    return model.slideUnit ? libSorvane_calibrate(p.data, &p.len, mode) : -1;
  };
  return ops;
}
constexpr FamilyOperations kSlideUnit = slideUnitOperations();

constexpr FamilyOperations dollyOperations() {
  FamilyOperations ops{};
  ops.family = DeviceFamily::dolly;
  ops.name = "dolly";
  ops.joystick = slideOnlyJoystick<libDolly_manualSlide_fixedReflex>;
  ops.keyposeStore = [](Packet& p, uint8_t slot, uint32_t id) {
    return libDolly_storeLocation(p.data, &p.len, slot, id);
  };
  ops.keyposeDelete = [](Packet& p, uint8_t slot) { return libDolly_deleteLocation(p.data, &p.len, slot); };
  ops.keyposeStoreNumeric = [](Packet& p, uint8_t slot, uint32_t id, const Pairs& pairs) {
    return libDolly_numericControlSave(p.data, &p.len, slot, id, pairs.slide.value);
  };
  ops.keyposeMove = [](Packet& p, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                       uint8_t loop) {
    // The dolly struct has a single acceleration field, and duration comes before it, unlike the
    // slide and jib structs.
    const BelvantorDollyKeyposeMove move{firstIndex, aimIndex, loop, speed, duration, acceleration};
    return duration > 0 ? libDolly_slideFixedTime(p.data, &p.len, move) : libDolly_slide(p.data, &p.len, move);
  };
  ops.numericRead = [](Packet& p, uint8_t slot) { return libDolly_numericControlRead(p.data, &p.len, slot); };
  ops.numericReplyType = kDollyNumericReplyType;
  ops.numericParse = slideOnlyNumericParse<libDolly_numericControlParse>;
  ops.motionAbort = [](Packet& p) { return libDolly_abortMotion(p.data, &p.len); };
  // No triggerDurationSet: the dolly takes the duration with its trigger.
  ops.triggerTest = [](Packet& p, int32_t ms) { return libDolly_triggerTest(p.data, &p.len, ms); };
  // This table has no calibration entries, so `device_calibrate` returns -1 for every device when
  // a dolly drives the link.
  return ops;
}
constexpr FamilyOperations kDolly = dollyOperations();

constexpr FamilyOperations jibOperations() {
  FamilyOperations ops{};
  ops.family = DeviceFamily::jib;
  ops.name = "jib";
  // Exactly one packet is built, and slide wins. {slide: 0.3, feltraPan: 0.1, feltraTilt: 0.2}
  // sends only the slide packet. A request with neither slide nor feltra values returns -1 with
  // nothing appended.
  ops.joystick = [](PacketList& packets, const Pairs& pairs) {
    Packet packet;
    if (pairs.slide.given) {
      libGorvel_manualSlide_fixedReflex(packet.data, &packet.len, pairs.slide.value);
    } else if (pairs.feltraPan.given) {
      libGorvel_manualJibPanTilt(packet.data, &packet.len, pairs.feltraPan.value, pairs.feltraTilt.value);
    } else {
      return -1;
    }
    append(packets, packet);
    return 0;
  };
  ops.keyposeStore = [](Packet& p, uint8_t slot, uint32_t id) {
    return libGorvel_storeLocation(p.data, &p.len, slot, id);
  };
  ops.keyposeDelete = [](Packet& p, uint8_t slot) { return libGorvel_deleteLocation(p.data, &p.len, slot); };
  ops.keyposeStoreNumeric = [](Packet& p, uint8_t slot, uint32_t id, const Pairs& pairs) {
    // Uses the same precedence as the jib joystick: slide is stored if given, otherwise the feltra
    // pair, otherwise -1.
    if (pairs.slide.given) return libGorvel_numericControlSave(p.data, &p.len, slot, id, pairs.slide.value);
    if (pairs.feltraPan.given) {
      return libGorvel_numericControlSave_feltra(p.data, &p.len, slot, id, pairs.feltraPan.value,
                                                 pairs.feltraTilt.value);
    }
    return -1;
  };
  ops.keyposeMove = [](Packet& p, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                       uint8_t loop) {
    const BelvantorSlideKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
    return duration > 0 ? libGorvel_slideFixedTime(p.data, &p.len, move) : libGorvel_slide(p.data, &p.len, move);
  };
  ops.numericRead = [](Packet& p, uint8_t slot) { return libGorvel_numericControlRead(p.data, &p.len, slot); };
  ops.numericReplyType = kGorvelNumericReplyType;
  // On a model that drives both jib axes, only the feltra keys are written and the parsed slide
  // value is dropped, even though the mask also includes slide. Any other jib model reports only
  // "slide".
  ops.numericParse = [](const uint8_t* reply, size_t length, const AxisMask& supported, int32_t* slot, Json& data) {
    float slide = 0, pan = 0, tilt = 0;
    if (libGorvel_numericControlParse(reply, length, slot, &slide, &pan, &tilt) != 0) return -1;
    if (feltraSupported(supported)) {
      data["feltraPan"] = pan;
      data["feltraTilt"] = tilt;
    } else {
      data["slide"] = slide;
    }
    return 0;
  };
  ops.motionAbort = [](Packet& p) { return libGorvel_abortMotion(p.data, &p.len); };
  ops.triggerDurationSet = [](Packet& p, int32_t ms) {
    return libGorvel_settingsTriggerDurationSet(p.data, &p.len, ms);
  };
  ops.triggerTest = [](Packet& p, int32_t) { return libGorvel_triggerTest(p.data, &p.len); };
  ops.calibrateHead = [](Packet& p) {
    // Returning 0 with an empty packet lets the head calibration request succeed with nothing to
    // write.
    p.len = 0;  // the jib calibrates its head itself
    return 0;
  };
  ops.calibrateJib = [](Packet& p, int32_t jibLength, int32_t rodLength) {
    return libGorvel_calibrate_withoutSetupAngle(p.data, &p.len, jibLength, rodLength);
  };
  return ops;
}
constexpr FamilyOperations kJib = jibOperations();

constexpr FamilyOperations focusOperations() {
  FamilyOperations ops{};
  ops.family = DeviceFamily::focus;
  ops.name = "focus";
  // There is no joystick, trigger or head calibration entry, so those requests return -1 for a
  // focus device.
  ops.keyposeStore = [](Packet& p, uint8_t slot, uint32_t id) {
    return libMirelo_keyposeStore(p.data, &p.len, slot, id);
  };
  ops.keyposeDelete = [](Packet& p, uint8_t slot) { return libMirelo_keyposeDelete(p.data, &p.len, slot); };
  ops.keyposeStoreNumeric = [](Packet& p, uint8_t slot, uint32_t id, const Pairs& pairs) {
    // The focus value is scaled by `kFocusEncoderPerUnit` into encoder units. The numeric parse
    // below divides by the same constant to convert back.
    return libMirelo_numericControlSave_withFocusValueInEncoder(p.data, &p.len, slot, id,
                                                                proto::scaled(pairs.focus.value, kFocusEncoderPerUnit));
  };
  ops.keyposeMove = [](Packet& p, int32_t firstIndex, int32_t aimIndex, float speed, float duration, float acceleration,
                       uint8_t loop) {
    const BelvantorMireloKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
    return libMirelo_keyposeSlide(p.data, &p.len, move);
  };
  ops.numericRead = [](Packet& p, uint8_t slot) { return libMirelo_numericControlRead(p.data, &p.len, slot); };
  ops.numericReplyType = kMireloNumericReplyType;
  ops.numericParse = [](const uint8_t* reply, size_t length, const AxisMask&, int32_t* slot, Json& data) {
    float value = 0;
    int32_t encoder = 0;
    if (libMirelo_numericControlParse(reply, length, slot, &value, &encoder) != 0) return -1;
    // The quotient is saturated into float range, so an extreme encoder reading cannot overflow
    // the float.
    data["focus"] = saturatedFloat(encoder / kFocusEncoderPerUnit);
    return 0;
  };
  ops.motionAbort = [](Packet& p) { return libMirelo_motionAbort(p.data, &p.len); };
  ops.focusMove = [](const DeviceModel&, Packet& p, float delta) {
    return libMirelo_dynamicMoveRelative(p.data, &p.len, delta);
  };
  ops.calibrateLens = [](const DeviceModel&, Packet& p) { return libMirelo_simpleLensCalibration(p.data, &p.len); };
  return ops;
}
constexpr FamilyOperations kFocus = focusOperations();

// Devices of no known family: every operation missing.
constexpr FamilyOperations kNoFamily{};

// `familyOperations` searches this list. `DeviceFamily::none` has no entry, so it falls through to
// `kNoFamily`.
const FamilyOperations* const kFamilies[] = {&kHead, &kSlideUnit, &kDolly, &kJib, &kFocus};

}  // namespace

// Returns a reference into static storage that stays valid for the whole program. The first
// matching row wins.
const DeviceModel& deviceModel(int32_t deviceType) {
  for (const DeviceModel& model : kModels) {
    if (model.type == deviceType) return model;
  }
  return kUnknownModel;
}

// Linear search by family; an unmatched family yields the all-null `kNoFamily`.
const FamilyOperations& familyOperations(DeviceFamily family) {
  for (const FamilyOperations* operations : kFamilies) {
    if (operations->family == family) return *operations;
  }
  return kNoFamily;
}

DeviceFamily deviceFamily(int32_t deviceType) { return deviceModel(deviceType).family; }

const char* familyName(DeviceFamily family) { return familyOperations(family).name; }

// Copies exactly `kAxisCount` flags in order into a fresh mask.
AxisMask axisMask(const bool (&flags)[kAxisCount]) {
  AxisMask mask{};
  std::copy(std::begin(flags), std::end(flags), mask.begin());
  return mask;
}

// NaN is kept as NaN; any other value is clamped to ±FLT_MAX. So 1e40 becomes FLT_MAX, and
// infinities also become ±FLT_MAX rather than staying infinite.
float saturatedFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(value, -kMax, kMax));
}

// `requireNumber` checks the value's type first. Integers convert directly, while floating values
// go through `double` and `saturatedFloat`, so 1e300 arrives as FLT_MAX rather than infinity.
float toFloat(const nlohmann::json& value) {
  client_arguments::requireNumber(value, "an axis value");
  if (!value.is_number_float()) return value.get<float>();
  return saturatedFloat(value.get<double>());
}

// A non-object request leaves `pairs` untouched. Unknown keys are skipped. The static_assert
// checks only the count, so `values` must be kept in the same order as `kAxisKeys` by hand.
void parameterToAxisValuePairs(const nlohmann::json& request, BundleAxisValuePairs& pairs) {
  if (!request.is_object()) return;
  AxisValue* const values[] = {&pairs.slide,    &pairs.focus,     &pairs.headPan,
                               &pairs.headTilt, &pairs.feltraPan, &pairs.feltraTilt};
  static_assert(std::size(values) == std::size(kAxisKeys), "one value per axis key");
  for (const auto& item : request.items()) {
    for (size_t i = 0; i < std::size(kAxisKeys); ++i) {
      if (item.key() == kAxisKeys[i]) {
        values[i]->value = toFloat(item.value());
        values[i]->given = true;
      }
    }
  }
}

// Return codes: -2 means an axis the model does not drive was given, or any focus value (focus is
// never joystick-driven). -3 means one half of a pair was given without the other. -1 means the
// family has no joystick builder. For example, a quenta with {headPan: 0.5} passes both checks and
// sends pan 0.5 with tilt 0, while a tarvik given the same request gets -3.
int32_t joystick_move(PacketList& packets, const AxisMask& supported, BundleAxisValuePairs& pairs,
                      int32_t deviceType) {
  if ((pairs.headPan.given && !supported[BvtAxis_headPan]) ||
      (pairs.headTilt.given && !supported[BvtAxis_headTilt]) || (pairs.slide.given && !supported[BvtAxis_slide]) ||
      pairs.focus.given || (pairs.feltraPan.given && !supported[BvtAxis_jibPan]) ||
      (pairs.feltraTilt.given && !supported[BvtAxis_jibTilt])) {
    return -2;
  }
  // The head pair is enforced only on models that drive both head axes, so a pan-only model may
  // send pan alone. The feltra pair is enforced on every model.
  const bool bothHeadAxes = supported[BvtAxis_headPan] && supported[BvtAxis_headTilt];
  if ((bothHeadAxes && pairs.headPan.given != pairs.headTilt.given) ||
      pairs.feltraPan.given != pairs.feltraTilt.given) {
    return -3;
  }
  // Clamping runs before dispatch, and covers absent values as well. Focus is skipped because any
  // focus value has already been rejected.
  for (AxisValue* v : {&pairs.slide, &pairs.headPan, &pairs.headTilt, &pairs.feltraPan, &pairs.feltraTilt}) {
    v->value = clampUnit(v->value);
  }
  // Absent values go to the builders as 0.
  const FamilyOperations& operations = familyOperations(deviceFamily(deviceType));
  return operations.joystick ? operations.joystick(packets, pairs) : -1;
}

int32_t keypose_store(proto::DevicePacket& packet, uint8_t slot, int32_t deviceType) {
  // The id is taken before the family check, so a device with no store builder still uses up an
  // id. The unsigned counter wraps to 0 after 2^32 - 1.
  const uint32_t id = ++m_poseId;
  const FamilyOperations& operations = familyOperations(deviceFamily(deviceType));
  return operations.keyposeStore ? operations.keyposeStore(packet, slot, id) : -1;
}

int32_t keypose_storeNumeric(proto::DevicePacket& packet, uint8_t slot, const BundleAxisValuePairs& pairs,
                             int32_t deviceType) {
  // Like the pose id, this advances even when the store then fails.
  const uint32_t id = ++m_numericId;
  const FamilyOperations& operations = familyOperations(deviceFamily(deviceType));
  return operations.keyposeStoreNumeric ? operations.keyposeStoreNumeric(packet, slot, id, pairs) : -1;
}

// Speed, duration and acceleration are passed through unchecked; the family's builder decides
// between the fixed-time and speed paths.
int32_t keypose_move(proto::DevicePacket& packet, int32_t firstIndex, int32_t aimIndex, float speed, float duration,
                     float acceleration, uint8_t loop, int32_t deviceType) {
  const FamilyOperations& operations = familyOperations(deviceFamily(deviceType));
  if (operations.keyposeMove == nullptr) return -1;
  return operations.keyposeMove(packet, firstIndex, aimIndex, speed, duration, acceleration, loop);
}

// Parses into a fresh object, so `reply` stays untouched on any failure. On success,
// `reply["data"]` is replaced by the axis keys plus "index", the slot read from the device's
// reply.
int32_t keypose_parseNumeric(const uint8_t* replyBytes, size_t length, nlohmann::json& reply, int32_t deviceType,
                             const AxisMask& supported) {
  const FamilyOperations& operations = familyOperations(deviceFamily(deviceType));
  if (operations.numericParse == nullptr) return -1;
  nlohmann::json data = nlohmann::json::object();
  int32_t slot = 0;
  if (operations.numericParse(replyBytes, length, supported, &slot, data) != 0) return -1;
  data["index"] = slot;
  reply["data"] = std::move(data);
  return 0;
}

// A reply that fails to parse, or is flagged not valid, still returns 0 and only sets
// "isDataReady" to false, so the caller answers without limit values.
int32_t numeric_parseLimit(const uint8_t* replyBytes, size_t length, nlohmann::json& out) {
  BelvantorMocoNumericLimits limits;
  if (libBelvantorMoco_numericLimitParse(replyBytes, static_cast<int32_t>(length), &limits) != 0 || !limits.valid) {
    out["isDataReady"] = false;
    return 0;
  }
  struct AxisKeys {
    int axis;
    const char* step;
    const char* min;
    const char* max;
  };
  // Each row maps an axis-enum index into `limits.axes` to its three JSON keys. An axis with no
  // row here is never reported, even if the device marks it present.
  static const AxisKeys kKeys[] = {
      {BvtAxis_headPan, "panStep", "panMinLimit", "panMaxLimit"},
      {BvtAxis_headTilt, "tiltStep", "tiltMinLimit", "tiltMaxLimit"},
      {BvtAxis_slide, "slideStep", "slideMinLimit", "slideMaxLimit"},
      {BvtAxis_focus, "focusStep", "focusMinLimit", "focusMaxLimit"},
      {BvtAxis_jibPan, "jibPanStep", "jibPanMinLimit", "jibPanMaxLimit"},
      {BvtAxis_jibTilt, "jibTiltStep", "jibTiltMinLimit", "jibTiltMaxLimit"},
  };
  for (const auto& keys : kKeys) {
    const BelvantorMocoAxisLimit& axis = limits.axes[keys.axis];
    if (!axis.present) continue;
    out[keys.step] = axis.step;
    out[keys.min] = axis.min;
    out[keys.max] = axis.max;
  }
  return 0;
}

namespace {

// The model a calibration request names by its "device"; nullptr for a name
// of no model.
const DeviceModel* namedModel(const std::string& name) {
  // Returns the address of `deviceModel(type)`. A name whose type is missing from `kModels`
  // therefore gets `kUnknownModel`, whose family is none, and `device_calibrate` returns -1 for
  // it.
  for (const auto& [type, modelName] : deviceModelNames()) {
    if (name == modelName) return &deviceModel(type);
  }
  return nullptr;
}

}  // namespace

// The request's "device" picks the branch, while the link's own driving device supplies the
// builder. For example, a head driver with device "sorvane", isOnGround true and isOnLeftSide
// false yields mode 3 through the head's remote slide-unit calibration. `packet.len` is zeroed
// first, so every -1 path leaves an empty packet. A missing or mistyped "device" throws from
// `at()` or `get()`.
int32_t device_calibrate(proto::DevicePacket& packet, const nlohmann::json& request, int32_t deviceType) {
  packet.len = 0;
  const std::string device = request.at("device").get<std::string>();
  const DeviceModel& driver = deviceModel(deviceType);
  const FamilyOperations& operations = familyOperations(driver.family);
  const DeviceModel* named = namedModel(device);
  if (named == nullptr) return -1;
  switch (named->family) {
    case DeviceFamily::head:
      return operations.calibrateHead ? operations.calibrateHead(packet) : -1;
    case DeviceFamily::slide: {
      // A non-slide-unit model such as veskel fails here, before "isOnGround" and "isOnLeftSide"
      // are read, so those keys need not be present.
      if (!named->slideUnit) return -1;
      const bool onGround = request.at("isOnGround").get<bool>();
      const bool onLeftSide = request.at("isOnLeftSide").get<bool>();
      const uint8_t mode = slideCalibrationMode(onGround, onLeftSide);
      return operations.calibrateSlideUnit ? operations.calibrateSlideUnit(driver, packet, mode) : -1;
    }
    case DeviceFamily::focus:
      return operations.calibrateLens ? operations.calibrateLens(driver, packet) : -1;
    case DeviceFamily::jib: {
      // Both lengths are read through the calibrate argument table under the driver's family name,
      // and converted to `int32_t`. This happens before checking for `calibrateJib`, so a read
      // error is raised even on families that lack that entry.
      const auto length = [&](const char* key) {
        return static_cast<int32_t>(client_arguments::read(bundle_arguments::table(), request, "calibrate", key,
                                                           familyName(driver.family)));
      };
      const int32_t jibLength = length("jibLength");
      const int32_t rodLength = length("rodLength");
      return operations.calibrateJib ? operations.calibrateJib(packet, jibLength, rodLength) : -1;
    }
    // No dolly calibration exists, and none means the name had no known model; both fall through
    // to -1.
    case DeviceFamily::dolly:
    case DeviceFamily::none:
      break;
  }
  return -1;
}

// Checks only that the key is present; the type of its value is not checked here.
int32_t shutterTrigger_checkParameter(const nlohmann::json& request) {
  return request.is_object() && request.contains("triggerDuration_ms") ? 0 : -1;
}

uint8_t numericReplyType(DeviceFamily family) { return familyOperations(family).numericReplyType; }

// Reports the last id handed out, or 0 before the first store.
uint32_t lastPoseId() { return m_poseId.load(); }
uint32_t lastNumericId() { return m_numericId.load(); }

}  // namespace bundle_utility
