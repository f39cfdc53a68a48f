#pragma once
// The configuration service: reads config.ini (or the built-in defaults),
// adds the built-in static settings and answers configuration requests at
// "inproc://v1/configuration" with the bare JSON value of the asked key.

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "core/notification_handler.hpp"

class ConfigurationController : public NotificationHandler {
 public:
  explicit ConfigurationController(const std::string& folder = "../cfg/");
  ~ConfigurationController();  // only tests end the service; the program never does

  ConfigurationController(const ConfigurationController&) = delete;
  ConfigurationController& operator=(const ConfigurationController&) = delete;

  bool readConfigurationFromFile();
  void loadDefaultConfiguration();
  void loadStaticConfiguration();
  nlohmann::json getConfiguration(const std::string& key);
  void processMessages();

  static constexpr const char* kEndpoint = "inproc://v1/configuration";

 private:
  void addMissing(const nlohmann::json& text);
  std::string handleRequest(const std::string& request);

  std::string m_endpoint;
  std::string m_configFile;
  std::map<std::string, nlohmann::json> m_configuration;
  std::unique_ptr<bus::Intake> m_requests;
  // The endpoint, the request loop ("config") and its intake, and the stop
  // that ends them (tests only). Last: its stop runs before any member above
  // goes.
  bus::Lifecycle m_lifecycle;
};
