#pragma once
// Records read from configuration replies. Every reader requires every key
// and throws the JSON library's errors for a missing key or a wrong type.
// Port texts must be decimal port numbers from 1 to 65535.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace Configuration {

struct HttpServerConfiguration {
  std::string address;
  std::string port;
  std::string vision_port;
};

struct WebServerConfiguration {
  std::string address;
  std::string port;
};

struct WebSocketConfiguration {
  std::string address;
  std::string port;
};

void from_json(const nlohmann::json& j, HttpServerConfiguration& c);
void from_json(const nlohmann::json& j, WebServerConfiguration& c);
void from_json(const nlohmann::json& j, WebSocketConfiguration& c);

// Reads the text under `key` and checks that it is a port number; throws
// std::invalid_argument naming the key otherwise.
std::string readPort(const nlohmann::json& j, const char* key);

namespace Device {

struct usbConnection {
  bool autoScan = true;
  uint64_t scanInterval = 250;
  int32_t corvan_vid = 0;
  int32_t corvan_pid = 0;
  int32_t klv_vid = 0;
  int32_t klv_pid = 0;
  std::string manufacturerName;
};

struct portInfo {
  uint32_t baudrate = 115200;
  uint32_t stopBits = 1;
  uint32_t bitCount = 8;
  bool flowControl = false;

  static void to_json(nlohmann::json& j, const portInfo& p);
  bool operator==(const portInfo& o) const {
    return baudrate == o.baudrate && stopBits == o.stopBits && bitCount == o.bitCount && flowControl == o.flowControl;
  }
};

void from_json(const nlohmann::json& j, usbConnection& c);
void from_json(const nlohmann::json& j, portInfo& p);
void to_json(nlohmann::json& j, const portInfo& p);

}  // namespace Device
}  // namespace Configuration
