#pragma once
// Encoders for the replies of the link dongle and the devices, for dongle
// emulators and parser tests. They are written from the wire layouts alone
// and share no code with the parsers in protocol/.
//
// Dongle replies are returned as decoded frames from the source byte on
// (source, reply type, fields); device replies from their type byte on.
// slipFrame() adds the sum and the byte stuffing for the serial line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// 01 00 state byte3 error
// An expected device packet, written independently of the builders:
// length byte, command, payload, 16-bit sum.
Bytes devicePacket(uint8_t command, const Bytes& payload);

Bytes radioStatusReply(uint8_t state, uint8_t byte3, uint8_t error);
// 00 00 state error
Bytes corvanStatusReply(uint8_t state, uint8_t error);
// 00 03 mainHigh mainLow radioHigh radioLow
Bytes versionReply(uint8_t mainHigh, uint8_t mainLow, uint8_t radioHigh, uint8_t radioLow);

struct RadioScanEntry {
  uint8_t type = 0;
  int8_t rssi = 0;
  std::array<uint8_t, 6> mac{};
  std::array<uint8_t, 12> advertisement{};
};
// 01 01 count, then 20 bytes per entry. count defaults to the entry count;
// a different value lets a test send a count the bytes do not back.
Bytes radioScanReply(const std::vector<RadioScanEntry>& entries, int count = -1);

struct CanScanEntry {
  uint8_t type = 0;
  uint8_t firmwareMajor = 0;
  uint8_t firmwareMinor = 0;
};
// 00 02 count, then 3 bytes per entry.
Bytes canScanReply(const std::vector<CanScanEntry>& entries, int count = -1);

// The 79-byte device status, raw wire values.
struct DeviceStatusWire {
  struct Entry {
    uint8_t type = 0;
    uint16_t firmwareVersion = 0;
    uint16_t bytes3to4 = 0;
    uint8_t batteryPercent = 0;
  };
  int32_t slide = 0;  // thousandths
  int32_t focus = 0;  // raw
  int32_t headPan = 0;
  int32_t headTilt = 0;
  int32_t jibPan = 0;
  int32_t jibTilt = 0;
  int8_t keyposeAimIndex = 0;
  int8_t keyposeStartIndex = 0;
  uint8_t keyposeLoopActive = 0;
  uint8_t keyposeSlotsMask = 0;
  uint8_t state = 0;
  uint8_t everythingReady = 0;
  uint8_t deviceCount = 0;
  std::array<Entry, 5> devices{};
  uint8_t supportedAxesMask = 0;
  uint8_t realTimeAxesMask = 0;
  uint8_t calibratedAxesMask = 0;
  uint8_t statusCounter = 0;
  uint32_t timestamp = 0;
  int32_t plannedDuration = 0;  // milliseconds
  int16_t plannedProgress = 0;  // 1/32000
  uint8_t byte76 = 0;
  uint8_t parkMode = 0;     // 0..15
  uint8_t inclineMode = 0;  // 0..7
  uint8_t inclineWarning = 0;
  uint8_t keyposeSlotCount = 0;  // 0..15
};
Bytes deviceStatus(const DeviceStatusWire& s);

// 1A setup flags jibCode(2) N types...
Bytes limitsReply(uint8_t setup, uint8_t flags, int16_t jibCode, const std::vector<uint8_t>& types);

// Route headers in front of a device reply, as the dongle sends them.
Bytes viaRadio(const Bytes& deviceReply);                 // 01 02 reply
Bytes viaCanbus(uint8_t node, const Bytes& deviceReply);  // 02 node 1F 41 reply
Bytes viaRj45(const Bytes& deviceReply);                  // 03 reply

// SLIP frame for the serial line: payload and 16-bit sum, stuffed, then END.
Bytes slipFrame(const Bytes& payload);
// The same with the sum given (a wrong one makes a corrupt frame).
Bytes slipFrameWithSum(const Bytes& payload, uint16_t sum);

}  // namespace testsupport
