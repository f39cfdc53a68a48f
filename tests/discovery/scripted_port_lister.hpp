#pragma once
// A port listing that returns what the test scripted. In step mode each
// listing waits until the test lets one more pass run, so a test can run
// discovery pass by pass and look at what each pass reported.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "discovery/port_lister.hpp"

namespace testsupport {

class ScriptedPortLister : public PortLister {
 public:
  explicit ScriptedPortLister(bool stepMode = false) : m_stepMode(stepMode) {}

  void setPorts(std::vector<PortEntry> ports) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports = std::move(ports);
    m_failing = false;
  }
  void setFailing() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = true;
  }

  std::optional<std::vector<PortEntry>> listPorts() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls;
    m_changed.notify_all();
    if (m_stepMode) {
      // Bounded: a test that forgot to let the pass run fails, it does not hang.
      m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_stepMode || m_allowed > 0; });
      if (m_allowed > 0) --m_allowed;
    }
    ++m_passes;
    m_changed.notify_all();
    if (m_failing) return std::nullopt;
    return m_ports;
  }

  // Step mode: lets `n` passes run and waits until the scan has come back
  // for the next one, so everything those passes report has been sent.
  bool runPasses(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const long target = m_passes + n;
    m_allowed += n;
    m_changed.notify_all();
    return m_changed.wait_for(lock, timeout, [&] { return m_passes >= target && m_calls > target; });
  }

  // Free mode: waits until `n` more passes have started.
  bool waitForPasses(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const long target = m_calls + n;
    return m_changed.wait_for(lock, timeout, [&] { return m_calls >= target; });
  }

  // Ends step mode (before the discovery component is destroyed).
  void runFree() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stepMode = false;
    m_changed.notify_all();
  }

  long calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<PortEntry> m_ports;
  bool m_failing = false;
  bool m_stepMode;
  long m_allowed = 0;
  long m_calls = 0;
  long m_passes = 0;
};

}  // namespace testsupport
