#pragma once
// Records read from configuration replies. Every reader requires every key.
// The three server records come from config.ini, so their readers report in
// words what is wrong and where (Configuration::Error: the file, the
// section, the key); port texts must be decimal port numbers from 1 to
// 65535. The serial records come from built-in texts and throw the JSON
// library's errors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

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

// What a server record's reader found wrong, with the source of the
// configuration, the INI section and the key in its text.
class Error : public std::runtime_error {
 public:
  enum class Kind { missingSection, missingKey, notText, badPort, badAddress };
  // `text` is the value read; `reason`, for badAddress, why it cannot be
  // listened on.
  Error(Kind kind, std::string section, std::string key, const std::string& text, const std::string& reason = {});
  Kind kind() const { return m_kind; }
  const std::string& section() const { return m_section; }
  const std::string& key() const { return m_key; }

 private:
  Kind m_kind;
  std::string m_section;
  std::string m_key;
};

// Where the configuration of this process came from, as error texts name
// it: the configuration file's path, or the built-in defaults. Set by the
// configuration service before any component reads a record.
void setSource(const std::string& description);
std::string source();

void from_json(const nlohmann::json& j, HttpServerConfiguration& c);
void from_json(const nlohmann::json& j, WebServerConfiguration& c);
void from_json(const nlohmann::json& j, WebSocketConfiguration& c);

// The web application's start page, given the web server's port and the
// HTTP server's two ports.
std::string webAppUrl(const std::string& webPort, const std::string& httpPort, const std::string& visionPort);

// The ports of the program's listeners, as the program tells them to the
// web-app server it starts: in the child's environment (its arguments stay
// the address, the port and the process id), so that the start page shows
// them however it is opened.
struct ApiPorts {
  std::string http;
  std::string websocket;
  std::string vision;
};
// "BELVANTOR_HTTP_PORT=<http>", "BELVANTOR_WEBSOCKET_PORT=<websocket>",
// "BELVANTOR_VISION_PORT=<vision>".
std::vector<std::string> apiPortsEnvironment(const ApiPorts& ports);
// The same from this process's environment; a variable not set is empty.
// Reads the environment: call it before starting threads.
ApiPorts apiPortsFromEnvironment();

// Reads the text under `key` of `section` and checks that it is a port
// number; throws Error otherwise.
std::string readPort(const nlohmann::json& j, const char* section, const char* key);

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
