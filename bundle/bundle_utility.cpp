#include "bundle/bundle_utility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/dolly.hpp"
#include "protocol/gorvel.hpp"
#include "protocol/head_module.hpp"
#include "protocol/mirelo.hpp"
#include "protocol/sorvane.hpp"

namespace bundle_utility {
namespace {

std::atomic<uint32_t> m_poseId{0};
std::atomic<uint32_t> m_numericId{0};

bool isHeadTarvik(int32_t type) {
  return type == BvtDevice_Api_tarvik || type == BvtDevice_Api_tarvikPro || type == BvtDevice_Api_tarvikV2 ||
         type == BvtDevice_Api_tarvikProV2;
}

bool isSlideUnit(int32_t type) { return type == BvtDevice_Api_sorvane || type == BvtDevice_Api_sorvaneV3; }

void append(PacketList& packets, const proto::DevicePacket& packet) { packets.push_back(packet); }

float clampUnit(float v) { return std::clamp(v, -1.0f, 1.0f); }

// Slide-unit calibration mode from where the unit stands.
uint8_t slideCalibrationMode(bool onGround, bool onLeftSide) {
  if (!onGround) return onLeftSide ? 0 : 1;
  return onLeftSide ? 2 : 3;
}

}  // namespace

DeviceFamily deviceFamily(int32_t deviceType) {
  switch (deviceType) {
    case BvtDevice_Api_tarvik:
    case BvtDevice_Api_tarvikPro:
    case BvtDevice_Api_belmor:
    case BvtDevice_Api_quenta:
    case BvtDevice_Api_tarvikV2:
    case BvtDevice_Api_tarvikProV2:
      return DeviceFamily::head;
    case BvtDevice_Api_sorvane:
    case BvtDevice_Api_veskelPro:
    case BvtDevice_Api_veskel:
    case BvtDevice_Api_sorvaneV3:
      return DeviceFamily::slide;
    case BvtDevice_Api_trundo:
    case BvtDevice_Api_rombel:
    case BvtDevice_Api_trundoPro:
      return DeviceFamily::dolly;
    case BvtDevice_Api_gorvel:
    case BvtDevice_Api_gorvelV2:
      return DeviceFamily::jib;
    case BvtDevice_Api_mireloPro:
      return DeviceFamily::focus;
    default:
      return DeviceFamily::none;
  }
}

const char* familyName(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::head: return "head";
    case DeviceFamily::slide: return "slide";
    case DeviceFamily::dolly: return "dolly";
    case DeviceFamily::jib: return "jib";
    case DeviceFamily::focus: return "focus";
    case DeviceFamily::none: break;
  }
  return "none";
}

AxisMask axisMask(const bool (&flags)[kAxisCount]) {
  AxisMask mask{};
  std::copy(std::begin(flags), std::end(flags), mask.begin());
  return mask;
}

float saturatedFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(value, -kMax, kMax));
}

float toFloat(const nlohmann::json& value) {
  if (!value.is_number_float()) return value.get<float>();  // integers, booleans; other types throw
  return saturatedFloat(value.get<double>());
}

int32_t toInt(const nlohmann::json& value) {
  if (value.is_number_float()) return proto::toWireInt(value.get<double>());
  if (value.is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
  if (value.is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
  return value.get<int32_t>();  // booleans; other types throw
}

float floatArgument(const nlohmann::json& request, const char* key) { return toFloat(request.at(key)); }
int32_t intArgument(const nlohmann::json& request, const char* key) { return toInt(request.at(key)); }

void parameterToAxisValuePairs(const nlohmann::json& request, BundleAxisValuePairs& pairs) {
  if (!request.is_object()) return;
  const std::pair<const char*, AxisValue*> keys[] = {
      {"headPan", &pairs.headPan},     {"headTilt", &pairs.headTilt},     {"slide", &pairs.slide},
      {"focus", &pairs.focus},         {"feltraPan", &pairs.feltraPan},   {"feltraTilt", &pairs.feltraTilt},
  };
  for (const auto& item : request.items()) {
    for (const auto& [name, pair] : keys) {
      if (item.key() == name) {
        pair->value = toFloat(item.value());
        pair->given = true;
      }
    }
  }
}

int32_t joystick_move(PacketList& packets, const AxisMask& supported, BundleAxisValuePairs& pairs,
                      int32_t deviceType) {
  if ((pairs.headPan.given && !supported[BvtAxis_headPan]) ||
      (pairs.headTilt.given && !supported[BvtAxis_headTilt]) || (pairs.slide.given && !supported[BvtAxis_slide]) ||
      pairs.focus.given || (pairs.feltraPan.given && !supported[BvtAxis_jibPan]) ||
      (pairs.feltraTilt.given && !supported[BvtAxis_jibTilt])) {
    return -2;
  }
  const bool bothHeadAxes = supported[BvtAxis_headPan] && supported[BvtAxis_headTilt];
  if ((bothHeadAxes && pairs.headPan.given != pairs.headTilt.given) ||
      pairs.feltraPan.given != pairs.feltraTilt.given) {
    return -3;
  }
  for (AxisValue* v : {&pairs.slide, &pairs.headPan, &pairs.headTilt, &pairs.feltraPan, &pairs.feltraTilt}) {
    v->value = clampUnit(v->value);
  }
  // Absent values were set to 0 by the caller; the builders take them as they are.
  const auto valueOf = [](const AxisValue& v) { return v.given ? v.value : 0.0f; };

  proto::DevicePacket packet;
  switch (deviceFamily(deviceType)) {
    case DeviceFamily::head:
      if (pairs.headPan.given || pairs.headTilt.given) {
        libHeadModuleMk2_manualPanTilt(packet.data, &packet.len, valueOf(pairs.headPan), valueOf(pairs.headTilt));
        append(packets, packet);
      }
      if (pairs.feltraPan.given) {
        libHeadModuleMk2_manualJibPanTilt(packet.data, &packet.len, pairs.feltraPan.value, pairs.feltraTilt.value);
        append(packets, packet);
      }
      if (pairs.slide.given) {
        libHeadModuleMk2_manualSlide(packet.data, &packet.len, pairs.slide.value);
        append(packets, packet);
      }
      return 0;
    case DeviceFamily::slide:
      libSorvane_manualSlide_fixedReflex(packet.data, &packet.len, valueOf(pairs.slide));
      append(packets, packet);
      return 0;
    case DeviceFamily::dolly:
      libDolly_manualSlide_fixedReflex(packet.data, &packet.len, valueOf(pairs.slide));
      append(packets, packet);
      return 0;
    case DeviceFamily::jib:
      if (pairs.slide.given) {
        libGorvel_manualSlide_fixedReflex(packet.data, &packet.len, pairs.slide.value);
      } else if (pairs.feltraPan.given) {
        libGorvel_manualJibPanTilt(packet.data, &packet.len, pairs.feltraPan.value, pairs.feltraTilt.value);
      } else {
        return -1;
      }
      append(packets, packet);
      return 0;
    case DeviceFamily::focus:
    case DeviceFamily::none:
      break;
  }
  return -1;
}

int32_t keypose_store(proto::DevicePacket& packet, uint8_t slot, int32_t deviceType) {
  const uint32_t id = ++m_poseId;
  switch (deviceFamily(deviceType)) {
    case DeviceFamily::head: return libHeadModuleMk2_keyposeStore(packet.data, &packet.len, slot, id);
    case DeviceFamily::slide: return libSorvane_storeLocation(packet.data, &packet.len, slot, id);
    case DeviceFamily::dolly: return libDolly_storeLocation(packet.data, &packet.len, slot, id);
    case DeviceFamily::jib: return libGorvel_storeLocation(packet.data, &packet.len, slot, id);
    case DeviceFamily::focus: return libMirelo_keyposeStore(packet.data, &packet.len, slot, id);
    case DeviceFamily::none: break;
  }
  return -1;
}

int32_t keypose_storeNumeric(proto::DevicePacket& packet, uint8_t slot, const BundleAxisValuePairs& pairs,
                             int32_t deviceType) {
  const uint32_t id = ++m_numericId;
  switch (deviceFamily(deviceType)) {
    case DeviceFamily::head: {
      BelvantorHeadNumericValues values;
      values.pan = pairs.headPan.value;
      values.tilt = pairs.headTilt.value;
      values.slide = pairs.slide.value;
      values.jibPan = pairs.feltraPan.value;
      values.jibTilt = pairs.feltraTilt.value;
      values.focusEncoder = proto::toWireInt(pairs.focus.value);
      return libHeadModuleMk2_numericControlSave_withFocusValueInEncoder(packet.data, &packet.len, slot, id, values);
    }
    case DeviceFamily::slide:
      return libSorvane_numericControlSave(packet.data, &packet.len, slot, id, pairs.slide.value);
    case DeviceFamily::dolly:
      return libDolly_numericControlSave(packet.data, &packet.len, slot, id, pairs.slide.value);
    case DeviceFamily::jib:
      if (pairs.slide.given) return libGorvel_numericControlSave(packet.data, &packet.len, slot, id, pairs.slide.value);
      if (pairs.feltraPan.given) {
        return libGorvel_numericControlSave_feltra(packet.data, &packet.len, slot, id, pairs.feltraPan.value,
                                                   pairs.feltraTilt.value);
      }
      return -1;
    case DeviceFamily::focus:
      return libMirelo_numericControlSave_withFocusValueInEncoder(
          packet.data, &packet.len, slot, id, proto::scaled(pairs.focus.value, kFocusEncoderPerUnit));
    case DeviceFamily::none: break;
  }
  return -1;
}

int32_t keypose_move(proto::DevicePacket& packet, int32_t firstIndex, int32_t aimIndex, float speed, float duration,
                     float acceleration, uint8_t loop, int32_t deviceType) {
  const bool fixedTime = duration > 0;
  switch (deviceFamily(deviceType)) {
    case DeviceFamily::head: {
      const BelvantorHeadKeyposeMove move{firstIndex, aimIndex, loop, speed, acceleration, acceleration, duration};
      return libHeadModuleMk2_keyposeMove(packet.data, &packet.len, move);
    }
    case DeviceFamily::slide: {
      const BelvantorSlideKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
      return fixedTime ? libSorvane_slideFixedTime(packet.data, &packet.len, move)
                       : libSorvane_slide(packet.data, &packet.len, move);
    }
    case DeviceFamily::dolly: {
      const BelvantorDollyKeyposeMove move{firstIndex, aimIndex, loop, speed, duration, acceleration};
      return fixedTime ? libDolly_slideFixedTime(packet.data, &packet.len, move)
                       : libDolly_slide(packet.data, &packet.len, move);
    }
    case DeviceFamily::jib: {
      const BelvantorSlideKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
      return fixedTime ? libGorvel_slideFixedTime(packet.data, &packet.len, move)
                       : libGorvel_slide(packet.data, &packet.len, move);
    }
    case DeviceFamily::focus: {
      const BelvantorMireloKeyposeMove move{aimIndex, firstIndex, loop, speed, acceleration, acceleration, duration};
      return libMirelo_keyposeSlide(packet.data, &packet.len, move);
    }
    case DeviceFamily::none: break;
  }
  return -1;
}

int32_t keypose_parseNumeric(const uint8_t* replyBytes, size_t length, nlohmann::json& reply, int32_t deviceType,
                             const AxisMask& supported) {
  nlohmann::json data = nlohmann::json::object();
  int32_t slot = 0;
  const bool feltra = supported[BvtAxis_jibPan] && supported[BvtAxis_jibTilt];
  switch (deviceFamily(deviceType)) {
    case DeviceFamily::head: {
      BelvantorHeadNumericValues values;
      if (libHeadModuleMk2_numericControlParse(replyBytes, length, &slot, &values) != 0) return -1;
      if (supported[BvtAxis_headPan]) data["headPan"] = values.pan;
      if (supported[BvtAxis_headTilt]) data["headTilt"] = values.tilt;
      if (supported[BvtAxis_slide]) data["slide"] = values.slide;
      if (supported[BvtAxis_focus]) data["focus"] = values.focusEncoder;
      if (feltra) {
        data["feltraPan"] = values.jibPan;
        data["feltraTilt"] = values.jibTilt;
      }
      break;
    }
    case DeviceFamily::slide: {
      float slide = 0;
      if (libSorvane_numericControlParse(replyBytes, length, &slot, &slide) != 0) return -1;
      data["slide"] = slide;
      break;
    }
    case DeviceFamily::dolly: {
      float slide = 0;
      if (libDolly_numericControlParse(replyBytes, length, &slot, &slide) != 0) return -1;
      data["slide"] = slide;
      break;
    }
    case DeviceFamily::jib: {
      float slide = 0, pan = 0, tilt = 0;
      if (libGorvel_numericControlParse(replyBytes, length, &slot, &slide, &pan, &tilt) != 0) return -1;
      if (feltra) {
        data["feltraPan"] = pan;
        data["feltraTilt"] = tilt;
      } else {
        data["slide"] = slide;
      }
      break;
    }
    case DeviceFamily::focus: {
      float value = 0;
      int32_t encoder = 0;
      if (libMirelo_numericControlParse(replyBytes, length, &slot, &value, &encoder) != 0) return -1;
      data["focus"] = saturatedFloat(encoder / kFocusEncoderPerUnit);
      break;
    }
    case DeviceFamily::none:
      return -1;
  }
  data["index"] = slot;
  reply["data"] = std::move(data);
  return 0;
}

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

int32_t device_calibrate(proto::DevicePacket& packet, const nlohmann::json& request, int32_t deviceType) {
  packet.len = 0;
  const std::string device = request.at("device").get<std::string>();
  const DeviceFamily family = deviceFamily(deviceType);
  if (device == "tarvik" || device == "tarvikPro" || device == "tarvikV2" || device == "tarvikProV2" ||
      device == "belmor" || device == "quenta") {
    if (family == DeviceFamily::head) return libHeadModuleMk2_headCalibrate(packet.data, &packet.len);
    if (family == DeviceFamily::jib) return 0;  // the jib calibrates its head itself
    return -1;
  }
  if (device == "sorvane" || device == "sorvaneV3") {
    const bool onGround = request.at("isOnGround").get<bool>();
    const bool onLeftSide = request.at("isOnLeftSide").get<bool>();
    const uint8_t mode = slideCalibrationMode(onGround, onLeftSide);
    if (family == DeviceFamily::head) return libHeadModuleMk2_remoteSorvaneCalibrate(packet.data, &packet.len, mode);
    if (isSlideUnit(deviceType)) return libSorvane_calibrate(packet.data, &packet.len, mode);
    return -1;
  }
  if (device == "mireloPro") {
    if (family == DeviceFamily::head) {
      return isHeadTarvik(deviceType) ? libHeadModuleMk2_simpleFocusCalibrationDo(packet.data, &packet.len) : -1;
    }
    if (family == DeviceFamily::focus) return libMirelo_simpleLensCalibration(packet.data, &packet.len);
    return -1;
  }
  if (device == "gorvel" || device == "gorvelV2") {
    const int32_t jibLength = intArgument(request, "jibLength");
    const int32_t rodLength = intArgument(request, "rodLength");
    if (family == DeviceFamily::head) {
      return libHeadModuleMk2_gorvelCalibrate_withoutSetupAngle(packet.data, &packet.len, jibLength, rodLength);
    }
    if (family == DeviceFamily::jib) {
      return libGorvel_calibrate_withoutSetupAngle(packet.data, &packet.len, jibLength, rodLength);
    }
    return -1;
  }
  return -1;
}

int32_t shutterTrigger_checkParameter(const nlohmann::json& request) {
  return request.is_object() && request.contains("triggerDuration_ms") ? 0 : -1;
}

uint8_t numericReplyType(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::head: return kHeadNumericReplyType;
    case DeviceFamily::slide: return kSorvaneNumericReplyType;
    case DeviceFamily::dolly: return kDollyNumericReplyType;
    case DeviceFamily::jib: return kGorvelNumericReplyType;
    case DeviceFamily::focus: return kMireloNumericReplyType;
    case DeviceFamily::none: break;
  }
  return 0;
}

uint32_t lastPoseId() { return m_poseId.load(); }
uint32_t lastNumericId() { return m_numericId.load(); }

}  // namespace bundle_utility
