/*
 * Helpers for tests that talk to the message bus. They send a single request and wait for its
 * reply through bus::ask, poll the controller's registry for an endpoint's open state, and make
 * names unique per process and call.
 */
#include "tests/support/bus_client.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"

namespace testsupport {

std::optional<std::string> busRequest(const std::string& endpoint, const std::string& text,
                                      std::chrono::milliseconds timeout) {
  return bus::ask(endpoint, text, timeout);
}

bool waitForEndpointState(const std::string& endpoint, bool open, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& controller = MessageQueueController::getInstance();
  // Polls every millisecond. The final check after the deadline means a zero timeout still looks
  // once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (controller.getSocketStatus(endpoint) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return controller.getSocketStatus(endpoint) == open;
}

std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  // The process id keeps concurrent test processes apart, and the atomic counter keeps calls
  // within one process apart.
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace testsupport
