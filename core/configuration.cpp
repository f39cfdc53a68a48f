/*
 * Reads typed settings from parsed JSON configuration replies and reports failures as Error, whose
 * message names the current source, the section, the key and the offending value. Ports are
 * checked as decimal text from 1 to 65535 and kept as text. The API ports travel between processes
 * as three environment variables: apiPortsEnvironment() writes them and apiPortsFromEnvironment()
 * reads the same names. from_json overloads fill the server and device structures, and portInfo
 * also writes back to JSON.
 */
#include "core/configuration.hpp"

#include "core/log_folding.hpp"
#include "core/version.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Configuration {

namespace {

// setSource() and source() may run on different threads, so sourceText is read and written only
// under this mutex.
std::mutex sourceMutex;
std::string sourceText = "the configuration";

std::string describe(Error::Kind kind, const std::string& section, const std::string& key, const std::string& value,
                     const std::string& reason) {
  // source() takes sourceMutex, so describe() must not be called with that mutex held.
  const std::string where = source() + ": section [" + section + "]";
  switch (kind) {
    case Error::Kind::missingSection:
      return where + " is missing (section names are matched without regard to case)";
    case Error::Kind::missingKey:
      return where + " has no key \"" + key + "\"";
    case Error::Kind::notText:
      return where + ", key \"" + key + "\": the value is not a text";
    case Error::Kind::badPort:
      return where + ", key \"" + key + "\": \"" + logging::clipped(value, 40) + "\" is not a port number from 1 to 65535";
    case Error::Kind::badAddress:
      return where + ", key \"" + key + "\": \"" + logging::clipped(value, 40) + "\" cannot be listened on: " + reason;
  }
  // Reached only for a value outside the listed kinds.
  return where;
}

// The section's object, or Error when the file has no such section (the
// reply then holds null, or the whole reply is null for a file without
// sections).
const nlohmann::json& sectionOf(const nlohmann::json& j, const char* section) {
  // A reply that is not a JSON object is reported as a missing section.
  if (!j.is_object()) throw Error(Error::Kind::missingSection, section, "", "");
  return j;
}

std::string readText(const nlohmann::json& j, const char* section, const char* key) {
  const auto it = sectionOf(j, section).find(key);
  if (it == j.end()) throw Error(Error::Kind::missingKey, section, key, "");
  if (!it->is_string()) throw Error(Error::Kind::notText, section, key, "");
  return it->get<std::string>();
}

}  // namespace

// The base class is built first, so describe() reads section and key before they are moved into
// the members.
Error::Error(Kind kind, std::string section, std::string key, const std::string& text, const std::string& reason)
    : std::runtime_error(describe(kind, section, key, text, reason)),
      m_kind(kind),
      m_section(std::move(section)),
      m_key(std::move(key)) {}

void setSource(const std::string& description) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  sourceText = description;
}

std::string source() {
  std::lock_guard<std::mutex> lock(sourceMutex);
  return sourceText;
}

std::string webAppUrl(const std::string& webPort, const std::string& httpPort, const std::string& visionPort) {
  return "http://127.0.0.1:" + webPort + "/?port=" + httpPort + "&version=" + version::kText +
         "&vision_port=" + visionPort;
}

namespace {
constexpr const char* kHttpPortVariable = "BELVANTOR_HTTP_PORT";
constexpr const char* kWebSocketPortVariable = "BELVANTOR_WEBSOCKET_PORT";
constexpr const char* kVisionPortVariable = "BELVANTOR_VISION_PORT";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to empty both give an empty string.
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

std::vector<std::string> apiPortsEnvironment(const ApiPorts& ports) {
  // Each entry has the form NAME=value, ready to place in a child process's environment.
  return {std::string(kHttpPortVariable) + "=" + ports.http,
          std::string(kWebSocketPortVariable) + "=" + ports.websocket,
          std::string(kVisionPortVariable) + "=" + ports.vision};
}

ApiPorts apiPortsFromEnvironment() {
  return {variable(kHttpPortVariable), variable(kWebSocketPortVariable), variable(kVisionPortVariable)};
}

std::string readPort(const nlohmann::json& j, const char* section, const char* key) {
  const std::string text = readText(j, section, key);
  // At most five digits keeps value below 100000, so the accumulation cannot overflow.
  bool ok = !text.empty() && text.size() <= 5;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  // "0", "65536", "+80" and "" all throw. "080" passes as 80 and is returned unchanged as "080".
  if (!ok || value < 1 || value > 65535) throw Error(Error::Kind::badPort, section, key, text);
  return text;
}

void from_json(const nlohmann::json& j, HttpServerConfiguration& c) {
  c.address = readText(j, "httpserver", "address");
  c.port = readPort(j, "httpserver", "port");
  c.vision_port = readPort(j, "httpserver", "vision_port");
}

void from_json(const nlohmann::json& j, WebServerConfiguration& c) {
  c.address = readText(j, "webserver", "address");
  c.port = readPort(j, "webserver", "port");
}

void from_json(const nlohmann::json& j, WebSocketConfiguration& c) {
  c.address = readText(j, "websocket", "address");
  c.port = readPort(j, "websocket", "port");
}

namespace Device {

void from_json(const nlohmann::json& j, usbConnection& c) {
  // A missing key throws the JSON library's out_of_range, and a wrong type throws its type_error,
  // instead of Configuration::Error.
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
  // A null target becomes an object. Members of an existing object other than these four are kept.
  if (j.is_null()) j = nlohmann::json::object();
  j["baudrate"] = p.baudrate;
  j["stopBits"] = p.stopBits;
  j["bitCount"] = p.bitCount;
  j["flowControl"] = p.flowControl;
}

// This free function is the one the JSON library finds by argument-dependent lookup; it forwards
// to the static member.
void to_json(nlohmann::json& j, const portInfo& p) { portInfo::to_json(j, p); }

}  // namespace Device
}  // namespace Configuration
