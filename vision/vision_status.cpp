/*
 * Holds the name tables of the two enums, the bit rate for each quality, the JSON conversion of
 * the status record and the parser of the fixed-layout status message. The enum conversions
 * delegate to the shared NameTable helpers. parseStatus reads big-endian fields at fixed offsets
 * and renders the identity bytes as hex.
 */
#include "vision/vision_status.hpp"

namespace Vision {

const NameTable<HDMIState>& hdmiStateNames() {
  static const NameTable<HDMIState> table = {
      {HDMIState::noSignal, "noSignal"},
      {HDMIState::hd720p, "720p"},
      {HDMIState::hd1080p, "1080p"},
      {HDMIState::unsupported, "unsupported"},
  };
  return table;
}

const NameTable<Quality>& qualityNames() {
  static const NameTable<Quality> table = {
      {Quality::low, "low"},
      {Quality::medium, "medium"},
      {Quality::high, "high"},
  };
  return table;
}

uint32_t qualityBitRate(Quality q) {
  switch (q) {
    case Quality::medium:
      return 2000000;
    case Quality::high:
      return 10000000;
    case Quality::low:
      break;
  }
  // Low, and any value outside the enum, get 100000.
  return 100000;
}

void to_json(nlohmann::json& j, const HDMIState& v) { writeEnumName(j, v, hdmiStateNames()); }
void from_json(const nlohmann::json& j, HDMIState& v) { readEnumName(j, v, hdmiStateNames()); }
void from_json(const nlohmann::json& j, Quality& v) { readEnumName(j, v, qualityNames()); }

void status::to_json(nlohmann::json& j, const status& s) {
  // Resetting j to an empty object drops anything it held before, so the result has exactly the
  // eight members.
  j = nlohmann::json::object();
  j["systemVersion"] = s.systemVersion;
  j["mcuVersion"] = s.mcuVersion;
  j["upTime"] = s.upTime;
  Vision::to_json(j["hdmiState"], s.hdmiState);
  j["groupID"] = s.groupID;
  j["bitRate"] = s.bitRate;
  j["linkID"] = s.linkID;
  j["isValid"] = s.isValid;
}

void status::from_json(const nlohmann::json& j, status& s) {
  // get<> of the unsigned members refuses texts and other types with the
  // library's type error; at() refuses a missing member with out_of_range.
  s.systemVersion = j.at("systemVersion").get<uint16_t>();
  s.mcuVersion = j.at("mcuVersion").get<uint16_t>();
  s.upTime = j.at("upTime").get<uint16_t>();
  Vision::from_json(j.at("hdmiState"), s.hdmiState);
  s.groupID = j.at("groupID").get<uint16_t>();
  s.bitRate = j.at("bitRate").get<uint32_t>();
  s.linkID = j.at("linkID").get<std::string>();
  s.isValid = j.at("isValid").get<bool>();
}

namespace {
// Folds n bytes most significant first. For example, bytes 0x01 0x02 give 258. With n at most 4
// the result fits in 32 bits.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

std::optional<status> parseStatus(const uint8_t* data, std::size_t size) {
  // The size check guarantees that every fixed offset read below, up to byte 20, lies inside the
  // buffer.
  if (data == nullptr || size < statusMessageSize) return std::nullopt;
  status s;
  s.systemVersion = static_cast<uint16_t>(be(data + 0, 2));
  s.mcuVersion = static_cast<uint16_t>(be(data + 2, 2));
  s.upTime = static_cast<uint16_t>(be(data + 4, 2));
  s.statusByte6 = data[6];
  s.statusByte7 = data[7];
  s.hdmiState = static_cast<HDMIState>(data[8]);
  s.groupID = static_cast<uint16_t>(be(data + 9, 2));
  s.bitRate = be(data + 11, 4);
  static const char hex[] = "0123456789abcdef";
  s.linkID.reserve(12);
  // Bytes 15 to 20 become two digits each, high nibble first. For example, a byte 0xA3 yields
  // "a3", giving 12 characters in all, which the reserve above sizes for.
  for (int i = 15; i < 21; ++i) {
    s.linkID.push_back(hex[data[i] >> 4]);
    s.linkID.push_back(hex[data[i] & 0x0f]);
  }
  s.isValid = true;
  return s;
}

}  // namespace Vision
