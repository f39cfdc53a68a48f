#pragma once
// Formats every device family shares: the device status, the real-time move
// and the numeric limits of the bundle's axes.
//
// Device status packet (from its type byte; 79 bytes; big-endian fields;
// "/1000" is the signed 32-bit value as float divided by 1000):
//
//   0      type 0x18
//   1-4    slide /1000            5-8    focus (raw; mireloPro: /1.6146)
//   9-12   headPan /1000          13-16  headTilt /1000
//   17-20  jibPan /1000           21-24  jibTilt /1000
//   25     keypose aim index      26     keypose start index
//   27     keypose loop active    28     keypose slots filled, bits 0-5
//   29     state                  30     device info everything ready
//   31     device info count      32-61  5 device entries of 6 bytes:
//                                        type, firmware (2), bytes 3-4, battery %
//   62     supported axes         63     real-time supported axes
//   64     calibrated axes        65     status counter
//   66-69  device timestamp       70-73  planned duration /1000 (s)
//   74-75  planned progress, signed 16-bit / 32000
//   76     (unused)               77     park mode (4-7), incline mode (1-3),
//                                        incline warning (0)
//   78     keypose slot count, bits 0-3
//
// Real-time move (device packet, command 0x8A):
//
//   0      len                    1      0x8A
//   2      number of enabled axes 3-4    scale x 32000, low 16 bits
//   5-6    duration in ms, low 16 bits
//   7..    per enabled axis: header (axis x 8 + count), count x int32 (value x 1000)
//   last 2 sum
//
// Numeric limits: request 02 B3 00 B5; reply
//
//   0      0x1A                   1      setup
//   2      flags: 0 valid, 1 focus present, 2 keep valid with slide V1/V3,
//                 3 slide fine step
//   3-4    jib code, signed 16-bit
//   5      N                      6..5+N device types

#include <cstdint>

#include "protocol/device_model.hpp"
#include "protocol/packet.hpp"

inline constexpr uint8_t kDeviceStatusType = 0x18;
// Status request (device packet 02 E6 00 E8): the device answers with its
// status.
inline constexpr uint8_t kStatusRequestCommand = 0xE6;
// First byte of a stop-motion accessory's answer to a request (its status
// starts with kDeviceStatusType).
inline constexpr uint8_t kStopMotionReplyType = 0x12;
inline constexpr int32_t kDeviceStatusSize = 79;
inline constexpr int32_t kDeviceInfoEntries = 5;
inline constexpr uint8_t kNumericLimitsType = 0x1A;
inline constexpr int32_t kAxisCount = 7;
inline constexpr int32_t kRealTimeValuesMax = 3;
inline constexpr int32_t kKeyposeSlots = 6;

enum BelvantorApiDeviceState : int32_t {
  BelvantorApiDeviceState_idle = 0,
  BelvantorApiDeviceState_keyposeMove = 1,
  BelvantorApiDeviceState_realTimeMove = 2,
  BelvantorApiDeviceState_focusCalibration = 3,
  BelvantorApiDeviceState_sliderCalibration = 4,
  BelvantorApiDeviceState_joystickMove = 5,
  BelvantorApiDeviceState_unsupportedActivity = 6,
};

enum BelvantorApiSorvaneParkMode : uint8_t {
  BelvantorApiSorvaneParkMode_idle = 0,
  BelvantorApiSorvaneParkMode_positioning = 1,
  BelvantorApiSorvaneParkMode_parked = 2,
};

enum BelvantorApiSorvaneInclineMode : uint8_t {
  BelvantorApiSorvaneInclineMode_invalid = 0,
  BelvantorApiSorvaneInclineMode_flat = 1,
  BelvantorApiSorvaneInclineMode_safe = 2,
  BelvantorApiSorvaneInclineMode_danger = 3,
};

struct BelvantorApiDeviceInfo {
  BvtDevice_Api type = BvtDevice_Api_sorvane;
  float batteryLevel = 0.0f;
  uint16_t bytes3to4 = 0;
  uint16_t firmwareVersion = 0;
};

// Plain value record: no pointers, safe to copy whole.
struct LibBelvantorApiStatus {
  float slide = 0.0f;
  int32_t focus = 0;
  float headPan = 0.0f;
  float headTilt = 0.0f;
  float jibPan = 0.0f;
  float jibTilt = 0.0f;
  float plannedMotionDuration = 0.0f;
  float plannedMotionProgress = 0.0f;
  int8_t keyposeMotionAimIndex = 0;
  int8_t keyposeMotionStartIndex = 0;
  uint8_t keyposeLoopActive = 0;
  bool keyposeSlotsFilled[kKeyposeSlots] = {};
  BelvantorApiDeviceState state = BelvantorApiDeviceState_idle;
  uint8_t deviceInfoEverythingReady = 0;
  uint8_t deviceInfoCount = 0;  // may exceed 5 on the wire; read at most 5 entries
  BelvantorApiDeviceInfo deviceInfo[kDeviceInfoEntries] = {};
  int32_t statusByte76 = 0;
  bool supportedAxes[kAxisCount] = {};
  bool realTimeSupportedAxes[kAxisCount] = {};
  bool calibratedAxes[kAxisCount] = {};
  uint8_t statusCounter = 0;
  uint32_t timestampDevice = 0;
  BelvantorApiSorvaneParkMode parkMode = BelvantorApiSorvaneParkMode_idle;
  BelvantorApiSorvaneInclineMode inclineMode = BelvantorApiSorvaneInclineMode_invalid;
  uint8_t inclineModeWarningFlag = 0;
  uint8_t keyposeSlotCount = 0;
};

struct BelvantorApiRealTimeAxis {
  bool enabled = false;
  uint8_t count = 0;  // values used, 0 to 3
  float values[kRealTimeValuesMax] = {};
};

struct BelvantorApiRealTimeMove {
  float scale = 0.0f;     // sent x 32000
  float duration = 0.0f;  // seconds
  BelvantorApiRealTimeAxis axes[kAxisCount] = {};
};

struct BelvantorMocoAxisLimit {
  bool present = false;
  float max = 0.0f;
  float min = 0.0f;
  float step = 0.0f;
};

struct BelvantorMocoNumericLimits {
  bool valid = false;
  uint32_t setup = 0;
  BelvantorMocoAxisLimit axes[kAxisCount] = {};
};

// Decodes a status packet from its type byte. Returns -1 (record untouched)
// when fewer than 79 bytes are given.
// The status request packet, the same for every family and route.
int32_t libBelvantorApi_statusRequest(proto::DevicePacket* out);
proto::DevicePacket libBelvantorApi_statusRequest();

int32_t libBelvantorApi_statusParse(const uint8_t* packet, int32_t len, LibBelvantorApiStatus* out);

// Writes the real-time move packet into buffer (which holds
// proto::kDevicePacketMax bytes) and stores its whole length (len + 2).
// Returns -1 and length 0 for an axis with more than 3 values.
int32_t libBelvantorApi_realTimeMotion_move_fixedDuration(uint8_t* buffer, int32_t* len,
                                                          const BelvantorApiRealTimeMove* move);
int32_t libBelvantorApi_realTimeMotion_move_fixedDuration(proto::DevicePacket* out,
                                                          const BelvantorApiRealTimeMove* move);

// Writes 02 B3 00 B5 (buffer holds at least 4 bytes), length 4.
int32_t libBelvantorMoco_numericLimitGet(uint8_t* buffer, uint16_t* len);
int32_t libBelvantorMoco_numericLimitGet(proto::DevicePacket* out);

// Decodes a limits reply from its type byte. Returns -1 (record untouched)
// for fewer than 6 bytes; reads at most the device types that arrived.
// Present axes that no listed device describes keep the caller's values.
int32_t libBelvantorMoco_numericLimitParse(const uint8_t* reply, int32_t len, BelvantorMocoNumericLimits* out);

// Half range of a jib's slide axis from its signed jib code.
float libBelvantorMoco_jibRange(int16_t jibCode);
