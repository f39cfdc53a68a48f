#pragma once
// Focus command set (libMirelo_): the follow-focus motor, with its lens
// models and lens learning. Focus positions travel in encoder steps.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x04 .. 0x27, 0xC9)
//   2        n     payload, multi-byte fields big-endian, two's complement
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Reply (from the type byte on):
//
//   offset   size  meaning
//   0        1     reply type (0x05: numeric keypose value)
//   1        n     fields at fixed positions, see each parser
//
// Builders store the whole length and return 0 (-1 with length 0 when
// nothing is built). Parsers read nothing beyond the given length and return
// -1, record untouched, for a reply too short. The set keeps no state.

#include <cstddef>
#include <cstdint>

#include "protocol/family_records.hpp"

// Keypose move of the focus motor: aim index first.
struct BelvantorMireloKeyposeMove {
  int32_t aimIndex = 0;
  int32_t firstIndex = -1;  // -1, sent as 0xFF, for a plain move
  uint8_t loop = 0;
  float speed = 0;
  float ramp1 = 0;
  float ramp2 = 0;
  float duration = 0;  // seconds
};

struct BelvantorMireloUniqueIds {
  int32_t id[6] = {};  // BE32 bytes 1-4 .. 21-24
};

// Focus status; fields named by reply offset.
struct BelvantorMireloStatus {
  int32_t byte1 = 0;
  int32_t byte2 = 0;
  float byte3 = 0;      // / 100
  float bytes4to7 = 0;  // BE32 / 100, single precision
  bool flags8[5] = {};
  bool flags9[6] = {};
  int8_t byte10Low = 0;   // signed 4-bit
  int8_t byte10High = 0;  // signed 4-bit
  int32_t byte11 = 0;
  int32_t byte12 = 0;
};
inline constexpr size_t kMireloStatusLength = 13;

// Used by the bundle.
int32_t libMirelo_motionAbort(uint8_t* buf, uint16_t* len);
int32_t libMirelo_keyposeSlide(uint8_t* buf, uint16_t* len, BelvantorMireloKeyposeMove move);
int32_t libMirelo_keyposeStore(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id);
int32_t libMirelo_keyposeDelete(uint8_t* buf, uint16_t* len, uint8_t slot);
int32_t libMirelo_simpleLensCalibration(uint8_t* buf, uint16_t* len);
int32_t libMirelo_numericControlRead(uint8_t* buf, uint16_t* len, uint8_t slot);  // reply type 0x05
int32_t libMirelo_dynamicMoveRelative(uint8_t* buf, uint16_t* len, float delta);
int32_t libMirelo_numericControlSave_withFocusValueInEncoder(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id,
                                                             int32_t encoder);

inline constexpr uint8_t kMireloNumericReplyType = 0x05;
// Slot = byte 1 (signed), value = BE32 bytes 2-5 / 1000, encoder = BE32 6-9.
int32_t libMirelo_numericControlParse(const uint8_t* reply, size_t len, int32_t* slot, float* value,
                                      int32_t* encoder);

// Further builders.
void libMirelo_init();
int32_t libMirelo_numericControlMove(uint8_t* buf, uint16_t* len, float v);
int32_t libMirelo_brushlessCalibration(uint8_t* buf, uint16_t* len);
int32_t libMirelo_statusGet(uint8_t* buf, uint16_t* len);
int32_t libMirelo_manualSlideFixedReflex(uint8_t* buf, uint16_t* len, float v);
int32_t libMirelo_manualSlide(uint8_t* buf, uint16_t* len, float v, float reflex);
int32_t libMirelo_versionInfoGet(uint8_t* buf, uint16_t* len);
int32_t libMirelo_settingsAutoPowerOffSet(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libMirelo_settingsRead(uint8_t* buf, uint16_t* len);
int32_t libMirelo_numericControlSave(uint8_t* buf, uint16_t* len, uint8_t slot, uint32_t id, float v);
int32_t libMirelo_keyposeUniqueIdGet(uint8_t* buf, uint16_t* len);
int32_t libMirelo_periodicWakeupTimeSet(uint8_t* buf, uint16_t* len, int32_t x);
// More than 41 entries: length 0, -1.
int32_t libMirelo_lensModelTransfer(uint8_t* buf, uint16_t* len, const BelvantorLensModel& model);
int32_t libMirelo_lensLearnCommand(uint8_t* buf, uint16_t* len, int32_t a, int32_t b, float c);
int32_t libMirelo_lensLearnStatusGet(uint8_t* buf, uint16_t* len);
int32_t libMirelo_focusDirectionCalibration(uint8_t* buf, uint16_t* len, int32_t x);
int32_t libMirelo_configurationSet(uint8_t* buf, uint16_t* len, int32_t x);

// Further parsers.
int32_t libMirelo_packetHeaderParse(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libMirelo_versionInfoParse(const uint8_t* reply, size_t len, BelvantorVersionBlock* out);
int32_t libMirelo_settingsParse(const uint8_t* reply, size_t len, int32_t* value);  // BE32 bytes 1-4
int32_t libMirelo_uniqueIdParse(const uint8_t* reply, size_t len, BelvantorMireloUniqueIds* out);
int32_t libMirelo_lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out);
int32_t libMirelo_statusParse(const uint8_t* reply, size_t len, BelvantorMireloStatus* out);
