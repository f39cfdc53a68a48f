/*
 * Runs one nonblocking TCP connection through the stages waiting, connecting, greeting and ready,
 * driven by service() on an epoll set that holds the socket and a timerfd. Received bytes land in
 * m_in, the FrameReader cuts them into events in processInput(), and onCommand() or onMessage()
 * queue a message, record a subscription, answer a PING or call drop(). drop() resets every
 * per-connection member except the waiting queue and arms the timer for the next connect(). The
 * same timer enforces the handshake and frame limits through onTimer(). Output collects in m_out
 * from m_outAt, flush() sends what the socket takes, and updateInterest() keeps the socket's
 * registration matching what is wanted.
 */
#include "vision/zmtp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

// Stored in epoll_event.data.u32 so service() can tell the timer's event from the socket's.
constexpr uint32_t kTimerTag = 0;
constexpr uint32_t kSocketTag = 1;
// Reads of one service() call at least (a queue of many bytes takes more):
// a peer that sends without pause still lets its owner look at its other
// waits.
constexpr int kReadsPerService = 16;

// Reads errno when it throws, so no call may change errno in between; the timerfd path in the
// constructor restores it for this reason.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Copies the raw bytes of a sockaddr_in or sockaddr_in6 so one vector holds either family; its
// size is later passed to connect() as the address length.
template <typename Address>
std::vector<uint8_t> bytesOf(const Address& address) {
  const auto* p = reinterpret_cast<const uint8_t*>(&address);
  return std::vector<uint8_t>(p, p + sizeof address);
}

// Only numeric addresses are parsed, IPv4 first, with no name lookup. The port is checked before
// the cast so that 70000 is refused instead of wrapping to 4464.
std::vector<uint8_t> socketAddress(const std::string& host, int port) {
  if (port < 1 || port > 65535) throw std::invalid_argument("accessory port out of range: " + std::to_string(port));
  const uint16_t networkPort = htons(static_cast<uint16_t>(port));
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = networkPort;
    return bytesOf(v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = networkPort;
    return bytesOf(v6);
  }
  throw std::invalid_argument("not a numeric accessory address: " + host);
}

}  // namespace

// m_pause is at least 1 ms, because drop() doubles it and a zero pause would stay zero.
ZmtpPeer::ZmtpPeer(const std::string& host, int port, const Settings& settings)
    : m_settings(settings),
      m_host(host),
      m_port(port),
      m_address(socketAddress(host, port)),
      m_pause(std::max(settings.timing.reconnectPause, std::chrono::milliseconds(1))),
      m_reader(readerLimits()),
      m_in(kReadBuffer) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) throwErrno("epoll_create1");
  m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kTimerTag;
  // A constructor that throws runs no destructor, so the descriptors made so far are closed here;
  // errno is saved because close() may change it.
  if (m_timer < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev) != 0) {
    const int saved = errno;
    if (m_timer >= 0) ::close(m_timer);
    ::close(m_epoll);
    errno = saved;
    throwErrno("timerfd");
  }
  // Comes last: connect() arms the timer and may register the socket, so both descriptors must
  // exist.
  connect();
}

ZmtpPeer::~ZmtpPeer() {
  if (m_socket >= 0) ::close(m_socket);
  ::close(m_timer);
  ::close(m_epoll);
}

void ZmtpPeer::armTimer(Clock::time_point due) {
  // The timer is relative: a due time already past fires at once.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()),
                             std::chrono::nanoseconds(1));
  // it_interval stays zero, so the timer fires once, and each call replaces the earlier due time.
  // For 2.5 s left, tv_sec is 2 and tv_nsec is 500000000.
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
  ::timerfd_settime(m_timer, 0, &spec, nullptr);
}

void ZmtpPeer::connect() {
  m_worked = false;
  m_frameSince.reset();
  // The deadline starts before the socket exists, so connecting, the greeting and READY all count
  // against handshakeLimit.
  m_handshakeDue = Clock::now() + m_settings.timing.handshakeLimit;
  armTimer(m_handshakeDue);
  const auto* address = reinterpret_cast<const sockaddr*>(m_address.data());
  m_socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A failed socket or connect is not a refusal, but on a connection that never worked drop()
  // still doubles the pause.
  if (m_socket < 0) return drop(nullptr);
  const int one = 1;
  ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(m_socket, address, static_cast<socklen_t>(m_address.size())) == 0) return onConnected();
  if (errno != EINPROGRESS) return drop(nullptr);
  m_stage = Stage::connecting;
  updateInterest();
}

void ZmtpPeer::onConnected() {
  m_stage = Stage::greeting;
  const bool subscriber = m_settings.role == Role::subscriber;
  // Our greeting and READY are queued together; bytes the socket does not take stay in m_out, and
  // updateInterest() then asks for EPOLLOUT.
  m_out = zmtp::greeting() + zmtp::readyCommand(subscriber ? "SUB" : "PUB");
  m_outAt = 0;
  flush();
  updateInterest();
}

// Ends the connection and sets the timer for the next one. Messages already
// taken in stay waiting.
void ZmtpPeer::drop(const char* refusal) {
  const auto now = Clock::now();
  const auto longest = std::max(m_settings.timing.maxReconnectPause, m_settings.timing.reconnectPause);
  // The pause goes back to its first value after a clean end of a working connection, or after a
  // refusal once the connection had worked for at least the longest pause.
  if (m_worked && (refusal == nullptr || now - m_workedSince >= longest)) {
    m_pause = std::max(m_settings.timing.reconnectPause, std::chrono::milliseconds(1));
  }
  // The wait is taken before doubling. With 100 and 5000 ms, ends that never worked wait 100, 200,
  // 400, 800, 1600, 3200, 5000, 5000 ms.
  const std::chrono::milliseconds wait = m_pause;
  if (refusal != nullptr || !m_worked) m_pause = std::min(2 * m_pause, longest);
  if (refusal != nullptr) {
    ++m_refusals;
    // One call site: the log folds what a refusing accessory provokes.
    SPDLOG_WARN("Camera accessory {0}: {1} port {2} refused: {3}; next try in {4} ms", m_host, m_settings.name,
                m_port, refusal, wait.count());
  }
  if (m_socket >= 0) {
    // Only a registered socket is removed; m_interest is 0 when it is not in the set.
    if (m_interest != 0) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_socket, nullptr);
    ::close(m_socket);
    m_socket = -1;
  }
  m_interest = 0;
  m_stage = Stage::waiting;
  m_worked = false;
  m_frameSince.reset();
  // A fresh reader, because the next connection starts with a greeting and must not inherit a
  // half-read frame.
  m_reader = zmtp::FrameReader(readerLimits());
  m_inAt = m_inEnd = 0;
  m_out.clear();
  m_outAt = 0;
  m_subscriptions.clear();
  m_subscriptionBytes = 0;
  // Subscriptions belong to one connection, so the latest message is sent again once the next one
  // subscribes.
  m_latestSent = false;
  armTimer(now + wait);
}

void ZmtpPeer::restart() {
  // While waiting, nothing is open and the armed timer already governs the next try.
  if (m_stage != Stage::waiting) drop(nullptr);
}

// The accessory ended the connection: before the handshake was through, it
// refused it (it took the connection and closed it).
void ZmtpPeer::ended() { drop(m_stage == Stage::greeting ? "closed before its handshake" : nullptr); }

// The next connection is due, or a limit may have run out.
void ZmtpPeer::onTimer() {
  const auto now = Clock::now();
  switch (m_stage) {
    case Stage::waiting:
      connect();
      return;
    case Stage::connecting:
    case Stage::greeting:
      // The timer may fire for an earlier deadline; before the handshake is due it is simply set
      // again.
      if (now >= m_handshakeDue) return drop("no handshake within its time limit");
      return armTimer(m_handshakeDue);
    case Stage::ready:
      // With no frame in progress nothing is timed and the timer is left unarmed.
      if (!m_frameSince) return;
      if (!wantsInput()) {
        // The owner has not taken what waits: the frame's time is not the
        // accessory's.
        m_frameSince = now;
      } else if (now - *m_frameSince >= m_settings.timing.messageLimit) {
        return drop("a frame not finished within its time limit");
      }
      return armTimer(*m_frameSince + m_settings.timing.messageLimit);
  }
}

void ZmtpPeer::service() {
  // Two entries suffice, since the set only ever holds the timer and the socket. A zero timeout
  // keeps service() from blocking.
  epoll_event events[2];
  const int n = ::epoll_wait(m_epoll, events, 2, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kTimerTag) {
      uint64_t expirations = 0;
      // Reading the timerfd clears its readiness; a short read skips onTimer().
      if (::read(m_timer, &expirations, sizeof expirations) == sizeof expirations) onTimer();
      continue;
    }
    // The timer's handler in this same call may have dropped the socket, which makes a socket
    // event from this batch stale.
    if (m_socket < 0) continue;
    const uint32_t ev = events[i].events;
    if (m_stage == Stage::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
      // A pending error, or readiness without EPOLLOUT such as a bare hang-up, means the connect
      // failed.
      if (error != 0 || (ev & EPOLLOUT) == 0) {
        drop(nullptr);
      } else {
        onConnected();
      }
      continue;
    }
    if ((ev & EPOLLOUT) != 0) flush();
    // flush() may have ended the connection. A hang-up or error also goes to readInput(), where
    // recv() reports the end.
    if (m_socket >= 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readInput();
  }
  updateInterest();
  noteHeld();
}

bool ZmtpPeer::wantsInput() const {
  if (m_socket < 0 || (m_stage != Stage::greeting && m_stage != Stage::ready)) return false;
  // A publisher reads only subscriptions and commands, so it always reads, and a subscriber with
  // keepNewest evicts instead of stopping. Any other subscriber stops at a full queue and leaves
  // the rest in the socket.
  return m_settings.role == Role::publisher || m_settings.keepNewest || m_queue.size() < m_settings.queue;
}

void ZmtpPeer::readInput() {
  // A queue that keeps the newest reads all there is, up to what it holds:
  // what would stay in the socket would be read later, and stamped late.
  const int most = std::max(kReadsPerService, static_cast<int>(m_settings.queueBytes / kReadBuffer));
  for (int reads = 0;; ++reads) {
    if (!processInput()) return;
    // recv() overwrites m_in from index 0, so a new read happens only once every byte already read
    // has been fed.
    if (!wantsInput() || m_inAt < m_inEnd || reads == most) return;
    const ssize_t n = ::recv(m_socket, m_in.data(), m_in.size(), MSG_DONTWAIT);
    if (n > 0) {
      m_inAt = 0;
      m_inEnd = static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Zero bytes means the accessory closed its side; errors other than EAGAIN and EINTR end the
      // connection too.
      return ended();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      return ended();
    }
  }
}

bool ZmtpPeer::processInput() {
  while (m_inAt < m_inEnd && wantsInput()) {
    // feed() stops at the end of each event, so every command or message is handled before the
    // bytes after it. The loop stops when the queue fills, keeping the rest in m_in until take()
    // or dropWaiting().
    m_inAt += m_reader.feed(m_in.data() + m_inAt, m_inEnd - m_inAt);
    noteHeld();
    switch (m_reader.event()) {
      case zmtp::FrameReader::Event::none:
      case zmtp::FrameReader::Event::greeting:
        break;
      case zmtp::FrameReader::Event::command:
        if (!onCommand()) return false;
        break;
      case zmtp::FrameReader::Event::message:
        if (!onMessage()) return false;
        break;
      case zmtp::FrameReader::Event::failed:
        // Only failures after the handshake count as refused messages; a broken greeting is a
        // refusal alone.
        if (m_stage == Stage::ready) ++m_refusedMessages;
        drop(m_reader.failure());
        return false;
    }
    noteFrameProgress();
  }
  return m_socket >= 0;
}

// Starts the message limit's clock when a frame begins (the handshake has a
// limit of its own).
void ZmtpPeer::noteFrameProgress() {
  // The clock is cleared between frames, so messageLimit measures the current frame and not the
  // connection. The timer is armed only when a frame begins.
  if (m_stage != Stage::ready || !m_reader.midFrame()) {
    m_frameSince.reset();
  } else if (!m_frameSince) {
    m_frameSince = Clock::now();
    armTimer(*m_frameSince + m_settings.timing.messageLimit);
  }
}

bool ZmtpPeer::onCommand() {
  const std::string& name = m_reader.commandName();
  const std::string& data = m_reader.commandData();
  const bool subscriber = m_settings.role == Role::subscriber;
  if (m_stage == Stage::greeting) {
    const auto type = name == "READY" ? zmtp::readyProperty(data, "Socket-Type") : std::nullopt;
    // The first command must be READY naming the opposite type, where XPUB and XSUB also fit. The
    // value is compared exactly.
    const bool fits = type && (subscriber ? (*type == "PUB" || *type == "XPUB") : (*type == "SUB" || *type == "XSUB"));
    if (!fits) {
      drop(name == "READY" ? "a peer of another socket type" : "no READY after its greeting");
      return false;
    }
    m_stage = Stage::ready;
    ++m_answers;
    // Messages only once the handshake is through: the other side takes
    // every frame before its own READY for a handshake command.
    if (subscriber) {
      // The empty prefix subscribes to every message.
      m_out += zmtp::subscribeMessage("");
      flush();
    }
    // flush() may have ended the connection, so the socket's state is the result.
    return m_socket >= 0;
  }
  if (name == "PING") {
    const std::string pong = zmtp::pongCommand(data);
    // A PONG that would push unsent output past kMaxOutput is not queued, and that PING goes
    // unanswered.
    if (m_out.size() - m_outAt + pong.size() <= kMaxOutput) {
      m_out += pong;
      flush();
    }
    return m_socket >= 0;
  }
  if (name == "ERROR") {
    drop("an ERROR command");
    return false;
  }
  if (!subscriber) {
    // Only a publisher acts on SUBSCRIBE and CANCEL; a subscriber ignores them.
    if (const auto subscription = zmtp::subscriptionCommand(name, data)) return onSubscription(*subscription);
  }
  return true;  // other commands say nothing to us
}

void ZmtpPeer::noteWorked() {
  if (m_worked) return;
  m_worked = true;
  m_workedSince = Clock::now();
}

bool ZmtpPeer::onMessage() {
  // Taken first, so the reader lets go of the message even when the connection is then dropped.
  std::vector<std::string> parts = m_reader.takeMessage();
  if (m_stage != Stage::ready) {
    drop("a message before its READY");
    return false;
  }
  if (m_settings.role == Role::publisher) {
    // A subscriber sends nothing but its subscriptions.
    const auto subscription = zmtp::subscriptionMessage(parts.front());
    return subscription ? onSubscription(*subscription) : true;
  }
  std::string& message = parts.front();
  if (m_settings.keepNewest) {
    const auto full = [&] {
      return m_queue.size() >= m_settings.queue ||
             (m_settings.queueBytes > 0 && m_queueBytes + message.size() > m_settings.queueBytes);
    };
    // Evicts oldest first until one more fits. With queueBytes 1000, 900 held and 300 arriving,
    // items are popped until at most 700 remain. An emptied queue takes the message whatever its
    // size.
    while (!m_queue.empty() && full()) {
      m_queueBytes -= m_queue.front().message.size();
      m_queue.pop_front();
      ++m_overflows;
    }
  }
  m_queueBytes += message.size();
  m_queue.push_back({std::move(message), Clock::now()});
  noteWorked();
  return true;
}

bool ZmtpPeer::onSubscription(const zmtp::Subscription& subscription) {
  // Prefixes are counted, so a prefix subscribed twice needs two cancels; a cancel for an unknown
  // prefix is ignored.
  const auto it = m_subscriptions.find(subscription.prefix);
  if (subscription.subscribe) {
    if (it != m_subscriptions.end()) {
      ++it->second;
    } else if (m_subscriptions.size() >= kMaxSubscriptions) {
      drop("more subscriptions than a publisher keeps");
      return false;
    } else {
      m_subscriptions.emplace(subscription.prefix, 1);
      m_subscriptionBytes += subscription.prefix.size();
    }
    noteWorked();
    // Each subscribe retries the latest message, which may now match.
    sendLatest();
  } else if (it != m_subscriptions.end() && --it->second == 0) {
    m_subscriptionBytes -= it->first.size();
    m_subscriptions.erase(it);
  }
  return m_socket >= 0;
}

std::optional<std::string> ZmtpPeer::take() {
  if (m_queue.empty()) return std::nullopt;
  std::string message = std::move(m_queue.front().message);
  m_queue.pop_front();
  m_queueBytes -= message.size();
  // The bytes already read may hold the next message.
  if (processInput()) updateInterest();
  return message;
}

std::optional<ZmtpPeer::Clock::time_point> ZmtpPeer::oldestArrival() const {
  if (m_queue.empty()) return std::nullopt;
  return m_queue.front().arrived;
}

std::size_t ZmtpPeer::dropWaiting() {
  const std::size_t n = m_queue.size();
  m_queue.clear();
  m_queueBytes = 0;
  if (processInput()) updateInterest();
  return n;
}

bool ZmtpPeer::publish(const std::string& message) {
  if (m_settings.role != Role::publisher || m_stage != Stage::ready) return false;
  const bool subscribed = std::any_of(m_subscriptions.begin(), m_subscriptions.end(), [&](const auto& s) {
    // An empty prefix matches everything; a prefix longer than the message never matches.
    return message.compare(0, s.first.size(), s.first) == 0;
  });
  if (!subscribed) return false;
  const std::string frame = zmtp::messageFrame(message);
  if (m_out.size() - m_outAt + frame.size() > kMaxOutput) return false;
  // Sent bytes are discarded first, so the kMaxOutput bound above counts only unsent bytes.
  m_out.erase(0, m_outAt);
  m_outAt = 0;
  m_out += frame;
  flush();
  updateInterest();
  return m_socket >= 0;
}

bool ZmtpPeer::publishLatest(const std::string& message) {
  m_latest = message;
  m_latestSent = false;
  return sendLatest();
}

bool ZmtpPeer::sendLatest() {
  // At most once per connection; drop() and publishLatest() clear m_latestSent.
  if (!m_latest || m_latestSent) return false;
  m_latestSent = publish(*m_latest);
  return m_latestSent;
}

void ZmtpPeer::flush() {
  while (m_outAt < m_out.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On EAGAIN the rest waits for
    // EPOLLOUT, and any other failure ends the connection.
    const ssize_t n = ::send(m_socket, m_out.data() + m_outAt, m_out.size() - m_outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      m_outAt += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return ended();
    }
  }
  m_out.clear();
  m_outAt = 0;
}

void ZmtpPeer::updateInterest() {
  if (m_socket < 0) return;
  uint32_t want = 0;
  if (m_stage == Stage::connecting) {
    want = EPOLLOUT;
  } else {
    if (wantsInput()) want |= EPOLLIN;
    if (m_outAt < m_out.size()) want |= EPOLLOUT;
  }
  if (want == m_interest) return;
  // Not wanting anything, the connection leaves the set: a hang-up would
  // otherwise keep the set readable while nothing can be done about it.
  epoll_event ev{};
  ev.events = want;
  ev.data.u32 = kSocketTag;
  // m_interest records the registered events, which picks ADD for a socket not in the set, MOD for
  // a change and DEL when nothing is wanted.
  const int op = want == 0 ? EPOLL_CTL_DEL : m_interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  ::epoll_ctl(m_epoll, op, m_socket, &ev);
  m_interest = want;
}

std::size_t ZmtpPeer::held() const {
  // Sums unread input, the reader's frame in progress, the queued messages, unsent output and the
  // subscription prefixes.
  return (m_inEnd - m_inAt) + m_reader.held() + m_queueBytes + (m_out.size() - m_outAt) + m_subscriptionBytes;
}

void ZmtpPeer::noteHeld() { m_mostHeld = std::max(m_mostHeld, held()); }
