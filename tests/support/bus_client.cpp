#include "tests/support/bus_client.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <zmq.hpp>

#include "core/message_queue_controller.hpp"

namespace testsupport {

std::optional<std::string> busRequest(const std::string& endpoint, const std::string& text,
                                      std::chrono::milliseconds timeout) {
  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t req(*context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(endpoint);
  req.send(zmq::buffer(text), zmq::send_flags::none);
  zmq::pollitem_t item{req.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, timeout) == 0) return std::nullopt;
  zmq::message_t reply;
  if (!req.recv(reply, zmq::recv_flags::dontwait)) return std::nullopt;
  return reply.to_string();
}

bool waitForEndpointState(const std::string& endpoint, bool open, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& controller = MessageQueueController::getInstance();
  while (std::chrono::steady_clock::now() < deadline) {
    if (controller.getSocketStatus(endpoint) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return controller.getSocketStatus(endpoint) == open;
}

std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace testsupport
