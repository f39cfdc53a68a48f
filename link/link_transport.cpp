// LinkTransport: the exchange with the device behind a link (see the header).
#include "link/link_transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Owed replies remembered at most; the oldest is forgotten first.
constexpr size_t kOwedMax = 32;

void logTimeout(int attempt) { spdlog::info("Command response time out,  retrying : {0}", attempt); }

bool hasShape(const uint8_t* message, size_t size, const std::vector<uint8_t>& prefix, size_t minLength) {
  if (size < std::max(prefix.size(), minLength)) return false;
  return prefix.empty() || std::memcmp(message, prefix.data(), prefix.size()) == 0;
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

}  // namespace

LinkTransport::LinkTransport(SerialPort& port, zmq::socket_t& responses, const bus::StopSignal& stop,
                             LinkTransportTimings timings)
    : m_port(port), m_responses(responses), m_stop(stop), m_timings(timings) {}

void LinkTransport::forgetExpired() {
  const auto now = std::chrono::steady_clock::now();
  while (!m_owed.empty() && now - m_owed.front().writtenAt > m_timings.lateReplyHorizon) m_owed.pop_front();
}

std::optional<LinkTransport::Owed> LinkTransport::settle(const uint8_t* message, size_t size) {
  forgetExpired();
  for (auto it = m_owed.begin(); it != m_owed.end(); ++it) {
    if (!hasShape(message, size, it->prefix, it->minLength)) continue;
    Owed owed = std::move(*it);
    m_owed.erase(it);
    return owed;
  }
  return std::nullopt;
}

void LinkTransport::drain() {
  zmq::message_t message;
  while (!stopped() && m_responses.recv(message, zmq::recv_flags::dontwait)) {
    settle(static_cast<const uint8_t*>(message.data()), message.size());
  }
  spdlog::info("Socket flushed.");
}

void LinkTransport::write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  if (size == 0) return;
  m_port.write(data, size, timeout);  // a failed write shows as a missing reply
}

std::optional<LinkReply> LinkTransport::waitForReply(const ExpectedReply& expect, uint64_t exchange,
                                                     Deadline deadline) {
  auto end = std::chrono::steady_clock::now() + m_timings.responseWait;
  if (deadline && *deadline < end) end = *deadline;
  zmq::pollitem_t items[2] = {{m_responses.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, m_stop.fd(), ZMQ_POLLIN, 0}};
  zmq::message_t message;
  for (;;) {
    if (m_portFailed) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    try {
      zmq::poll(items, 2, left);
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      throw;
    }
    if (items[1].revents & ZMQ_POLLIN) return std::nullopt;
    if (!m_responses.recv(message, zmq::recv_flags::dontwait)) continue;
    const auto* bytes = static_cast<const uint8_t*>(message.data());
    const size_t size = std::min(message.size(), kReplyBufferSize);
    if (!hasShape(bytes, size, expect.prefix, expect.minLength)) {
      settle(bytes, size);  // somebody's late reply, or a frame nobody waits for
      continue;
    }
    const auto owed = settle(bytes, size);
    if (owed && owed->exchange != exchange) {
      spdlog::info("Late reply dropped.");
      continue;
    }
    LinkReply reply;
    reply.data.assign(kReplyBufferSize, 0);
    std::memcpy(reply.data.data(), bytes, size);
    const size_t strip = std::min(expect.routeBytes, size);
    reply.data.erase(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(strip));
    reply.length = size - strip;
    return reply;
  }
}

std::optional<LinkReply> LinkTransport::exchange(const Exchange& x) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t id = ++m_exchangeCount;
  drain();
  bool waited = false;
  for (int attempt = 1; attempt <= x.attempts; ++attempt) {
    if (stopped() || m_portFailed || passed(x.deadline)) break;
    if (attempt > 1) m_port.discardOutput();  // the last attempt's bytes, if the port still holds them
    write(x.data, x.size, x.writeTimeout);
    if (!x.expect) {
      if (x.logAttempts) logTimeout(attempt);
      continue;
    }
    if (!x.expect->prefix.empty()) {
      if (m_owed.size() >= kOwedMax) m_owed.pop_front();
      m_owed.push_back({x.expect->prefix, x.expect->minLength, id, std::chrono::steady_clock::now()});
    }
    waited = true;
    for (int w = 0; w < x.waitsPerWrite; ++w) {
      if (auto reply = waitForReply(*x.expect, id, x.deadline)) {
        if (x.logAttempts) spdlog::info("Response received.");
        keepLastOwed(id);
        return reply;
      }
      if (stopped() || m_portFailed || passed(x.deadline)) break;
    }
    if (x.logAttempts) logTimeout(attempt);
  }
  if (waited) {
    m_port.discardOutput();
    keepLastOwed(id);
  }
  return std::nullopt;
}

// Of an exchange's unanswered writes only the last is still expected: the
// earlier ones were lost or are answered by now, and each entry kept too
// many would cost a later exchange its answer.
void LinkTransport::keepLastOwed(uint64_t exchange) {
  bool newest = true;
  for (auto it = m_owed.end(); it != m_owed.begin();) {
    --it;
    if (it->exchange != exchange) continue;
    if (newest) {
      newest = false;
    } else {
      it = m_owed.erase(it);
    }
  }
}

void LinkTransport::send(const uint8_t* data, size_t size, std::chrono::milliseconds writeTimeout,
                         Deadline deadline) {
  std::lock_guard<std::mutex> lock(m_mutex);
  drain();
  if (passed(deadline)) return;
  write(data, size, writeTimeout);
}
