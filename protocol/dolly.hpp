#pragma once
// Dolly command set (libDolly_): motorised dollies, with their path
// recording, timelapse, stop-motion and 360-degree commands.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x02 .. 0x32, 0xC9)
//   2        n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Reply (from the type byte on):
//
//   offset   size  meaning
//   0        1     reply type (0x06: numeric keypose value)
//   1        n     fields at fixed positions, see each parser
//
// Builders store the whole length and return 0 (-1 with length 0 when
// nothing is built). Parsers read nothing beyond the given length and return
// -1, record untouched, for a reply too short. The set keeps no state.

#include <cstddef>
#include <cstdint>

#include "protocol/family_records.hpp"

// Keypose move of the dolly: one acceleration, no ramps.
struct BelvantorDollyKeyposeMove {
  int32_t firstIndex = -1;  // -1, sent as 0xFF, for a plain move
  int32_t aimIndex = 0;
  uint8_t loop = 0;
  float speed = 0;
  float duration = 0;  // seconds
  float acceleration = 0;
};

struct BelvantorDollyMode360 {
  float a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  int32_t e = 0;
};

struct BelvantorDollySettings {
  int32_t byte1 = 0;
  int32_t bytes2to5 = 0;
};

struct BelvantorDollyUniqueIds {
  int32_t id[3] = {};  // BE32 bytes 1-4, 5-8, 9-12
};

struct BelvantorDollyMode360Status {
  int32_t byte9 = 0;
  int32_t bytes1to4 = 0;
  int32_t bytes5to8 = 0;
};

// Dolly status; fields named by reply offset.
struct BelvantorDollyStatus {
  float byte1 = 0;  // the byte's value
  int32_t byte2 = 0;
  float byte3 = 0;  // / 100
  int32_t byte4 = 0;
  int32_t byte5 = 0;
  bool flags6[8] = {};
  int32_t byte7 = 0;
  int32_t byte8 = 0;
  bool flags9[3] = {};
  float bytes10to11 = 0;  // signed BE16, not scaled
  int32_t byte12 = 0;
  bool flags13[5] = {};
};
inline constexpr size_t kDollyStatusLength = 14;

// Used by the bundle.
int32_t libDolly_abortMotion(uint8_t* buf, uint16_t* len);
int32_t libDolly_manualSlide_fixedReflex(uint8_t* buf, uint16_t* len, float speed);
int32_t libDolly_storeLocation(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libDolly_deleteLocation(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libDolly_slideFixedTime(uint8_t* buf, uint16_t* len, BelvantorDollyKeyposeMove move);
int32_t libDolly_slide(uint8_t* buf, uint16_t* len, BelvantorDollyKeyposeMove move);
int32_t libDolly_triggerTest(uint8_t* buf, uint16_t* len, int32_t ms);
int32_t libDolly_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float slide);
int32_t libDolly_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot);  // reply type 0x06

inline constexpr uint8_t kDollyNumericReplyType = 0x06;
// Slot = byte 1 (signed), slide = BE32 bytes 2-5 / 1000 in single precision.
int32_t libDolly_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* slide);

// Further builders.
int32_t libDolly_init();
int32_t libDolly_setFreePeriod(uint8_t* buf, uint16_t* len, int32_t x);
// Path types 0 .. 5 (path codes 0, 1, 3, 2, 8, 9); any other type: length 0, -1.
int32_t libDolly_pathCreate_startProcedure(uint8_t* buf, uint16_t* len, int32_t type);
int32_t libDolly_pathCreate_curveFinalise(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_initialRotationOk(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_abort(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_headDolyOrientationOK(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_smartPathAddPoint(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_deleteCurrentPath(uint8_t* buf, uint16_t* len);
int32_t libDolly_freeMove(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libDolly_pathRecover(uint8_t* buf, uint16_t* len);
int32_t libDolly_statusGet(uint8_t* buf, uint16_t* len);
int32_t libDolly_versionInfo_get(uint8_t* buf, uint16_t* len);
int32_t libDolly_settingsBuzzerMutedSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libDolly_settingsTriggerDurationSet(uint8_t* buf, uint16_t* len, int32_t ms);
int32_t libDolly_settingsRead(uint8_t* buf, uint16_t* len);
int32_t libDolly_keyposeUniqueIdGet(uint8_t* buf, uint16_t* len);
int32_t libDolly_powerModeEnable(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libDolly_timelapseAbort(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionAbort(uint8_t* buf, uint16_t* len);
int32_t libDolly_timelapseStatusGet(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionCaptureAndStay(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionCaptureAndGoNextFrame(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionStatusGet(uint8_t* buf, uint16_t* len);
int32_t libDolly_numericControl_sliderMove(uint8_t* buf, uint16_t* len, float v);
int32_t libDolly_timelapsePause(uint8_t* buf, uint16_t* len);
int32_t libDolly_timelapseResume(uint8_t* buf, uint16_t* len);
int32_t libDolly_pathCreate_smartPathJoystickMove(uint8_t* buf, uint16_t* len, float a, float b);
int32_t libDolly_mode360Start(uint8_t* buf, uint16_t* len, BelvantorDollyMode360 mode);
int32_t libDolly_mode360GetStatus(uint8_t* buf, uint16_t* len);
int32_t libDolly_mode360MoveAndShoot(uint8_t* buf, uint16_t* len);
int32_t libDolly_mode360Abort(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionShotListGet(uint8_t* buf, uint16_t* len);
int32_t libDolly_stopmotionGoThisFrame(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libDolly_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libDolly_configurationSet(uint8_t* buf, uint16_t* len, int32_t x);

// Further parsers.
int32_t libDolly_getPacketHeader(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libDolly_versionInfo_parse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out);
int32_t libDolly_settingsParse(const uint8_t* reply, size_t len, BelvantorDollySettings* out);
int32_t libDolly_keyposeUniqueIdParse(const uint8_t* reply, size_t len, BelvantorDollyUniqueIds* out);
int32_t libDolly_timelapseStatusParse(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);
int32_t libDolly_stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out);
int32_t libDolly_stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots);
int32_t libDolly_mode360ParseStatus(const uint8_t* reply, size_t len, BelvantorDollyMode360Status* out);
int32_t libDolly_statusParse(const uint8_t* reply, size_t len, BelvantorDollyStatus* out);

// Timelapse and stop-motion starts: fill the caller's preview table (at least
// kMotionPreviewEntries floats) and send the record. The speed points are
// clamped into [0.1, 0.9999] and the shots of a fixed interval computed, both
// written back into the record. -1 with length 0 for a record that cannot be
// started (see proto::timelapsePrepare).
int32_t libDolly_stopmotionStart(uint8_t* buf, uint16_t* len, BelvantorStopmotionStart* record, float* preview);
int32_t libDolly_timelapseStart(uint8_t* buf, uint16_t* len, BelvantorTimelapseStart* record, float* preview);
