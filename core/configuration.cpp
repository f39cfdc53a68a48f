#include "core/configuration.hpp"

#include <stdexcept>

namespace Configuration {

std::string readPort(const nlohmann::json& j, const char* key) {
  auto text = j.at(key).get<std::string>();
  bool ok = !text.empty() && text.size() <= 5;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || value < 1 || value > 65535)
    throw std::invalid_argument("configuration key \"" + std::string(key) + "\" must be a port number from 1 to 65535, not \"" +
                                text + "\"");
  return text;
}

void from_json(const nlohmann::json& j, HttpServerConfiguration& c) {
  c.address = j.at("address").get<std::string>();
  c.port = readPort(j, "port");
  c.vision_port = readPort(j, "vision_port");
}

void from_json(const nlohmann::json& j, WebServerConfiguration& c) {
  c.address = j.at("address").get<std::string>();
  c.port = readPort(j, "port");
}

void from_json(const nlohmann::json& j, WebSocketConfiguration& c) {
  c.address = j.at("address").get<std::string>();
  c.port = readPort(j, "port");
}

namespace Device {

void from_json(const nlohmann::json& j, usbConnection& c) {
  c.autoScan = j.at("autoScan").get<bool>();
  c.scanInterval = j.at("scanInterval").get<uint64_t>();
  c.corvan_vid = j.at("corvan_vid").get<int32_t>();
  c.corvan_pid = j.at("corvan_pid").get<int32_t>();
  c.klv_vid = j.at("klv_vid").get<int32_t>();
  c.klv_pid = j.at("klv_pid").get<int32_t>();
  c.manufacturerName = j.at("manufacturerName").get<std::string>();
}

void from_json(const nlohmann::json& j, portInfo& p) {
  p.baudrate = j.at("baudrate").get<uint32_t>();
  p.stopBits = j.at("stopBits").get<uint32_t>();
  p.bitCount = j.at("bitCount").get<uint32_t>();
  p.flowControl = j.at("flowControl").get<bool>();
}

void portInfo::to_json(nlohmann::json& j, const portInfo& p) {
  if (j.is_null()) j = nlohmann::json::object();
  j["baudrate"] = p.baudrate;
  j["stopBits"] = p.stopBits;
  j["bitCount"] = p.bitCount;
  j["flowControl"] = p.flowControl;
}

void to_json(nlohmann::json& j, const portInfo& p) { portInfo::to_json(j, p); }

}  // namespace Device
}  // namespace Configuration
