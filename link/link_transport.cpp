// LinkTransport: the exchange with the device behind a link (see the header).
#include "link/link_transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Owed replies remembered at most; the oldest is forgotten first.
constexpr size_t kOwedMax = 32;
constexpr std::chrono::milliseconds kProbeWriteTimeout{5};

void logTimeout(int attempt) { spdlog::info("Command response time out,  retrying : {0}", attempt); }

bool hasShape(const uint8_t* message, size_t size, const std::vector<uint8_t>& prefix, size_t minLength) {
  if (size < std::max(prefix.size(), minLength)) return false;
  return prefix.empty() || std::memcmp(message, prefix.data(), prefix.size()) == 0;
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

}  // namespace

LinkTransport::LinkTransport(SerialPort& port, zmq::socket_t& responses, const bus::StopSignal& stop,
                             LinkTransportTimings timings, LineProbe probe, std::string linkID)
    : m_port(port),
      m_responses(responses),
      m_stop(stop),
      m_timings(timings),
      m_probe(std::move(probe)),
      m_linkID(std::move(linkID)) {}

void LinkTransport::heard() {
  ++m_framesHeard;
  m_lineEvent.notify();
}

void LinkTransport::setPortFailed(bool failed) {
  m_portFailed = failed;
  if (failed) m_lineEvent.notify();
}

void LinkTransport::forgetExpired() {
  const auto now = std::chrono::steady_clock::now();
  m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(), [now](const Owed& o) { return now > o.expires; }),
               m_owed.end());
}

// A reply of a shape settles the oldest write owed that shape; only a
// message that no such write is owed, and no probe's answer, takes the
// oldest write owed any answer.
std::optional<LinkTransport::Owed> LinkTransport::settle(const uint8_t* message, size_t size) {
  forgetExpired();
  const bool probeReply = isProbeReply(message, size);
  auto match = m_owed.end();
  for (auto it = m_owed.begin(); it != m_owed.end(); ++it) {
    if (!hasShape(message, size, it->prefix, it->minLength)) continue;
    const bool anyAnswer = it->prefix.empty() && it->minLength == 0;
    if (anyAnswer && probeReply) continue;
    if (!anyAnswer) {
      match = it;
      break;
    }
    if (match == m_owed.end()) match = it;
  }
  if (match == m_owed.end()) return std::nullopt;
  Owed owed = std::move(*match);
  m_owed.erase(match);
  return owed;
}

void LinkTransport::settleOwn(uint64_t exchange) {
  const auto it = std::find_if(m_owed.begin(), m_owed.end(), [exchange](const Owed& o) { return o.exchange == exchange; });
  if (it != m_owed.end()) m_owed.erase(it);
}

// An answer of any kind is expected while its exchange runs; once the
// exchange is over, only a copy's, and only as late as the exchange's own
// answer came (expectCopiesAsLate).
void LinkTransport::owe(const ExpectedReply& expect, uint64_t exchange, bool probe) {
  if (m_owed.size() >= kOwedMax) m_owed.pop_front();
  const auto now = std::chrono::steady_clock::now();
  const auto expires = expect.takesAnyAnswer() ? std::chrono::steady_clock::time_point::max()
                                               : now + m_timings.lateReplyHorizon;
  m_owed.push_back({expect.prefix, expect.minLength, exchange, now, expires, probe});
}

void LinkTransport::expectCopiesAsLate(uint64_t exchange, std::chrono::steady_clock::duration latency) {
  for (auto& o : m_owed) {
    if (o.exchange == exchange) o.expires = o.writtenAt + latency + m_timings.responseWait;
  }
}

void LinkTransport::drain() {
  const uint64_t frames = m_framesHeard.load();
  zmq::message_t message;
  while (!stopped() && m_responses.recv(message, zmq::recv_flags::dontwait)) {
    settle(static_cast<const uint8_t*>(message.data()), message.size());
  }
  if (!stopped()) m_framesDrained = frames;
  spdlog::info("Socket flushed.");
}

bool LinkTransport::write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  if (size == 0) return false;
  const uint64_t frames = m_framesDrained;
  // A new write starts the count again only once the line has spoken since
  // the oldest unheard one.
  if (!m_unheardSince || frames != m_unheardMark) {
    if (m_silenceReported) {
      m_silenceReported = false;
      spdlog::info("Link id: {0} answers again.", m_linkID);
    }
    m_unheardSince = std::chrono::steady_clock::now();
    m_unheardMark = frames;
    m_unheardWaitEnded = false;
    m_lastProbe.reset();
  }
  return m_port.write(data, size, timeout) == static_cast<int>(size);
}

// However late, a probe's answer answers no command.
bool LinkTransport::isProbeReply(const uint8_t* message, size_t size) const {
  return !m_probe.expect.prefix.empty() && hasShape(message, size, m_probe.expect.prefix, m_probe.expect.minLength);
}

bool LinkTransport::lineSilent() const {
  return m_unheardSince && m_framesDrained == m_unheardMark &&
         (m_unheardWaitEnded || std::chrono::steady_clock::now() - *m_unheardSince >= m_timings.responseWait);
}

LinkTransport::Wait LinkTransport::waitFor(const ExpectedReply* expect, uint64_t exchange, Deadline deadline,
                                           std::optional<uint64_t> statusesAfter,
                                           std::optional<uint64_t> framesAfter) {
  auto end = std::chrono::steady_clock::now() + m_timings.responseWait;
  if (deadline && *deadline < end) end = *deadline;
  zmq::pollitem_t items[3] = {{m_responses.handle(), 0, ZMQ_POLLIN, 0},
                              {nullptr, m_lineEvent.fd(), ZMQ_POLLIN, 0},
                              {nullptr, m_stop.fd(), ZMQ_POLLIN, 0}};
  zmq::message_t message;
  for (;;) {
    if (m_portFailed) return {};
    // The channel first, and the frames heard counted before it is read:
    // the dispatcher pushes a frame's answer before the frame is told as
    // heard, so the answers of the frames counted are taken by then.
    const uint64_t frames = m_framesHeard.load();
    while (m_responses.recv(message, zmq::recv_flags::dontwait)) {
      const auto* bytes = static_cast<const uint8_t*>(message.data());
      const size_t size = std::min(message.size(), kReplyBufferSize);
      if (expect == nullptr || !hasShape(bytes, size, expect->prefix, expect->minLength) ||
          (expect->takesAnyAnswer() && isProbeReply(bytes, size))) {
        settle(bytes, size);  // somebody's late reply, or a frame nobody waits for
        continue;
      }
      const auto owed = settle(bytes, size);
      if (owed && owed->exchange != exchange) {
        if (!owed->probe) spdlog::info("Late reply dropped.");
        continue;
      }
      LinkReply reply;
      reply.data.assign(kReplyBufferSize, 0);
      std::memcpy(reply.data.data(), bytes, size);
      const size_t strip = std::min(expect->routeBytes, size);
      reply.data.erase(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(strip));
      reply.length = size - strip;
      return {std::move(reply), true};
    }
    if (statusesAfter && m_statusesHeard.load() > *statusesAfter) {
      settleOwn(exchange);
      LinkReply reply;
      reply.data.assign(kReplyBufferSize, 0);
      return {std::move(reply), true};
    }
    m_framesDrained = frames;
    if (framesAfter && frames > *framesAfter) return {std::nullopt, true};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    try {
      zmq::poll(items, 3, left);
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      throw;
    }
    if (items[2].revents & ZMQ_POLLIN) return {};
    if (items[1].revents & ZMQ_POLLIN) m_lineEvent.drain();
  }
}

LinkTransport::Wait LinkTransport::askTheLine(const ExpectedReply* expect, uint64_t exchange, Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (m_probe.bytes.empty()) return {};
  if (!m_silenceReported) {
    m_silenceReported = true;
    spdlog::warn("Link id: {0} does not answer: no command is sent to it until it does.", m_linkID);
  }
  const uint64_t frames = m_framesDrained;
  // A probe still unanswered asks for all: the line is waited on, as long
  // as the exchange may wait, whether or not a new probe goes out.
  if (!m_lastProbe || now - *m_lastProbe >= m_timings.silentLineProbe) {
    m_lastProbe = now;
    write(m_probe.bytes.data(), m_probe.bytes.size(), kProbeWriteTimeout);
    if (!m_probe.expect.prefix.empty()) owe(m_probe.expect, ++m_exchangeCount, true);
  }
  Wait heard = waitFor(expect, exchange, deadline, std::nullopt, frames);
  if (!heard.heard) m_port.discardOutput();  // the probe too, if the port still holds it
  return heard;
}

std::optional<LinkReply> LinkTransport::exchange(const Exchange& x) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t id = ++m_exchangeCount;
  try {
    return exchangeLocked(x, id);
  } catch (...) {
    // An answer of any kind stays expected only while the exchange runs.
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [id](const Owed& o) { return o.exchange == id && o.prefix.empty(); }),
                 m_owed.end());
    throw;
  }
}

std::optional<LinkReply> LinkTransport::exchangeLocked(const Exchange& x, uint64_t id) {
  const ExpectedReply* expect = x.expect ? &*x.expect : nullptr;
  drain();
  bool waited = false;
  std::optional<std::chrono::steady_clock::time_point> firstWrite;
  const auto answered = [&](Wait& w) {
    if (x.logAttempts) spdlog::info("Response received.");
    keepLastOwed(id);
    if (expect->takesAnyAnswer() && firstWrite) expectCopiesAsLate(id, std::chrono::steady_clock::now() - *firstWrite);
    return std::move(w.reply);
  };
  for (int attempt = 1; attempt <= x.attempts; ++attempt) {
    if (stopped() || m_portFailed || passed(x.deadline)) break;
    if (x.heldWhileSilent && lineSilent()) {
      // Nothing has come from the line since an earlier write: ask before
      // adding a copy. Once this exchange has written, its own late answer
      // may come meanwhile.
      Wait asked = askTheLine(waited ? expect : nullptr, id, x.deadline);
      if (asked.reply) return answered(asked);
      if (!asked.heard) break;
    }
    if (attempt > 1) m_port.discardOutput();  // the last attempt's bytes, if the port still holds them
    const uint64_t statuses = m_statusesHeard.load();
    if (!firstWrite) firstWrite = std::chrono::steady_clock::now();
    write(x.data, x.size, x.writeTimeout);
    if (!expect) {
      if (x.logAttempts) logTimeout(attempt);
      continue;
    }
    owe(*expect, id);
    waited = true;
    const auto statusesAfter = expect->takesAnyAnswer() ? std::optional<uint64_t>(statuses) : std::nullopt;
    for (int w = 0; w < x.waitsPerWrite; ++w) {
      Wait got = waitFor(expect, id, x.deadline, statusesAfter, std::nullopt);
      if (got.reply) return answered(got);
      if (stopped() || m_portFailed || passed(x.deadline)) break;
    }
    // A wait that ended (its time, or the client's) with nothing at all heard
    // since the write: the line is silent.
    if (m_framesDrained == m_unheardMark) m_unheardWaitEnded = true;
    if (x.logAttempts) logTimeout(attempt);
  }
  if (waited) {
    m_port.discardOutput();
    keepLastOwed(id);
    // A command that failed is not answered later by anything one could
    // tell from the answer of the next.
    if (expect->takesAnyAnswer()) settleOwn(id);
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

bool LinkTransport::send(const uint8_t* data, size_t size, std::chrono::milliseconds writeTimeout, Deadline deadline,
                         bool heldWhileSilent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  drain();
  if (passed(deadline)) return false;
  if (heldWhileSilent && lineSilent() && !askTheLine(nullptr, 0, deadline).heard) return false;
  return write(data, size, writeTimeout);
}
