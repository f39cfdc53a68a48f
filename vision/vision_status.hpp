#pragma once
// Vision::status: the state of one camera tracking accessory, read from the
// 25-byte message its status publisher sends, and its JSON form.
//
// In: one status message (bytes). Out: the record, or nothing when the
// message is shorter than a record. Pure; any thread.
//
// Status message (multi-byte fields big-endian):
//
//   offset size field
//   0      2    systemVersion
//   2      2    mcuVersion
//   4      2    upTime
//   6      1    statusByte6   (meaning unknown; kept, never read)
//   7      1    statusByte7   (meaning unknown; kept, never read)
//   8      1    hdmiState     (Vision::HDMIState, stored unchanged)
//   9      2    groupID
//   11     4    bitRate
//   15     6    identity      (becomes linkID, 12 lower-case hex digits)
//   21     4    not read
//
// The JSON form has eight members ("bitRate", "groupID", "hdmiState",
// "isValid", "linkID", "mcuVersion", "systemVersion", "upTime"); the two
// unknown bytes are not carried.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/enum_names.hpp"

namespace Vision {

// Length of a well-formed status message.
constexpr std::size_t statusMessageSize = 25;

enum class HDMIState : int32_t { noSignal = 0, hd720p = 1, hd1080p = 2, unsupported = 3 };

// Stream quality the handler asks the accessory for; there is no value 0.
enum class Quality : int32_t { low = 1, medium = 2, high = 3 };

const NameTable<HDMIState>& hdmiStateNames();
const NameTable<Quality>& qualityNames();

// Bit rate sent to the accessory for a quality.
uint32_t qualityBitRate(Quality q);

void to_json(nlohmann::json& j, const HDMIState& v);
void from_json(const nlohmann::json& j, HDMIState& v);
// Quality is only ever read from a request; it has no writer.
void from_json(const nlohmann::json& j, Quality& v);

struct status {
  uint16_t systemVersion = 0;
  uint16_t mcuVersion = 0;
  uint16_t upTime = 0;
  int32_t statusByte6 = 0;
  int32_t statusByte7 = 0;
  HDMIState hdmiState = HDMIState::noSignal;
  uint16_t groupID = 0;
  uint32_t bitRate = 0;
  std::string linkID;
  bool isValid = false;

  static void to_json(nlohmann::json& j, const status& s);
  // Reads all eight members; a missing member or one of the wrong type
  // throws the JSON library's exception. statusByte6/7 are left as they were.
  static void from_json(const nlohmann::json& j, status& s);
};

inline void to_json(nlohmann::json& j, const status& s) { status::to_json(j, s); }
inline void from_json(const nlohmann::json& j, status& s) { status::from_json(j, s); }

// Reads a status message. Nothing when it holds fewer than 25 bytes; bytes
// past the 25th are ignored. The record comes out with isValid set.
std::optional<status> parseStatus(const uint8_t* data, std::size_t size);

}  // namespace Vision
