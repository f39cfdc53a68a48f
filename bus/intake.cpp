// Intake: requests taken as they arrive, bounded, handed out while their
// clients still wait (see the header).
#include "bus/intake.hpp"

#include <poll.h>

#include <cerrno>
#include <spdlog/spdlog.h>
#include <system_error>

#include "bus/message_queue_controller.hpp"

namespace bus {

namespace {

// A request as the ROUTER gives it: the envelope (the sender's identity, the
// parts of its own envelope and the empty part that ends it), then the
// deadline, if one travels, and the text. A sender that puts no empty part
// (a bare DEALER) has every part but the last as its envelope.
Intake::Request split(std::vector<std::string>& parts, Intake::Clock::time_point arrived) {
  Intake::Request request;
  request.arrived = arrived;
  std::size_t body = parts.size() - 1;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) {
      body = i + 1;
      break;
    }
  }
  if (body < parts.size()) {
    request.text = std::move(parts.back());
    if (parts.size() - body >= 2) request.deadline = readDeadlinePart(parts[parts.size() - 2]);
  }
  parts.resize(std::min(body, parts.size()));
  request.envelope = std::move(parts);
  return request;
}

std::size_t sizeOf(const Intake::Request& request) {
  std::size_t n = request.text.size();
  for (const auto& part : request.envelope) n += part.size();
  return n;
}

}  // namespace

Intake::Intake(Lifecycle& lifecycle, std::string endpoint, const std::string& threadName, IntakeOptions options)
    : m_lifecycle(lifecycle),
      m_endpoint(std::move(endpoint)),
      m_options(options),
      m_socket(std::make_shared<zmq::socket_t>(*MessageQueueController::getInstance().getSocketContext(),
                                               zmq::socket_type::router)) {
  m_socket->set(zmq::sockopt::linger, 0);
  m_socketFd = m_socket->get(zmq::sockopt::fd);
  // The lifecycle keeps the socket until it has closed it (it closes what
  // it recorded last first), also when the bind below throws.
  m_lifecycle.atClose([socket = m_socket] {});
  if (m_options.announced) {
    m_lifecycle.bind(*m_socket, m_endpoint);
  } else {
    m_lifecycle.bindPrivate(*m_socket, m_endpoint);
  }
  m_lifecycle.start(threadName, [this] { run(); });
}

void Intake::run() {
  pollfd fds[2] = {{m_socketFd, POLLIN, 0}, {m_lifecycle.stopSignal().fd(), POLLIN, 0}};
  for (;;) {
    try {
      std::lock_guard<std::mutex> lock(m_socketMutex);
      takeArrived();
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
    // The socket's descriptor says that it has news; takeArrived() has taken
    // all there was, so it wakes this wait for the next.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[1].revents & POLLIN) return;
  }
}

void Intake::takeArrived() {
  for (;;) {
    std::vector<std::string> parts;
    zmq::message_t part;
    if (!m_socket->recv(part, zmq::recv_flags::dontwait)) return;
    const auto arrived = Clock::now();
    parts.push_back(part.to_string());
    // The rest of a message is there with its first part.
    while (part.more() && m_socket->recv(part, zmq::recv_flags::none)) parts.push_back(part.to_string());
    Request request = split(parts, arrived);
    const std::size_t size = sizeOf(request);
    std::size_t waiting = 0;
    std::size_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      waiting = m_waiting.size();
      bytes = m_bytes;
      if (waiting == 0 || (waiting < m_options.requests && bytes + size <= m_options.bytes)) {
        m_waiting.push_back(std::move(request));
        m_bytes += size;
        // Readable from the first request on until next() finds none left.
        if (waiting == 0) m_ready.notify();
        continue;
      }
    }
    SPDLOG_WARN("Request to {0} refused: {1} requests of {2} bytes are waiting already.", m_endpoint, waiting, bytes);
    send(request.envelope, kTooManyRequests);
  }
}

std::optional<Intake::Request> Intake::next() {
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_waiting.empty()) {
        m_ready.drain();
        return std::nullopt;
      }
      request = std::move(m_waiting.front());
      m_waiting.pop_front();
      m_bytes -= sizeOf(request);
      if (m_waiting.empty()) m_ready.drain();
    }
    if (!request.deadline || Clock::now() < *request.deadline) return request;
    SPDLOG_INFO("Request to {0} dropped unstarted: its client has stopped waiting.", m_endpoint);
  }
}

void Intake::answer(const Request& request, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  send(request.envelope, text);
  takeArrived();
}

// An answer to a client that has gone is dropped by the socket.
void Intake::send(const std::vector<std::string>& envelope, const std::string& text) {
  try {
    for (const auto& part : envelope) {
      m_socket->send(zmq::buffer(part), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    }
    m_socket->send(zmq::buffer(text), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& e) {
    if (e.num() != EAGAIN && e.num() != EHOSTUNREACH) throw;
  }
}

std::size_t Intake::waitingRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiting.size();
}

std::size_t Intake::waitingBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

Watch replier(Intake& intake, RequestHandler handle, std::string errorReply, spdlog::level::level_enum failureLevel,
              int perPass) {
  Watch w;
  w.fd = intake.readyFd();
  w.failureLevel = failureLevel;
  w.onReadable = [&intake, handle = std::move(handle), errorReply = std::move(errorReply), failureLevel, perPass] {
    for (int i = 0; i < perPass; ++i) {
      const auto request = intake.next();
      if (!request) return;
      std::string reply;
      try {
        reply = handle(request->text);
      } catch (const std::exception& e) {
        // The error may quote the request whole: a line of its call site,
        // which the log cuts and bounds in bytes.
        SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), failureLevel, "{0}", e.what());
        reply = errorReply;
      }
      intake.answer(*request, reply);
    }
  };
  return w;
}

}  // namespace bus
