#include "core/configuration_controller.hpp"

#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>

#include "assets/default_configuration.hpp"
#include "core/bus.hpp"
#include "core/ini_reader.hpp"
#include "core/message_queue_controller.hpp"

namespace {

// Parsed once, before any component starts.
const nlohmann::json& staticText() {
  static const nlohmann::json text = nlohmann::json::parse(assets::kStaticConfiguration);
  return text;
}

const nlohmann::json& defaultText() {
  static const nlohmann::json text = [] {
    auto t = nlohmann::json::parse(assets::kDefaultServerConfiguration);
    t["serialConnection"] = staticText().at("serialConnection");
    return t;
  }();
  return text;
}

// The loop wakes at least this often to notice that it should end.

}  // namespace

ConfigurationController::ConfigurationController(const std::string& folder)
    : m_endpoint(kEndpoint), m_configFile(folder + "config.ini") {
  showToast("Welcome belvantor SDK");
  if (readConfigurationFromFile()) {
    spdlog::info("Configuration files read and parse into json object.");
  } else {
    spdlog::error("Configuration files could not load so loading default configuration.");
    loadDefaultConfiguration();
  }
  loadStaticConfiguration();

  auto context = MessageQueueController::getInstance().getSocketContext();
  m_socket = zmq::socket_t(*context, zmq::socket_type::rep);
  m_socket.set(zmq::sockopt::linger, 0);
  m_socket.bind(m_endpoint);
  m_thread = std::thread([this] { processMessages(); });
}

ConfigurationController::~ConfigurationController() {
  m_stop.raise();
  if (m_thread.joinable()) m_thread.join();
  bus::unbindAndClose(m_socket, m_endpoint);
}

bool ConfigurationController::readConfigurationFromFile() {
  std::ifstream file(m_configFile, std::ios::binary);
  if (!file.is_open()) {
    spdlog::info("Configuration file could not load or does not exist.");
    showToast("Configuration file could be corrupt or does not exist, SDK is continuing with default configurations.");
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  m_configuration["server"] = ini::parse(text);
  return true;
}

void ConfigurationController::addMissing(const nlohmann::json& text) {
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
    return m_configuration.at(key);
  } catch (const std::exception& e) {
    spdlog::error("{0}", e.what());
    return nullptr;
  }
}

std::string ConfigurationController::handleRequest(const std::string& request) {
  const auto command = nlohmann::json::parse(request).at("command").get<std::string>();
  return getConfiguration(command).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Blocks until a request comes or the service ends.
void ConfigurationController::processMessages() {
  bus::serveLoop({bus::replier(
                     m_socket, [this](const std::string& request) { return handleRequest(request); }, "null",
                     spdlog::level::err)},
                 m_stop);
}
