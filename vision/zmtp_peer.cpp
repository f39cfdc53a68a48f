#include "vision/zmtp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

constexpr uint32_t kTimerTag = 0;
constexpr uint32_t kSocketTag = 1;
// Reads of one service() call at most: a peer that sends without pause
// still lets its owner look at its other waits.
constexpr int kReadsPerService = 16;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

template <typename Address>
std::vector<uint8_t> bytesOf(const Address& address) {
  const auto* p = reinterpret_cast<const uint8_t*>(&address);
  return std::vector<uint8_t>(p, p + sizeof address);
}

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

ZmtpPeer::ZmtpPeer(const std::string& host, int port, const Settings& settings)
    : m_settings(settings),
      m_address(socketAddress(host, port)),
      m_reader(readerLimits()),
      m_in(kReadBuffer) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) throwErrno("epoll_create1");
  m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kTimerTag;
  if (m_timer < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev) != 0) {
    const int saved = errno;
    if (m_timer >= 0) ::close(m_timer);
    ::close(m_epoll);
    errno = saved;
    throwErrno("timerfd");
  }
  connect();
}

ZmtpPeer::~ZmtpPeer() {
  if (m_socket >= 0) ::close(m_socket);
  ::close(m_timer);
  ::close(m_epoll);
}

void ZmtpPeer::connect() {
  const auto* address = reinterpret_cast<const sockaddr*>(m_address.data());
  m_socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return drop(false);
  const int one = 1;
  ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(m_socket, address, static_cast<socklen_t>(m_address.size())) == 0) return onConnected();
  if (errno != EINPROGRESS) return drop(false);
  m_stage = Stage::connecting;
  updateInterest();
}

void ZmtpPeer::onConnected() {
  m_stage = Stage::greeting;
  const bool subscriber = m_settings.role == Role::subscriber;
  m_out = zmtp::greeting() + zmtp::readyCommand(subscriber ? "SUB" : "PUB");
  m_outAt = 0;
  flush();
  updateInterest();
}

// Ends the connection and sets the reconnect timer. Messages already taken
// in stay waiting.
void ZmtpPeer::drop(bool refused) {
  if (refused) ++m_refusals;
  if (m_socket >= 0) {
    if (m_interest != 0) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_socket, nullptr);
    ::close(m_socket);
    m_socket = -1;
  }
  m_interest = 0;
  m_stage = Stage::waiting;
  m_reader = zmtp::FrameReader(readerLimits());
  m_inAt = m_inEnd = 0;
  m_out.clear();
  m_outAt = 0;
  m_subscriptions.clear();
  m_subscriptionBytes = 0;
  itimerspec due{};
  const auto pause = std::max(m_settings.reconnectPause, std::chrono::milliseconds(1));
  due.it_value.tv_sec = static_cast<time_t>(pause.count() / 1000);
  due.it_value.tv_nsec = static_cast<long>(pause.count() % 1000) * 1000000L;
  ::timerfd_settime(m_timer, 0, &due, nullptr);
}

void ZmtpPeer::service() {
  epoll_event events[2];
  const int n = ::epoll_wait(m_epoll, events, 2, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kTimerTag) {
      uint64_t expirations = 0;
      if (::read(m_timer, &expirations, sizeof expirations) == sizeof expirations && m_stage == Stage::waiting) {
        connect();
      }
      continue;
    }
    if (m_socket < 0) continue;
    const uint32_t ev = events[i].events;
    if (m_stage == Stage::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (ev & EPOLLOUT) == 0) {
        drop(false);
      } else {
        onConnected();
      }
      continue;
    }
    if ((ev & EPOLLOUT) != 0) flush();
    if (m_socket >= 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readInput();
  }
  updateInterest();
  noteHeld();
}

bool ZmtpPeer::wantsInput() const {
  if (m_socket < 0 || (m_stage != Stage::greeting && m_stage != Stage::ready)) return false;
  return m_settings.role == Role::publisher || m_settings.keepNewest || m_queue.size() < m_settings.queue;
}

void ZmtpPeer::readInput() {
  for (int reads = 0;; ++reads) {
    if (!processInput()) return;
    if (!wantsInput() || m_inAt < m_inEnd || reads == kReadsPerService) return;
    const ssize_t n = ::recv(m_socket, m_in.data(), m_in.size(), MSG_DONTWAIT);
    if (n > 0) {
      m_inAt = 0;
      m_inEnd = static_cast<std::size_t>(n);
    } else if (n == 0) {
      return drop(false);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      return drop(false);
    }
  }
}

bool ZmtpPeer::processInput() {
  while (m_inAt < m_inEnd && wantsInput()) {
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
        drop(true);
        return false;
    }
  }
  return m_socket >= 0;
}

bool ZmtpPeer::onCommand() {
  const std::string& name = m_reader.commandName();
  const std::string& data = m_reader.commandData();
  const bool subscriber = m_settings.role == Role::subscriber;
  if (m_stage == Stage::greeting) {
    const auto type = name == "READY" ? zmtp::readyProperty(data, "Socket-Type") : std::nullopt;
    const bool fits = type && (subscriber ? (*type == "PUB" || *type == "XPUB") : (*type == "SUB" || *type == "XSUB"));
    if (!fits) {
      drop(true);
      return false;
    }
    m_stage = Stage::ready;
    ++m_answers;
    // Messages only once the handshake is through: the other side takes
    // every frame before its own READY for a handshake command.
    if (subscriber) {
      m_out += zmtp::subscribeMessage("");
      flush();
    }
    return m_socket >= 0;
  }
  if (name == "PING") {
    const std::string pong = zmtp::pongCommand(data);
    if (m_out.size() - m_outAt + pong.size() <= kMaxOutput) {
      m_out += pong;
      flush();
    }
    return m_socket >= 0;
  }
  if (name == "ERROR") {
    drop(false);
    return false;
  }
  if (!subscriber) {
    if (const auto subscription = zmtp::subscriptionCommand(name, data)) return onSubscription(*subscription);
  }
  return true;  // other commands say nothing to us
}

bool ZmtpPeer::onMessage() {
  std::vector<std::string> parts = m_reader.takeMessage();
  if (m_stage != Stage::ready) {
    drop(true);
    return false;
  }
  if (m_settings.role == Role::publisher) {
    // A subscriber sends nothing but its subscriptions.
    const auto subscription = zmtp::subscriptionMessage(parts.front());
    return subscription ? onSubscription(*subscription) : true;
  }
  if (m_settings.keepNewest && m_queue.size() >= m_settings.queue) {
    m_queueBytes -= m_queue.front().size();
    m_queue.pop_front();
  }
  m_queueBytes += parts.front().size();
  m_queue.push_back(std::move(parts.front()));
  return true;
}

bool ZmtpPeer::onSubscription(const zmtp::Subscription& subscription) {
  const auto it = m_subscriptions.find(subscription.prefix);
  if (subscription.subscribe) {
    if (it != m_subscriptions.end()) {
      ++it->second;
    } else if (m_subscriptions.size() >= kMaxSubscriptions) {
      drop(true);
      return false;
    } else {
      m_subscriptions.emplace(subscription.prefix, 1);
      m_subscriptionBytes += subscription.prefix.size();
    }
  } else if (it != m_subscriptions.end() && --it->second == 0) {
    m_subscriptionBytes -= it->first.size();
    m_subscriptions.erase(it);
  }
  return true;
}

std::optional<std::string> ZmtpPeer::take() {
  if (m_queue.empty()) return std::nullopt;
  std::string message = std::move(m_queue.front());
  m_queue.pop_front();
  m_queueBytes -= message.size();
  // The bytes already read may hold the next message.
  if (processInput()) updateInterest();
  return message;
}

bool ZmtpPeer::publish(const std::string& message) {
  if (m_settings.role != Role::publisher || m_stage != Stage::ready) return false;
  const bool subscribed = std::any_of(m_subscriptions.begin(), m_subscriptions.end(), [&](const auto& s) {
    return message.compare(0, s.first.size(), s.first) == 0;
  });
  if (!subscribed) return false;
  const std::string frame = zmtp::messageFrame(message);
  if (m_out.size() - m_outAt + frame.size() > kMaxOutput) return false;
  m_out.erase(0, m_outAt);
  m_outAt = 0;
  m_out += frame;
  flush();
  updateInterest();
  return m_socket >= 0;
}

void ZmtpPeer::flush() {
  while (m_outAt < m_out.size()) {
    const ssize_t n = ::send(m_socket, m_out.data() + m_outAt, m_out.size() - m_outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      m_outAt += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return drop(false);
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
  const int op = want == 0 ? EPOLL_CTL_DEL : m_interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  ::epoll_ctl(m_epoll, op, m_socket, &ev);
  m_interest = want;
}

std::size_t ZmtpPeer::held() const {
  return (m_inEnd - m_inAt) + m_reader.held() + m_queueBytes + (m_out.size() - m_outAt) + m_subscriptionBytes;
}

void ZmtpPeer::noteHeld() { m_mostHeld = std::max(m_mostHeld, held()); }
