#pragma once
// A link registry with discovery on a scripted port list, link handlers on
// emulated dongles, and the helpers its tests share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/configuration_controller.hpp"
#include "bus/message_queue_controller.hpp"
#include "discovery/device_manager.hpp"
#include "tests/discovery/scripted_port_lister.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/dongle_emulator.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_runner.hpp"

namespace registrytest {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCorvanVid = 1155, kCorvanPid = 41887;

using testsupport::eventually;

// Opens ports through termios (pseudo-terminals), failing the opens of a
// port while told to, and counting every attempt.
class PortOpener {
 public:
  SerialPortFactory factory() {
    return [this](const std::string& name, const Configuration::Device::portInfo& info) -> std::unique_ptr<SerialPort> {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_attempts[name];
        if (m_failing.count(name) > 0) return nullptr;
      }
      return m_termios(name, info);
    };
  }
  void setFailing(const std::string& name, bool failing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (failing) {
      m_failing.insert(name);
    } else {
      m_failing.erase(name);
    }
  }
  int attempts(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_attempts.find(name);
    return it == m_attempts.end() ? 0 : it->second;
  }
  int totalAttempts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& [name, count] : m_attempts) n += count;
    return n;
  }

 private:
  SerialPortFactory m_termios = termiosFactory();
  mutable std::mutex m_mutex;
  std::set<std::string> m_failing;
  std::map<std::string, int> m_attempts;
};

inline LinkHandlerOptions fastLink() {
  LinkHandlerOptions o;
  // The version check asks soon and gives up never within a test.
  o.timings.versionCheckWindow = std::chrono::minutes(10);
  o.timings.versionCheckPause = 30ms;
  o.timings.selfRequestListen = 1000ms;
  // Replies are meant to come: long enough for a sanitizer build on a busy
  // machine (three attempts fit in one listen of the version check).
  o.timings.responseWait = 250ms;
  o.timings.attempts = 3;
  o.timings.blockingRounds = 1;
  o.timings.readFailurePause = 5ms;
  return o;
}

inline PortEntry dongle(const std::string& port, const std::string& serial) {
  return {port, kCorvanVid, kCorvanPid, serial};
}

// The registry with its loop running, discovery on `lister`.
class Registry {
 public:
  Registry(std::shared_ptr<testsupport::ScriptedPortLister> lister, PortOpener& opener,
           DeviceManagerOptions options = {}) {
    options.discovery.portLister = std::move(lister);
    options.discovery.multicastGroup = kMulticastGroup;
    options.discovery.multicastPort = m_multicastPort;
    options.discovery.multicastInterface = "127.0.0.1";
    options.discovery.autoScan = true;
    // Passes follow each other quickly unless a test keeps the program's pace.
    if (!options.discovery.scanInterval) options.discovery.scanInterval = 5ms;
    options.openPort = opener.factory();
    options.linkOptions = fastLink();
    options.bundleOptions.unpairedPause = 10ms;
    options.retryInterval = 150ms;
    m_manager = std::make_unique<DeviceManager>(ConfigurationController::kEndpoint, std::move(options));
    m_thread = std::thread([this] { m_manager->listenMessage(); });
  }
  ~Registry() {
    m_manager->stop();
    m_thread.join();
    m_manager.reset();
  }
  DeviceManager& manager() { return *m_manager; }
  // Where discovery listens for accessory announcements (on loopback).
  static constexpr const char* kMulticastGroup = "239.255.77.3";
  int multicastPort() const { return m_multicastPort; }

 private:
  const int m_multicastPort = testsupport::freeLoopbackPort();
  std::unique_ptr<DeviceManager> m_manager;
  std::thread m_thread;
};

// One request to "/v1/device"; the reply text or "<no reply>".
inline std::string device(const std::string& text, std::chrono::milliseconds timeout = 10s) {
  return testsupport::busRequest(DeviceManager::kEndpoint, text, timeout).value_or("<no reply>");
}
inline json linkStatus() { return json::parse(device(R"({"command":"linkStatus"})")); }

// The "linkStatus" entry of `linkID`, or null.
inline json entryOf(const std::string& linkID) {
  const json list = linkStatus();
  for (const auto& e : list.at("data")) {
    if (e.at("linkID") == linkID) return e;
  }
  return nullptr;
}
inline bool listedValid(const std::string& linkID) {
  const json e = entryOf(linkID);
  return !e.is_null() && e.at("isValid") == true;
}
inline bool listedInvalid(const std::string& linkID) {
  const json e = entryOf(linkID);
  return !e.is_null() && e.at("isValid") == false;
}

}  // namespace registrytest
