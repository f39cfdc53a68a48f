/*
 * Builds device packets (status request, fixed-duration real-time move, numeric-limit request) and
 * decodes the status and numeric-limit replies. Builders write through proto::PacketWriter and
 * report the finished length; parsers read through proto::ByteReader and return -1 when the reply
 * is too short. The limits parser relies on presentAxes to map a setup to its axes, then fills
 * ranges from the device models listed in the reply.
 */
#include "protocol/device_status.hpp"

namespace {

constexpr uint8_t kRealTimeMoveCommand = 0x8A;
constexpr uint8_t kNumericLimitGetCommand = 0xB3;
// Flag bits of the numeric limits reply (byte 2).
constexpr uint8_t kLimitsValid = 0x01;
constexpr uint8_t kLimitsFocusPresent = 0x02;
constexpr uint8_t kLimitsKeepValidWithSlide = 0x04;
constexpr uint8_t kLimitsSlideFineStep = 0x08;
constexpr float kMireloFocusDivisor = 1.6146f;

float thousandths(int32_t raw) { return static_cast<float>(raw) / 1000.0f; }

// Bit i of byte goes to out[i], least significant bit first.
void bits(uint8_t byte, bool* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = ((byte >> i) & 1) != 0;
}

void setLimit(BelvantorMocoAxisLimit& axis, float max, float min, float step) {
  axis.max = max;
  axis.min = min;
  axis.step = step;
}

bool isTarvikFamily(int32_t type) {
  return type == BvtDevice_Api_tarvik || type == BvtDevice_Api_tarvikPro || type == BvtDevice_Api_belmor ||
         type == BvtDevice_Api_tarvikV2 || type == BvtDevice_Api_tarvikProV2;
}

// Axes present for a setup; false when the setup leaves nothing present
// (focus included).
bool presentAxes(uint32_t setup, bool present[kAxisCount]) {
  bool pan = false, tilt = false, slide = false, jib = false;
  switch (setup) {
    case BvtSetup_Api_none:
    case BvtSetup_Api_groupMember:
    case BvtSetup_Api_bootingUp:
    case BvtSetup_Api_firmwareError:
    case BvtSetup_Api_ignore:
      return false;
    case BvtSetup_Api_panOnly: pan = true; break;
    case BvtSetup_Api_tiltOnly: tilt = true; break;
    case BvtSetup_Api_panTilt: pan = tilt = true; break;
    case BvtSetup_Api_slideOnly:
    case BvtSetup_Api_dollyOnly:
    case BvtSetup_Api_jibOnly:
      slide = true;
      break;
    case BvtSetup_Api_panAndSlide:
    case BvtSetup_Api_panAndDolly:
    case BvtSetup_Api_panAndJib:
      pan = slide = true;
      break;
    case BvtSetup_Api_tiltAndSlide:
    case BvtSetup_Api_tiltAndDolly:
    case BvtSetup_Api_tiltAndJib:
      tilt = slide = true;
      break;
    case BvtSetup_Api_panTiltAndSlide:
    case BvtSetup_Api_panTiltAndDolly:
    case BvtSetup_Api_panTiltAndJib:
      pan = tilt = slide = true;
      break;
    case BvtSetup_Api_panAndFeltra: pan = jib = true; break;
    case BvtSetup_Api_tiltAndFeltra: tilt = jib = true; break;
    case BvtSetup_Api_panTiltAndFeltra: pan = tilt = jib = true; break;
    case BvtSetup_Api_feltraOnly: jib = true; break;
    // Setups such as followFocusOnly and possibleCanbusMaster land here and return true with none
    // of the five axes set, so the caller can still mark focus.
    default: break;
  }
  // Focus and zoom are never written here; the caller's array must start false.
  present[BvtAxis_headPan] = pan;
  present[BvtAxis_headTilt] = tilt;
  present[BvtAxis_slide] = slide;
  present[BvtAxis_jibPan] = jib;
  present[BvtAxis_jibTilt] = jib;
  return true;
}

}  // namespace

int32_t libBelvantorApi_statusRequest(proto::DevicePacket* out) {
  if (out == nullptr) return -1;
  return proto::PacketWriter(out->data, proto::kDevicePacketMax, kStatusRequestCommand).finish(&out->len);
}

proto::DevicePacket libBelvantorApi_statusRequest() {
  proto::DevicePacket packet;
  libBelvantorApi_statusRequest(&packet);
  return packet;
}

int32_t libBelvantorApi_statusParse(const uint8_t* packet, int32_t len, LibBelvantorApiStatus* out) {
  // A negative length is read as an empty reply, so the size check fails.
  const proto::ByteReader r(packet, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, kDeviceStatusSize)) return -1;
  // Fields are built in a local record, so *out changes only on success.
  LibBelvantorApiStatus s;
  s.slide = thousandths(r.s32(1));
  const int32_t rawFocus = r.s32(5);
  s.headPan = thousandths(r.s32(9));
  s.headTilt = thousandths(r.s32(13));
  s.jibPan = thousandths(r.s32(17));
  s.jibTilt = thousandths(r.s32(21));
  s.keyposeMotionAimIndex = r.s8(25);
  s.keyposeMotionStartIndex = r.s8(26);
  s.keyposeLoopActive = r.u8(27);
  bits(r.u8(28), s.keyposeSlotsFilled, kKeyposeSlots);
  s.state = static_cast<BelvantorApiDeviceState>(r.u8(29));
  s.deviceInfoEverythingReady = r.u8(30);
  s.deviceInfoCount = r.u8(31);
  for (int32_t k = 0; k < kDeviceInfoEntries; ++k) {
    // Entry k takes six bytes from 32 + 6k; for k = 2: type at 44, firmware at 45–46, bytes3to4 at
    // 47–48, battery at 49.
    const size_t at = 32 + 6 * static_cast<size_t>(k);
    BelvantorApiDeviceInfo& d = s.deviceInfo[k];
    d.type = static_cast<BvtDevice_Api>(r.u8(at));
    d.firmwareVersion = r.be16(at + 1);
    d.bytes3to4 = r.be16(at + 3);
    // The battery byte is read as a fraction, e.g. 87 gives 0.87.
    d.batteryLevel = static_cast<float>(r.u8(at + 5) / 100.0);
  }
  bits(r.u8(62), s.supportedAxes, kAxisCount);
  bits(r.u8(63), s.realTimeSupportedAxes, kAxisCount);
  bits(r.u8(64), s.calibratedAxes, kAxisCount);
  s.statusCounter = r.u8(65);
  s.timestampDevice = r.be32(66);
  s.plannedMotionDuration = thousandths(r.s32(70));
  // Progress is fixed-point over 32000, e.g. 16000 gives 0.5.
  s.plannedMotionProgress = static_cast<float>(r.s16(74)) / 32000.0f;
  s.statusByte76 = r.u8(76);
  const uint8_t b77 = r.u8(77);
  // Byte 77 packs three fields: the high nibble is the park mode, bits 1–3 the incline mode and
  // bit 0 the warning. For example 0x25 gives park 2, incline 2, warning 1.
  s.parkMode = static_cast<BelvantorApiSorvaneParkMode>(b77 >> 4);
  s.inclineMode = static_cast<BelvantorApiSorvaneInclineMode>((b77 >> 1) & 0x07);
  s.inclineModeWarningFlag = b77 & 0x01;
  s.keyposeSlotCount = r.u8(78) & 0x0F;
  // The focus motor reports in its own units; scale once the model is known.
  if (s.deviceInfo[0].type == BvtDevice_Api_mireloPro) {
    // Only the model in the first device-info entry decides the rescale. Focus stays an integer
    // after passing through proto::toWireInt.
    s.focus = proto::toWireInt(static_cast<float>(rawFocus) / kMireloFocusDivisor);
  } else {
    s.focus = rawFocus;
  }
  *out = s;
  return 0;
}

int32_t libBelvantorApi_realTimeMotion_move_fixedDuration(uint8_t* buffer, int32_t* len,
                                                          const BelvantorApiRealTimeMove* move) {
  // The length is cleared first, so every failure path reports 0.
  if (len) *len = 0;
  if (buffer == nullptr || len == nullptr || move == nullptr) return -1;
  for (const BelvantorApiRealTimeAxis& axis : move->axes) {
    // All enabled axes are checked before anything is written, so a refused move leaves the buffer
    // untouched.
    if (axis.enabled && axis.count > kRealTimeValuesMax) return -1;
  }
  proto::PacketWriter w(buffer, proto::kDevicePacketMax, kRealTimeMoveCommand);
  // This placeholder is the count byte at buffer[2]; it is patched once the enabled axes have been
  // counted.
  w.u8(0);  // enabled axes, set below
  // Scale is sent over 32000 and duration in thousandths, e.g. 2.5 becomes 2500.
  w.i16(proto::scaled(move->scale, 32000.0));
  w.i16(proto::scaled(move->duration, 1000.0));
  uint8_t enabled = 0;
  for (int32_t a = 0; a < kAxisCount; ++a) {
    const BelvantorApiRealTimeAxis& axis = move->axes[a];
    if (!axis.enabled) continue;
    // The axis header packs the index with the value count, e.g. axis 2 with 3 values gives 19.
    w.u8(static_cast<uint32_t>(a * 8 + axis.count));
    for (int32_t v = 0; v < axis.count; ++v) w.i32(proto::scaled(axis.values[v], 1000.0));
    ++enabled;
  }
  // The writer state is checked before patching, so an overflowing move returns -1 with length 0.
  if (!w.ok()) return -1;
  buffer[2] = enabled;
  uint16_t whole = 0;
  const int32_t rc = w.finish(&whole);
  *len = whole;
  return rc;
}

int32_t libBelvantorApi_realTimeMotion_move_fixedDuration(proto::DevicePacket* out,
                                                          const BelvantorApiRealTimeMove* move) {
  if (out == nullptr) return -1;
  int32_t len = 0;
  const int32_t rc = libBelvantorApi_realTimeMotion_move_fixedDuration(out->data, &len, move);
  out->len = static_cast<uint16_t>(len);
  return rc;
}

int32_t libBelvantorMoco_numericLimitGet(uint8_t* buffer, uint16_t* len) {
  if (len) *len = 0;
  if (buffer == nullptr || len == nullptr) return -1;
  // The writer is given only four bytes; the request carries no arguments after its command.
  proto::PacketWriter w(buffer, 4, kNumericLimitGetCommand);
  return w.finish(len);
}

int32_t libBelvantorMoco_numericLimitGet(proto::DevicePacket* out) {
  if (out == nullptr) return -1;
  return libBelvantorMoco_numericLimitGet(out->data, &out->len);
}

float libBelvantorMoco_jibRange(int16_t jibCode) {
  // The two steps reduce to (jibCode + 74) / 10, scaled by 2π/16384 per step and 2000 steps. For
  // example, code 26 gives 10 × 0.0038349521 ≈ 7.67.
  const float a = static_cast<float>(jibCode / 10.0);
  const float b = static_cast<float>((static_cast<double>(a) * 10.0 + 74.0) / 10.0);
  const float perStep = b * 0.00038349521f;  // 2 pi / 16384
  return perStep * 2000.0f;
}

int32_t libBelvantorMoco_numericLimitParse(const uint8_t* reply, int32_t len, BelvantorMocoNumericLimits* out) {
  const proto::ByteReader r(reply, len > 0 ? static_cast<size_t>(len) : 0);
  // The reply layout is setup at byte 1, flags at byte 2, jib code at bytes 3–4, device count at
  // byte 5 and device types from byte 6.
  if (out == nullptr || !r.has(0, 6)) return -1;
  const uint8_t flags = r.u8(2);
  out->valid = (flags & kLimitsValid) != 0;
  out->setup = r.u8(1);
  // Only the present flags are reset; max, min and step keep earlier values until a matching
  // device sets them.
  for (BelvantorMocoAxisLimit& axis : out->axes) axis.present = false;
  // An invalid reply still returns 0, with every axis absent.
  if (!out->valid) return 0;

  bool present[kAxisCount] = {};
  if (!presentAxes(out->setup, present)) return 0;
  // Focus counts as present for a focus-only setup or when flag bit 1 is set.
  present[BvtAxis_focus] = out->setup == BvtSetup_Api_followFocusOnly || (flags & kLimitsFocusPresent) != 0;
  for (int32_t a = 0; a < kAxisCount; ++a) out->axes[a].present = present[a];

  // Feltra setups are the contiguous range 17–20.
  const bool feltra = out->setup >= BvtSetup_Api_panAndFeltra && out->setup <= BvtSetup_Api_feltraOnly;
  const float g = libBelvantorMoco_jibRange(r.s16(3));
  size_t count = r.u8(5);
  // The count is clamped to the type bytes that arrived, e.g. a claimed 5 in an 8-byte reply gives
  // 2.
  if (count > r.size() - 6) count = r.size() - 6;
  BelvantorMocoAxisLimit* axes = out->axes;
  // Each listed device may set limits; a later device writing the same axis overwrites an earlier
  // one.
  for (size_t i = 0; i < count; ++i) {
    const int32_t type = r.u8(6 + i);
    if (present[BvtAxis_headPan]) {
      if (isTarvikFamily(type)) setLimit(axes[BvtAxis_headPan], 36000.0f, -36000.0f, 0.00061f);
      if (type == BvtDevice_Api_quenta) setLimit(axes[BvtAxis_headPan], 36000.0f, -36000.0f, 0.022f);
    }
    if (present[BvtAxis_headTilt] && isTarvikFamily(type)) {
      setLimit(axes[BvtAxis_headTilt], 89.1f, -89.1f, 0.00061f);
    }
    if (present[BvtAxis_slide]) {
      switch (type) {
        case BvtDevice_Api_sorvaneV1:
        case BvtDevice_Api_sorvaneV3:
          // Flag bit 3 halves the slide step.
          setLimit(axes[BvtAxis_slide], 100.0f, -100.0f, (flags & kLimitsSlideFineStep) ? 0.00112f : 0.00224f);
          // A slide from these models clears validity unless flag bit 2 is set, even though the
          // limits were already filled.
          if ((flags & kLimitsKeepValidWithSlide) == 0) out->valid = false;
          break;
        case BvtDevice_Api_trundo:
        case BvtDevice_Api_rombel:
        case BvtDevice_Api_trundoPro:
          setLimit(axes[BvtAxis_slide], 5000.0f, -5000.0f, 0.000762f);
          break;
        case BvtDevice_Api_veskelPro:
        case BvtDevice_Api_veskel:
          setLimit(axes[BvtAxis_slide], 20.0f, 0.0f, 0.0000222f);
          break;
        case BvtDevice_Api_gorvel:
        case BvtDevice_Api_gorvelV2:
          setLimit(axes[BvtAxis_slide], g, -g, 0.01f);
          break;
        default:
          break;
      }
    }
    if (present[BvtAxis_focus] && type == BvtDevice_Api_mireloPro) {
      setLimit(axes[BvtAxis_focus], 5000000.0f, -5000000.0f, 1.0f);
    }
    if (feltra) {
      // Feltra jib limits are set on every pass whatever the model, so they apply only when at
      // least one device type arrived.
      setLimit(axes[BvtAxis_jibPan], 36000.0f, -36000.0f, 0.022f);
      setLimit(axes[BvtAxis_jibTilt], 43.8f, -43.8f, 0.01f);
    }
  }
  return 0;
}
