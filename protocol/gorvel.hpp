#pragma once
// Jib command set (libGorvel_): the jib arms and the pan/tilt extension
// (feltra) a jib can carry. Most command bytes are the slide unit's.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x07 .. 0x46, 0xC9)
//   2        n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Reply (from the type byte on):
//
//   offset   size  meaning
//   0        1     reply type (0x09: numeric keypose values)
//   1        n     fields at fixed positions, see each parser
//
// Jib negation: while the setup angle estimate of the last jib status is 0
// or more (and it is 0 until a jib status is parsed), the slide value and the
// jib tilt value change sign on the wire, in the builders and in the numeric
// parser alike. A negative estimate leaves them as given.
//
// Builders store the whole length and return 0 (-1 with length 0 when
// nothing is built). Parsers read nothing beyond the given length and return
// -1, record untouched, for a reply too short.

#include <cstddef>
#include <cstdint>

#include "protocol/family_records.hpp"
#include "protocol/sorvane.hpp"

// Jib status; fields named by reply offset (byte 4 is not read).
struct BelvantorGorvelStatus {
  int32_t byte1 = 0;
  int32_t byte2 = 0;
  int32_t byte3 = 0;
  int32_t byte5 = 0;
  float byte6 = 0;  // signed byte / 100
  bool flags7[8] = {};
  float bytes8to9 = 0;  // signed BE16 / 8000
  int32_t byte10 = 0;
  int32_t byte11 = 0;
  float bytes12to13 = 0;  // signed BE16 / 10
  int32_t byte14 = 0;
  bool flags15[4] = {};
  uint8_t byte16 = 0;
  float bytes17to18 = 0;         // signed BE16 / 10
  float setupAngleEstimate = 0;  // bytes 19-20, signed BE16 / 10
  int32_t byte21 = 0;
  bool byte22Bit7 = false;
  uint8_t byte22Low = 0;
};
inline constexpr size_t kGorvelStatusLength = 23;

struct BelvantorGorvelRemoteVersion {
  uint8_t a = 0;
  uint8_t b = 0;
  BelvantorVersionBlock version;
};

// Used by the bundle.
int32_t libGorvel_storeLocation(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libGorvel_deleteLocation(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libGorvel_slide(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove move);
int32_t libGorvel_slideFixedTime(uint8_t* buf, uint16_t* len, BelvantorSlideKeyposeMove move);
int32_t libGorvel_abortMotion(uint8_t* buf, uint16_t* len);
int32_t libGorvel_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float v);  // jib negation
int32_t libGorvel_triggerTest(uint8_t* buf, uint16_t* len);
int32_t libGorvel_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms);
int32_t libGorvel_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide);
int32_t libGorvel_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot);  // reply type 0x09
int32_t libGorvel_calibrate_withoutSetupAngle(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength);
int32_t libGorvel_numericControlSave_feltra(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float pan,
                                            float tilt);
int32_t libGorvel_manualJibPanTilt(uint8_t* buf, uint16_t* len, float pan, float tilt);

inline constexpr uint8_t kGorvelNumericReplyType = 0x09;
// Slot = byte 1 (signed); slide, pan, tilt = BE32 bytes 2-5, 6-9, 10-13 / 1000;
// slide and tilt under the jib negation.
int32_t libGorvel_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide, float* pan,
                                      float* tilt);

// Jib range in cm of a hard-limit code: float(((float)code x 10 + 74) / 10)
// x 0.0003834952 x 2000, the last two products in single precision.
float libGorvel_hardLimitGet_cm(int32_t code);

// Further builders.
void libGorvel_init();
int32_t libGorvel_statusGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_configurationSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libGorvel_gotoLocation(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libGorvel_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex);  // jib negation of v
int32_t libGorvel_versionInfo_get(uint8_t* buf, uint16_t* len);
int32_t libGorvel_timelapseAbort(uint8_t* buf, uint16_t* len);
int32_t libGorvel_stopmotionAbort(uint8_t* buf, uint16_t* len);
int32_t libGorvel_timelapseStatusGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_timelapseFpsGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_settingsBuzzerMutedSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libGorvel_settingsRead(uint8_t* buf, uint16_t* len);
int32_t libGorvel_uniqueIdGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_highPowerSlideEnable(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libGorvel_stopmotionCaptureAndStay(uint8_t* buf, uint16_t* len);
int32_t libGorvel_stopmotionCaptureAndGoNextFrame(uint8_t* buf, uint16_t* len);
int32_t libGorvel_stopmotionStatusGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v);  // jib negation
int32_t libGorvel_numericControlStop(uint8_t* buf, uint16_t* len);
int32_t libGorvel_timelapsePause(uint8_t* buf, uint16_t* len);
int32_t libGorvel_timelapseResume(uint8_t* buf, uint16_t* len);
int32_t libGorvel_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libGorvel_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libGorvel_calibrate(uint8_t* buf, uint16_t* len, int32_t jibLength, int32_t rodLength, float angle);
int32_t libGorvel_addPanModuleToGorvel(uint8_t* buf, uint16_t* len, const uint8_t address[6], uint16_t x);
int32_t libGorvel_numericControl_feltraPanMove(uint8_t* buf, uint16_t* len, float v);
int32_t libGorvel_numericControl_feltraTiltMove(uint8_t* buf, uint16_t* len, float v);  // jib negation
int32_t libGorvel_remoteVersionGet(uint8_t* buf, uint16_t* len);
int32_t libGorvel_hardLimitCalibrate(uint8_t* buf, uint16_t* len);
int32_t libGorvel_hardLimitClear(uint8_t* buf, uint16_t* len);

// Further parsers.
int32_t libGorvel_getPacketHeader(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libGorvel_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out);
int32_t libGorvel_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);
int32_t libGorvel_timelapseFpsParse(const uint8_t* reply, size_t len, float* fps);
int32_t libGorvel_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out);
int32_t libGorvel_settingsParse(const uint8_t* reply, size_t len, BelvantorSlideSettings* out);
int32_t libGorvel_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorSlideUniqueIds* out);
int32_t libGorvel_remoteVersionParse(const uint8_t* reply, size_t len, BelvantorGorvelRemoteVersion* out);
// Also records the setup angle estimate that drives the jib negation.
int32_t libGorvel_statusParse(const uint8_t* reply, size_t len, BelvantorGorvelStatus* out);

// Timelapse and stop-motion starts: fill the caller's preview table (at least
// kMotionPreviewEntries floats) and send the record. The speed points are
// clamped into [0.1, 0.9999] and the shots of a fixed interval computed, both
// written back into the record. -1 with length 0 for a record that cannot be
// started (see proto::timelapsePrepare).
int32_t libGorvel_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview);
int32_t libGorvel_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview);
