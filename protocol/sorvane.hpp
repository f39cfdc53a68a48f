#pragma once
// Slide-unit command set (libSorvane_): slide units and sliders.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x07 .. 0x35, 0xC9)
//   2        n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Reply (from the type byte on):
//
//   offset   size  meaning
//   0        1     reply type (0x09: numeric keypose value)
//   1        n     fields at fixed positions, see each parser
//
// Builders write one whole packet into the caller's buffer (at least
// proto::kDevicePacketMax bytes), store the whole length and return 0 (-1 with
// length 0 when nothing is built). Parsers read nothing beyond the given
// length and return -1, record untouched, for a reply too short.

#include <cstddef>
#include <cstdint>

#include "protocol/family_records.hpp"

// Keypose move of the slide unit and the jib: aim index first, then the
// first index (-1, sent as 0xFF, for a plain move).
struct BelvantorSlideKeyposeMove {
  int32_t aimIndex = 0;
  int32_t firstIndex = -1;
  uint8_t loop = 0;
  float speed = 0;
  float ramp1 = 0;
  float ramp2 = 0;
  float duration = 0;  // seconds
};

// Settings of the slide unit and the jib.
struct BelvantorSlideSettings {
  int32_t byte1 = 0;
  int32_t bytes2to5 = 0;
  int32_t bytes6to9 = 0;
};

// Unique ids of the stored keyposes (slide unit and jib).
struct BelvantorSlideUniqueIds {
  int32_t id[3] = {};  // BE32 bytes 1-4, 5-8, 9-12
};

// Slide-unit status; fields named by reply offset.
struct BelvantorSorvaneStatus {
  int32_t byte1 = 0;
  int32_t byte2 = 0;
  int32_t byte3 = 0;
  int32_t byte4 = 0;
  int32_t byte5 = 0;
  float byte6 = 0;  // signed byte / 100
  bool flags7[8] = {};
  float bytes8to9 = 0;  // signed BE16 / 8000
  int32_t byte10 = 0;
  int32_t byte11 = 0;
  float bytes12to13 = 0;  // signed BE16 / 10
  int32_t byte14 = 0;
  bool flags15[3] = {};
  uint8_t byte16 = 0;
  int32_t parkMode = 0;    // byte 17 high nibble
  int32_t inclineMode = 0; // byte 17 low nibble
};
inline constexpr size_t kSorvaneStatusLength = 18;

// Slide-unit and jib timelapse layout: byte 18, BE32 19-22, BE32 11-14,
// u24 15-17, u24 1-3, u24 8-10, BE32 4-7, BE32 23-26.
namespace proto {
int32_t timelapseStatusParseSlide(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);
// Two of them share the single-precision slide speed code int(speed x 1070 + 10).
int32_t slideSpeedCode(float speed);
}  // namespace proto

// Used by the bundle.
int32_t libSorvane_storeLocation(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libSorvane_deleteLocation(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libSorvane_slide(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove move);
int32_t libSorvane_slideFixedTime(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove move);
int32_t libSorvane_abortMotion(uint8_t* buf, uint16_t* len);
int32_t libSorvane_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float v);
int32_t libSorvane_triggerTest(uint8_t* buf, uint16_t* len);
int32_t libSorvane_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms);
int32_t libSorvane_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide);
int32_t libSorvane_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot);  // reply type 0x09
int32_t libSorvane_calibrate(uint8_t* buf, uint16_t* len, uint8_t mode);           // mode 0 .. 3
int32_t libSorvane_inclineWarningConfirm(uint8_t* buf, uint16_t* len);

inline constexpr uint8_t kSorvaneNumericReplyType = 0x09;
// Slot = byte 1 (signed), slide = BE32 bytes 2-5 / 1000 in single precision.
int32_t libSorvane_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide);

// Further builders.
void libSorvane_init();
int32_t libSorvane_statusGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_configurationSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libSorvane_gotoLocation(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libSorvane_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex);
int32_t libSorvane_versionInfo_get(uint8_t* buf, uint16_t* len);
int32_t libSorvane_timelapseAbort(uint8_t* buf, uint16_t* len);
int32_t libSorvane_stopmotionAbort(uint8_t* buf, uint16_t* len);
int32_t libSorvane_timelapseStatusGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_timelapseFpsGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_settingsBuzzerMutedSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libSorvane_settingsRead(uint8_t* buf, uint16_t* len);
int32_t libSorvane_uniqueIdGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_highPowerSlideEnable(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libSorvane_stopmotionCaptureAndStay(uint8_t* buf, uint16_t* len);
int32_t libSorvane_stopmotionCaptureAndGoNextFrame(uint8_t* buf, uint16_t* len);
int32_t libSorvane_stopmotionStatusGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v);
int32_t libSorvane_numericControlStop(uint8_t* buf, uint16_t* len);
int32_t libSorvane_timelapsePause(uint8_t* buf, uint16_t* len);
int32_t libSorvane_timelapseResume(uint8_t* buf, uint16_t* len);
int32_t libSorvane_stopmotionShotListGet(uint8_t* buf, uint16_t* len);
int32_t libSorvane_stopmotionGoThisFrame(uint8_t* buf, uint16_t* len, int32_t frame);
int32_t libSorvane_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libSorvane_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x);

// Further parsers.
int32_t libSorvane_getPacketHeader(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libSorvane_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out);
int32_t libSorvane_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);
// Unsigned BE32 bytes 1-4 / 1000.
int32_t libSorvane_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps);
int32_t libSorvane_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out);
int32_t libSorvane_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots);
int32_t libSorvane_settingsParse(const uint8_t* reply, size_t len, BelvantorSlideSettings* out);
int32_t libSorvane_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorSlideUniqueIds* out);
int32_t libSorvane_statusParse(const uint8_t* reply, size_t len, BelvantorSorvaneStatus* out);

// Timelapse and stop-motion starts: fill the caller's preview table (at least
// kMotionPreviewEntries floats) and send the record. The speed points are
// clamped into [0.1, 0.9999] and the shots of a fixed interval computed, both
// written back into the record. -1 with length 0 for a record that cannot be
// started (see proto::timelapsePrepare).
int32_t libSorvane_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview);
int32_t libSorvane_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview);
