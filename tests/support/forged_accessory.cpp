/*
 * Runs the forged accessory's single poll loop. The constructor opens a loopback listener and an
 * eventfd. run() accepts connections, queues the greeting and READY on each, then lets pump() feed
 * the script's frames as far as the socket, the pace and the cap permit. Incoming bytes are read
 * and discarded; a zero read, an error or a failed send closes the connection and updates the
 * shared counters, waking waitForClosed(). A write to the eventfd ends the loop.
 */
#include "tests/support/forged_accessory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tests/support/loopback_listener.hpp"

namespace testsupport {

namespace {

using Bytes = std::vector<uint8_t>;

// The greeting: signature FF, eight padding bytes, 7F; the version (3.0);
// the mechanism ("NULL") in 20 bytes; as-server 0; 31 bytes of filler.
Bytes greeting(uint8_t version, const std::string& mechanism) {
  // The buffer is zero-filled, so padding, unused mechanism bytes and filler need no writes of
  // their own; a mechanism longer than 20 bytes is cut to 20.
  Bytes g(64, 0);
  g[0] = 0xFF;
  g[9] = 0x7F;
  g[10] = version;
  g[11] = 0;
  std::memcpy(&g[12], mechanism.data(), std::min<std::size_t>(mechanism.size(), 20));
  return g;
}

// A frame header: flags (01 more, 02 long, 04 command), then the size in one
// byte, or in eight big-endian bytes when long.
void putHeader(Bytes& out, uint8_t flags, uint64_t size) {
  // Sizes above 255 take the long form: for 300, the flags gain 02 and the size goes out as 00 00
  // 00 00 00 00 01 2C.
  if (size > 255) {
    out.push_back(static_cast<uint8_t>(flags | 0x02));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  } else {
    out.push_back(flags);
    out.push_back(static_cast<uint8_t>(size));
  }
}

// READY with the one property Socket-Type.
Bytes ready(const std::string& socketType) {
  Bytes body;
  body.push_back(5);
  body.insert(body.end(), {'R', 'E', 'A', 'D', 'Y'});
  const std::string name = "Socket-Type";
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(socketType.size() >> (8 * i)));
  body.insert(body.end(), socketType.begin(), socketType.end());
  Bytes out;
  // The frame is flagged as a command. For PUB the body is 25 bytes (1+5 for READY, 1+11 for the
  // property name, 4+3 for its value), so it takes the short form.
  putHeader(out, 0x04, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

struct ForgedAccessory::Connection {
  int fd = -1;
  Bytes pending;        // bytes to send before more of the script
  std::size_t at = 0;   // sent of `pending`
  uint64_t zeros = 0;   // zero bytes to send after `pending`
  uint64_t sent = 0;
  uint64_t counter = 0;  // parts or subscriptions made so far
  bool done = false;     // the script has nothing more to send
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

ForgedAccessory::ForgedAccessory(Options options) : m_options(std::move(options)) {
  m_listener = listenOnLoopback(m_port, "forged accessory");
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The listener is closed by hand here, because a throwing constructor never reaches the
  // destructor.
  if (m_wake < 0) {
    ::close(m_listener);
    throw std::runtime_error("forged accessory: no eventfd");
  }
  m_thread = std::thread([this] { run(); });
}

ForgedAccessory::~ForgedAccessory() {
  const uint64_t one = 1;
  // The write makes the eventfd readable, which run() takes as the signal to stop; the join must
  // come before the descriptors it polls are closed.
  [[maybe_unused]] ssize_t r = ::write(m_wake, &one, sizeof one);
  m_thread.join();
  ::close(m_listener);
  ::close(m_wake);
}

bool ForgedAccessory::waitForClosed(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // This also wakes once any connection takes the whole cap, since the peer will never close that
  // one; the result is still whether `count` was reached.
  m_changed.wait_for(lock, timeout, [&] { return m_closed.load() >= count || m_capped.load() > 0; });
  return m_closed.load() >= count;
}

// Bytes a paced connection may have sent by now.
uint64_t ForgedAccessory::allowance(const Connection& c) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c.since).count();
  // At 1000 bytes per second, 2.5 ms after the connection opened the allowance is 2 bytes (2500 ×
  // 1000 / 1000000, truncated).
  return static_cast<uint64_t>(elapsed) * m_options.bytesPerSecond / 1000000;
}

// Sends what the script has next until the connection would block, the cap
// is reached or the script is done.
bool ForgedAccessory::pump(Connection& c) {
  static const std::vector<uint8_t> zeroPage(64 * 1024, 0);
  for (;;) {
    // The cap is checked before each send, so the last send can overshoot it by one chunk.
    // Emptying pending and setting done stops run() from asking for POLLOUT again, so the
    // connection is counted once.
    if (c.sent >= m_options.sendCap) {
      // Held open, and sent nothing more.
      c.pending.clear();
      c.at = 0;
      c.zeros = 0;
      c.done = true;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_capped;
      }
      m_changed.notify_all();
      return true;
    }
    // The script appends its next frame only when everything queued is out, so the greeting and
    // READY always go first.
    if (c.at == c.pending.size() && c.zeros == 0) {
      c.pending.clear();
      c.at = 0;
      if (c.done) return true;
      switch (m_options.script) {
        case Script::silent:
        case Script::hangUp:
          c.done = true;
          return true;
        case Script::manyParts: {
          // One more part; the last of each message goes without MORE.
          const bool last = ++c.counter % m_options.parts == 0;
          putHeader(c.pending, last ? 0x00 : 0x01, m_options.payload.size());
          c.pending.insert(c.pending.end(), m_options.payload.begin(), m_options.payload.end());
          break;
        }
        case Script::endlessParts:
          putHeader(c.pending, 0x01, m_options.payload.size());
          c.pending.insert(c.pending.end(), m_options.payload.begin(), m_options.payload.end());
          break;
        case Script::oversized:
          putHeader(c.pending, 0x00, m_options.oversize);
          // Only the header goes into pending; the announced bytes follow from zeroPage in chunks
          // of at most 64 KiB, so no buffer of that size is ever built.
          c.zeros = m_options.oversize;
          c.done = true;
          break;
        case Script::subscriptions: {
          // Each message gets a new prefix (topic-0, topic-1, …), sent after the 01 byte that
          // marks a subscription.
          const std::string prefix = "topic-" + std::to_string(c.counter++);
          putHeader(c.pending, 0x00, prefix.size() + 1);
          c.pending.push_back(0x01);
          c.pending.insert(c.pending.end(), prefix.begin(), prefix.end());
          break;
        }
      }
    }
    const uint8_t* data;
    std::size_t size;
    if (c.at < c.pending.size()) {
      data = c.pending.data() + c.at;
      size = c.pending.size() - c.at;
    } else {
      data = zeroPage.data();
      size = static_cast<std::size_t>(std::min<uint64_t>(c.zeros, zeroPage.size()));
    }
    if (m_options.bytesPerSecond > 0) {
      const uint64_t allowed = allowance(c);
      // Ahead of pace, the connection stops for now; run() then polls with a 5 ms timeout instead
      // of asking for POLLOUT.
      if (allowed <= c.sent) return true;
      size = static_cast<std::size_t>(std::min<uint64_t>(size, allowed - c.sent));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;  // reset or closed by the other side
    }
    c.sent += static_cast<uint64_t>(n);
    if (c.at < c.pending.size()) {
      c.at += static_cast<std::size_t>(n);
    } else {
      c.zeros -= static_cast<uint64_t>(n);
    }
  }
}

void ForgedAccessory::run() {
  std::vector<std::unique_ptr<Connection>> connections;
  // Only a close by the peer is counted; the peak is raised by compare-exchange because the
  // getters read it without the mutex.
  const auto closeConnection = [this](Connection& c, bool byPeer) {
    ::close(c.fd);
    if (!byPeer) return;
    uint64_t most = m_mostBeforeClose.load();
    while (c.sent > most && !m_mostBeforeClose.compare_exchange_weak(most, c.sent)) {
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_closed;
    }
    m_changed.notify_all();
  };
  for (;;) {
    // The set is rebuilt each round: the eventfd, then the listener, then one entry per connection
    // in the order of `connections`, which the index loop below relies on.
    std::vector<pollfd> fds = {{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
    // A paced connection that is ahead of its pace waits for its next
    // allowance: a few milliseconds.
    int timeout = -1;
    for (const auto& c : connections) {
      bool more = !c->done || c->at < c->pending.size() || c->zeros > 0;
      if (more && m_options.bytesPerSecond > 0 && allowance(*c) <= c->sent) {
        more = false;
        timeout = 5;
      }
      fds.push_back({c->fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // hangUp still counts the connection as accepted, but not as closed by the peer.
      if (fd >= 0 && m_options.script == Script::hangUp) {
        ::close(fd);
        ++m_connections;
      } else if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->pending = greeting(m_options.version, m_options.mechanism);
        const Bytes r = ready(m_options.socketType);
        c->pending.insert(c->pending.end(), r.begin(), r.end());
        connections.push_back(std::move(c));
        ++m_connections;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Connection& c = *connections[i - 2];
      bool open = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t sink[4096];
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
      }
      if (open && (fds[i].revents & POLLOUT)) open = pump(c);
      // The fd is set to -1 rather than erased, so the fds indices keep matching `connections`
      // until the sweep below.
      if (!open) {
        closeConnection(c, true);
        c.fd = -1;
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      it = (*it)->fd < 0 ? connections.erase(it) : it + 1;
    }
  }
  // Connections still open at shutdown close uncounted, so closedByPeer() reflects only closes by
  // the other side.
  for (auto& c : connections) closeConnection(*c, false);
}

}  // namespace testsupport
