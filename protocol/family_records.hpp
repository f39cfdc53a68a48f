#pragma once
// Records and reply layouts that every device command family uses: the
// version block, the stop-motion, timelapse and lens-learning statuses, the
// stop-motion shot list and the lens model transfer. The head, slide-unit,
// jib, dolly and focus sets build on these; none of them needs another
// family's file to get them.
//
// Builders write one whole packet into the caller's buffer (at least
// proto::kDevicePacketMax bytes), store the whole length and return 0; a
// builder that cannot build its packet stores length 0 and returns -1.
// Parsers take the reply and its length, read nothing beyond it, fill the
// caller's record and return 0; a reply too short for the record gives -1
// and leaves the record untouched.

#include <cstddef>
#include <cstdint>

// The timelapse and stop-motion start records every family sends.
#include "protocol/motion_profile.hpp"

// Version block: 15 wire bytes v[0..14].
struct BelvantorVersionBlock {
  uint32_t value1 = 0;  // v[3..6]
  uint32_t value2 = 0;  // v[7..10]
  uint32_t value3 = 0;  // v[11..14]
  uint8_t byte0Low = 0;   // v[0] & 0x0F
  uint8_t byte0High = 0;  // v[0] >> 4
  uint8_t byte2 = 0;      // v[2]
  uint8_t byte1 = 0;      // v[1]
};

// Stop-motion status: three unsigned 24-bit counters.
struct BelvantorStopmotionStatus {
  int32_t bytes7to9 = 0;
  int32_t bytes1to3 = 0;
  int32_t bytes4to6 = 0;
};

// Timelapse status, eight integers in field order (each parser names the
// reply bytes it takes them from).
struct BelvantorTimelapseStatus {
  int32_t value[8] = {};
};

inline constexpr size_t kStopmotionShotListMax = 1400;

// Lens-learning status (head and focus motor).
struct BelvantorLensLearnStatus {
  int32_t state = 0;          // byte 1
  float bytes5to6 = 0;        // signed BE16 / 10
  int32_t bytes2to4 = 0;      // signed 24-bit
  float bytes7to8 = 0;        // signed BE16 / 10
  float bytes9to10 = 0;       // signed BE16 / 10
  int32_t bytes11to13 = 0;    // signed 24-bit
  int32_t byte14 = 0;         // signed byte
};

// Lens model sent by lensModelTransfer: a value x, the entry count n and two
// tables of n entries (the first table 8 bytes into the record, the second
// 2056 bytes in).
inline constexpr int32_t kLensModelTableSize = 512;
inline constexpr int32_t kLensModelMaxEntries = 41;  // 7 + 6n must fit the length byte
struct BelvantorLensModel {
  float x = 0;
  int32_t count = 0;
  float first[kLensModelTableSize] = {};   // sent as int(value) x 100, 24 bits
  float second[kLensModelTableSize] = {};  // sent as int(value), 24 bits
};

namespace proto {

// Lens model transfer of a given command byte (0x1D head, 0x1E focus motor).
// More than 41 entries (or a negative count) is refused.
int32_t lensModelTransfer(uint8_t* buf, uint16_t* len, uint8_t command, const BelvantorLensModel& model);

// The reply layouts shared by the families. versionBlockParse reads the 15
// bytes at v; the others take a whole reply from its type byte.
int32_t versionBlockParse(const uint8_t* v, size_t len, BelvantorVersionBlock* out);
int32_t stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots);
int32_t lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out);
int32_t stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out);
// Head and dolly layout: byte 18, BE32 19-22, u24 1-3, BE32 4-7, u24 8-10,
// BE32 11-14, u24 15-17, BE32 23-26.
int32_t timelapseStatusParseHead(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out);

}  // namespace proto
