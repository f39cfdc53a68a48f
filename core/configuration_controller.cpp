/*
 * Builds the configuration service's key map and answers requests for its keys over the in-process
 * bus. The constructor reads config.ini through readWholeFile and ini::parse into the "server"
 * key; if the file cannot be read, it copies the built-in default text instead. Either way it then
 * adds any static-text keys still absent, and addMissing never replaces a key already set. Only
 * after the map is filled does it create the intake and start the "config" loop. Each reply then
 * reads m_configuration through getConfiguration.
 */
#include "core/configuration_controller.hpp"
#include "bus/lifecycle.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "assets/default_configuration.hpp"
#include "bus/bus.hpp"
#include "core/configuration.hpp"
#include "core/ini_reader.hpp"
#include "bus/message_queue_controller.hpp"

namespace {

// Parsed once, before any component starts.
const nlohmann::json& staticText() {
  // A function-local static is initialized once, even when threads call this together; a parse
  // error throws out of that first call.
  static const nlohmann::json text = nlohmann::json::parse(assets::kStaticConfiguration);
  return text;
}

const nlohmann::json& defaultText() {
  static const nlohmann::json text = [] {
    // The assignment below replaces any serialConnection the default text has, so the defaults and
    // the static text always agree on that section.
    auto t = nlohmann::json::parse(assets::kDefaultServerConfiguration);
    t["serialConnection"] = staticText().at("serialConnection");
    return t;
  }();
  return text;
}

// A configuration file is a few lines; anything larger is not one.
constexpr off_t kLargestFile = 1024 * 1024;

// The path as the user finds it: absolute when it can be resolved.
std::string shownPath(const std::string& path) {
  // If the file itself does not exist, realpath fails. Its folder is then resolved and the name
  // appended: "../cfg/config.ini" in an existing "../cfg" becomes that folder's absolute path plus
  // "/config.ini". A path with no slash comes back unchanged.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && realpath(path.substr(0, slash + 1).c_str(), resolved))
    return std::string(resolved) + path.substr(slash);
  return path;
}

// The whole file, or nothing and the reason (`missing` when it does not exist).
std::optional<std::string> readWholeFile(const std::string& path, std::string& reason, bool& missing) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open while it waits for a writer.
  // O_NOCTTY keeps a terminal from becoming the controlling one. Both kinds are rejected below as
  // not regular files.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    reason = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    reason = "it is a folder, not a file";
  } else if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file";
  } else if (info.st_size > kLargestFile) {
    reason = "it is larger than 1 MiB";
  } else {
    std::string bytes;
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried, not reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::strerror(errno);
        break;
      }
      if (n == 0) {
        // `text` is set only here at end of file, so every failure path returns nullopt together
        // with its reason.
        text = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
      // Checked again while reading, because the file can grow after fstat.
      if (bytes.size() > static_cast<size_t>(kLargestFile)) {
        reason = "it is larger than 1 MiB";
        break;
      }
    }
  }
  // Reached on every path after a successful open, so the descriptor is never left open.
  close(fd);
  return text;
}

}  // namespace

// The folder is joined to the file name as is, so it must end in a slash: "../cfg/" gives
// "../cfg/config.ini".
ConfigurationController::ConfigurationController(const std::string& folder)
    : m_endpoint(kEndpoint), m_configFile(folder + "config.ini") {
  showToast("Welcome belvantor SDK");
  if (readConfigurationFromFile()) {
    spdlog::info("Configuration files read and parse into json object.");
    Configuration::setSource(shownPath(m_configFile));
  } else {
    spdlog::error("Configuration files could not load so loading default configuration.");
    loadDefaultConfiguration();
    Configuration::setSource("the built-in default configuration");
  }
  loadStaticConfiguration();

  // Never announced: only a WebSocket reaches it from outside.
  bus::IntakeOptions requests;
  requests.announced = false;
  m_requests = std::make_unique<bus::Intake>(m_lifecycle, m_endpoint, "config-intake", requests);
  // Started last, so the loop never sees the map half filled or m_requests unset.
  m_lifecycle.start("config", [this] { processMessages(); });
}

ConfigurationController::~ConfigurationController() { m_lifecycle.stop(); }

bool ConfigurationController::readConfigurationFromFile() {
  std::string reason;
  bool missing = false;
  const std::optional<std::string> text = readWholeFile(m_configFile, reason, missing);
  if (!text) {
    // A file that does not exist is an expected case and is logged at info; any other failure is
    // logged as a warning.
    const auto level = missing ? spdlog::level::info : spdlog::level::warn;
    // The message quotes the defaults' own server section; at() throws if that text lacks one of
    // these keys.
    const nlohmann::json& server = defaultText().at("server");
    const auto port = [&server](const char* section, const char* key) {
      return server.at(section).at(key).get<std::string>();
    };
    spdlog::log(level,
                "Configuration file {0} cannot be read: {1}. The built-in defaults apply: listening on all interfaces "
                "({2}), HTTP API port {3}, WebSocket API port {4}, camera accessory port {5}, web app port {6}.",
                shownPath(m_configFile), reason, server.at("httpserver").at("address").get<std::string>(),
                port("httpserver", "port"), port("websocket", "port"), port("httpserver", "vision_port"),
                port("webserver", "port"));
    spdlog::info("Configuration file could not load or does not exist.");
    showToast("Configuration file could be corrupt or does not exist, SDK is continuing with default configurations.");
    return false;
  }
  // A readable file always counts as read, even when it has no sections and parses to null.
  // "server" is then present, so neither addMissing call replaces it.
  m_configuration["server"] = ini::parse(*text);
  return true;
}

void ConfigurationController::addMissing(const nlohmann::json& text) {
  // Only top-level keys are merged, and a key already present is kept whole: nothing is merged
  // inside it.
  for (const auto& [key, value] : text.items())
    if (m_configuration.find(key) == m_configuration.end()) m_configuration.emplace(key, value);
}

void ConfigurationController::loadDefaultConfiguration() {
  addMissing(defaultText());
  spdlog::info("Configuratuon loaded from default configurations.");
}

void ConfigurationController::loadStaticConfiguration() { addMissing(staticText()); }

nlohmann::json ConfigurationController::getConfiguration(const std::string& key) {
  try {
    // An absent key makes at() throw out_of_range; the reply is then JSON null, which dumps as
    // "null".
    return m_configuration.at(key);
  } catch (const std::exception& e) {
    // The key is a client's (through the WebSocket gateway) and the error
    // quotes it: a line of its call site.
    SPDLOG_ERROR("{0}", e.what());
    return nullptr;
  }
}

std::string ConfigurationController::handleRequest(const std::string& request) {
  // A request that is not JSON, or whose "command" is missing or not text, throws out of here
  // rather than returning a reply.
  const auto command = nlohmann::json::parse(request).at("command").get<std::string>();
  // Values from the file are kept as written and may hold invalid UTF-8. The replace handler
  // writes U+FFFD for such bytes instead of letting dump throw.
  return getConfiguration(command).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Blocks until a request comes or the service ends.
void ConfigurationController::processMessages() {
  bus::serveLoop({bus::replier(
                     *m_requests, [this](const std::string& request) { return handleRequest(request); }, "null",
                     spdlog::level::err)},
                 m_lifecycle.stopSignal());
}
