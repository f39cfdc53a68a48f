// Intake: requests taken as they arrive, bounded, handed out while their
// clients still wait (see the header).
#include "bus/intake.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
                                               zmq::socket_type::router)),
      m_poller(::epoll_create1(EPOLL_CLOEXEC)),
      m_takeOverTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (m_poller < 0 || m_takeOverTimer < 0) {
    const int error = errno;
    if (m_poller >= 0) ::close(m_poller);
    if (m_takeOverTimer >= 0) ::close(m_takeOverTimer);
    throw std::system_error(error, std::generic_category(), "intake descriptors");
  }
  m_socket->set(zmq::sockopt::linger, 0);
  m_socketFd = m_socket->get(zmq::sockopt::fd);
  for (const int fd : {m_socketFd, m_ready.fd()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(m_poller, EPOLL_CTL_ADD, fd, &event);
  }
  // Until its loop first waits, the intake counts the loop as busy.
  loopWaits(false);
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

Intake::~Intake() {
  ::close(m_poller);
  ::close(m_takeOverTimer);
}

// The loop tells when it blocks and when it wakes. Waking notes the time
// and sets the take-over timer unless it is set already (when it goes off,
// the intake thread sets it again for what is left of the current busy
// spell); blocking ends a take-over. Each side writes its flag before it
// reads the other's, so either the loop sees a take-over to end or the
// intake thread sees the loop waiting.
void Intake::loopWaits(bool waiting) {
  if (waiting) {
    {
      // What came since the loop last looked (an answer's send may have
      // used up the socket's signal of it) is taken now: the loop finds it
      // pending and does not block.
      std::lock_guard<std::mutex> socketLock(m_socketMutex);
      takeArrived(false);
    }
    m_loopBusy.store(false);
    if (m_takingOver.load()) m_loopWaits.notify();
    return;
  }
  {
    // Woken: the socket may have news.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_drained = false;
  }
  m_busySince.store(Clock::now().time_since_epoch().count());
  m_loopBusy.store(true);
  if (!m_timerSet.exchange(true)) armTakeOver(m_options.takeOverAfter);
}

void Intake::armTakeOver(Clock::duration after) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec <= 0) due.it_value.tv_nsec = 1;
  ::timerfd_settime(m_takeOverTimer, 0, &due, nullptr);
}

void Intake::run() {
  const int stopFd = m_lifecycle.stopSignal().fd();
  pollfd fds[2] = {{m_takeOverTimer, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[1].revents & POLLIN) return;
    std::uint64_t expired = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_takeOverTimer, &expired, sizeof expired);
    // The timer was set at the start of some busy spell; only the current
    // spell counts, so a loop that waits often between short passes keeps
    // its requests to itself.
    m_timerSet.store(false);
    if (!m_loopBusy.load()) continue;
    const auto busyFor = Clock::now() - Clock::time_point(Clock::duration(m_busySince.load()));
    if (busyFor < m_options.takeOverAfter) {
      if (!m_timerSet.exchange(true)) armTakeOver(m_options.takeOverAfter - busyFor);
      continue;
    }
    if (!takeWhileBusy(stopFd)) return;
  }
}

bool Intake::takeWhileBusy(int stopFd) {
  pollfd fds[3] = {{m_socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {m_loopWaits.fd(), POLLIN, 0}};
  m_takingOver.store(true);
  while (m_loopBusy.load()) {
    try {
      std::lock_guard<std::mutex> lock(m_socketMutex);
      m_drained = false;
      takeArrived(true);
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
    // The socket's descriptor says that it has news; takeArrived() has taken
    // all there was, so it wakes this wait for the next.
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[1].revents & POLLIN) return false;
    if (fds[2].revents & POLLIN) m_loopWaits.drain();
  }
  m_takingOver.store(false);
  return true;
}

void Intake::signalWaiting() {
  if (!m_waiting.empty() && !m_signalled) {
    m_ready.notify();
    m_signalled = true;
  }
}

void Intake::unsignalWhenEmpty() {
  if (m_waiting.empty() && m_signalled) {
    m_ready.drain();
    m_signalled = false;
  }
}

void Intake::takeArrived(bool signal) {
  // Each look at an empty socket costs the message library a system call:
  // none again until something may have come.
  if (m_drained) return;
  for (;;) {
    std::vector<std::string> parts;
    zmq::message_t part;
    if (!m_socket->recv(part, zmq::recv_flags::dontwait)) {
      m_drained = true;
      return;
    }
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
        if (signal) signalWaiting();
        continue;
      }
    }
    SPDLOG_WARN("Request to {0} refused: {1} requests of {2} bytes are waiting already.", m_endpoint, waiting, bytes);
    send(request.envelope, kTooManyRequests);
  }
}

std::optional<Intake::Request> Intake::next() {
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    takeArrived(false);
  }
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_waiting.empty()) {
        unsignalWhenEmpty();
        return std::nullopt;
      }
      request = std::move(m_waiting.front());
      m_waiting.pop_front();
      m_bytes -= sizeOf(request);
      unsignalWhenEmpty();
    }
    if (!request.deadline || Clock::now() < *request.deadline) return request;
    SPDLOG_INFO("Request to {0} dropped unstarted: its client has stopped waiting.", m_endpoint);
  }
}

void Intake::answer(const Request& request, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  send(request.envelope, text);
  // The loop looks again before it waits; the intake thread, taking over,
  // may have lost its wake-up to this send.
  if (m_takingOver.load()) takeArrived(true);
}

// An answer to a client that has gone is dropped by the socket.
void Intake::send(const std::vector<std::string>& envelope, const std::string& text) {
  m_drained = false;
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
  Watch w = watch(intake, [&intake, handle = std::move(handle), errorReply = std::move(errorReply), failureLevel,
                           perPass] {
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
  });
  w.failureLevel = failureLevel;
  return w;
}

Watch watch(Intake& intake, std::function<void()> onReadable) {
  Watch w;
  w.fd = intake.readyFd();
  w.onReadable = std::move(onReadable);
  w.onLoopWaits = [&intake](bool waiting) { intake.loopWaits(waiting); };
  w.pending = [&intake] { return intake.waitingRequests() > 0; };
  return w;
}

}  // namespace bus
