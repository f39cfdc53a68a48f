/*
 * Implements the shared bus plumbing on top of the process's message-queue context. Endpoint names
 * are pushed one message each to the inproc registries from a throwaway PUSH socket, while ask()
 * and requestConfiguration() each use a short-lived REQ socket. serveLoop polls the sockets'
 * notification descriptors, the plain descriptors and the stop signal's eventfd together, and
 * serves at most one watch or the timer per pass. The deadline part is written by deadlinePart and
 * read back by readDeadlinePart, and Intake's split also reads it. Wakeup wraps a non-blocking
 * eventfd counter: notify adds one and drain resets it.
 */
#include "bus/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <spdlog/spdlog.h>
#include <system_error>

#include "bus/message_queue_controller.hpp"

namespace bus {
namespace {

// The kind is noted with the controller only when opening, and before the name is pushed; the 1000
// ms linger lets queued names still leave for up to a second after close().
void announce(const std::vector<Endpoint>& endpoints, const char* registry, bool open) {
  auto& controller = MessageQueueController::getInstance();
  zmq::socket_t push(*controller.getSocketContext(), zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 1000);
  push.connect(registry);
  for (const auto& endpoint : endpoints) {
    if (open) controller.noteEndpointKind(endpoint.name, endpoint.kind == EndpointKind::request);
    pushNoWait(push, endpoint.name);
  }
  push.close();
}

}  // namespace

void announceOpen(const std::vector<Endpoint>& endpoints) { announce(endpoints, "inproc://opensocket", true); }

void announceClosed(const std::vector<Endpoint>& endpoints) {
  announce(endpoints, "inproc://closedsocket", false);
}

nlohmann::json requestConfiguration(const std::string& endpoint, const std::string& key) {
  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t req(*context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(endpoint);
  const std::string request = nlohmann::json{{"command", key}}.dump();
  try {
    req.send(zmq::buffer(request), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    if (e.num() != EAGAIN) throw;
  }
  zmq::message_t reply;
  for (;;) {
    if (req.recv(reply, zmq::recv_flags::none) && reply.size() > 0) break;
  }
  return nlohmann::json::parse(reply.to_string());
}

std::string deadlinePart(std::chrono::steady_clock::time_point deadline) {
  const std::int64_t count = deadline.time_since_epoch().count();
  // The int64 count's eight bytes are copied in memory order, so only this process can read them
  // back.
  return std::string(reinterpret_cast<const char*>(&count), sizeof count);
}

std::optional<std::chrono::steady_clock::time_point> readDeadlinePart(const std::string& part) {
  std::int64_t count = 0;
  // Size is the only test: any part of exactly eight bytes is read as a deadline.
  if (part.size() != sizeof count) return std::nullopt;
  std::memcpy(&count, part.data(), sizeof count);
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count));
}

bool pushNoWait(zmq::socket_t& socket, const void* data, size_t size) {
  try {
    // With dontwait, a send that would block comes back as an empty optional or as EAGAIN; both
    // report false.
    return socket.send(zmq::const_buffer(data, size), zmq::send_flags::dontwait).has_value();
  } catch (const zmq::error_t& e) {
    if (e.num() == EAGAIN) return false;
    throw;
  }
}

// EFD_NONBLOCK keeps notify() and drain() from ever blocking; several notifies are cleared by one
// drain, since reading returns and zeroes the whole counter.
Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() {
  if (m_fd >= 0) ::close(m_fd);
}

void Wakeup::notify() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void Wakeup::drain() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

void serveLoop(const std::vector<Watch>& watches, const StopSignal& stop, const Timer& timer) {
  // Blocks in poll() on the sockets' notification descriptors beside the
  // plain ones. A socket's descriptor only says that the socket has news, so
  // each pass asks every socket for ZMQ_EVENTS before it blocks, and after a
  // wake-up asks again those whose descriptor woke it. (zmq_poll asks every
  // socket twice and polls twice per blocking wait; on a request loop that is
  // most of the calls a request costs.)
  std::vector<pollfd> fds;
  // Entry i of fds belongs to watches[i]; the stop's descriptor is always last, which the return
  // check below relies on.
  for (const auto& w : watches) fds.push_back({w.socket ? w.socket->get(zmq::sockopt::fd) : w.fd, POLLIN, 0});
  fds.push_back({stop.fd(), POLLIN, 0});
  std::vector<bool> ready(watches.size());
  const auto hasMessage = [](zmq::socket_t& socket) {
    return (socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
  };
  for (;;) {
    long timeout = -1;
    std::optional<std::chrono::steady_clock::time_point> due;
    if (timer.next) due = timer.next();
    if (due) {
      // Rounding up keeps a due time 0.3 ms away from becoming a 0 ms poll that spins; a time
      // already past clamps to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      timeout = std::max<long>(0, static_cast<long>(left.count()));
    }
    for (const auto& w : watches) {
      if (w.onLoopWaits) w.onLoopWaits(true);
    }
    bool anyMessage = false;
    for (size_t i = 0; i < watches.size(); ++i) {
      ready[i] = watches[i].socket ? hasMessage(*watches[i].socket) : (watches[i].pending && watches[i].pending());
      anyMessage = anyMessage || ready[i];
    }
    // When a message is already known, the poll uses a zero time-out only to refresh the stop and
    // the plain descriptors.
    const int polled = ::poll(fds.data(), fds.size(), anyMessage ? 0 : static_cast<int>(timeout));
    for (const auto& w : watches) {
      if (w.onLoopWaits) w.onLoopWaits(false);
    }
    if (polled < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // The stop wins over any ready watch, so a raised stop ends the loop even with messages
    // waiting.
    if (fds.back().revents & POLLIN) return;
    bool served = false;
    for (size_t i = 0; i < watches.size() && !served; ++i) {
      if (watches[i].socket) {
        // The socket is asked again only after a blocking wait; with watches A and B where only B
        // had a message, A is not asked and B is served.
        if (!ready[i] && !anyMessage && (fds[i].revents & POLLIN)) ready[i] = hasMessage(*watches[i].socket);
      } else {
        ready[i] = ready[i] || (fds[i].revents & POLLIN) != 0;
      }
      if (!ready[i]) continue;
      served = true;
      try {
        watches[i].onReadable();
      } catch (const std::exception& e) {
        SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), watches[i].failureLevel, "{0}", e.what());
      }
    }
    // The timer runs only on a pass that served nothing, so a steady flow of readable watches
    // delays it.
    if (!served && due && std::chrono::steady_clock::now() >= *due && timer.run) {
      try {
        timer.run();
      } catch (const std::exception& e) {
        spdlog::warn("{0}", e.what());
      }
    }
  }
}

std::optional<std::string> ask(const std::string& endpoint, const std::string& request,
                               std::chrono::milliseconds timeout, const StopSignal* stop) {
  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t req(*context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect(endpoint);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string until = deadlinePart(deadline);
  // The whole request goes once its first part is queued.
  if (!req.send(zmq::buffer(until), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return std::nullopt;
  req.send(zmq::buffer(request), zmq::send_flags::none);
  zmq::pollitem_t items[2] = {{req.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, stop ? stop->fd() : -1, ZMQ_POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A zero timeout, or one used up by earlier waits, returns nothing without polling.
    if (left.count() <= 0) return std::nullopt;
    try {
      zmq::poll(items, stop ? 2 : 1, left);
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      throw;
    }
    // The stop is checked before the reply, so a raised stop discards a reply that came in the
    // same wake-up.
    if (stop && (items[1].revents & ZMQ_POLLIN)) return std::nullopt;
    if (items[0].revents & ZMQ_POLLIN) {
      zmq::message_t reply;
      if (req.recv(reply, zmq::recv_flags::dontwait)) return reply.to_string();
    }
  }
}

void unbindAndClose(zmq::socket_t& socket, const std::string& endpoint) {
  if (socket.handle() == nullptr) return;
  try {
    socket.unbind(endpoint);
  } catch (const zmq::error_t&) {
    // Never bound (a constructor that failed part-way): nothing to free.
  }
  // A zero linger drops anything still queued, so close() returns at once.
  socket.set(zmq::sockopt::linger, 0);
  socket.close();
}

Request parseRequest(const std::string& text) {
  Request request;
  request.args = nlohmann::json::parse(text);
  // For example, {"command":"get","id":3} gives command "get" and args {"id":3}; a missing or
  // non-text "command" throws.
  request.command = request.args.at("command").get<std::string>();
  request.args.erase("command");
  return request;
}

}  // namespace bus
