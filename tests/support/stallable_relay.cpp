#include "tests/support/stallable_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace testsupport {

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// One relayed connection: the side that connected to the relay, and the
// relay's own connection to the target. Each way has a buffer of bytes read
// and not yet written.
struct StallableRelay::Pair {
  int fd[2] = {-1, -1};  // 0: the client, 1: the target
  std::vector<char> pending[2];  // read from fd[i], to be written to fd[1 - i]
  std::size_t at[2] = {0, 0};
  bool open = true;

  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

StallableRelay::StallableRelay(int targetPort) : m_target(targetPort) {
  m_listener = listenOnLoopback(m_port, "stallable relay");
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    ::close(m_listener);
    throw std::runtime_error("stallable relay: no eventfd");
  }
  m_thread = std::thread([this] { run(); });
}

StallableRelay::~StallableRelay() {
  m_stop = true;
  wake();
  m_thread.join();
  ::close(m_listener);
  ::close(m_wake);
}

void StallableRelay::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(m_wake, &one, sizeof one);
}

void StallableRelay::stall() {
  m_stalled = true;
  wake();
}

void StallableRelay::release() {
  m_stalled = false;
  wake();
}

void StallableRelay::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  while (!m_stop) {
    const bool stalled = m_stalled.load();
    std::vector<pollfd> fds = {{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
    for (const auto& p : pairs) {
      for (int i = 0; i < 2; ++i) {
        // Stalled: only a close is watched for. Otherwise read while this
        // way's buffer is empty, write while the other way's holds bytes.
        short events = POLLRDHUP;
        if (!stalled) {
          if (p->pending[i].empty()) events |= POLLIN;
          if (!p->pending[1 - i].empty()) events |= POLLOUT;
        }
        fds.push_back({p->fd[i], events, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(m_wake, &n, sizeof n);
    }
    // The pairs polled this time; one accepted now is polled next time.
    const std::size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        auto p = std::make_unique<Pair>();
        p->fd[0] = client;
        p->fd[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(m_target);
        // A blocking connect on loopback: done or refused at once.
        if (p->fd[1] >= 0 && ::connect(p->fd[1], reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
          const int flags = 1;
          ::ioctl(p->fd[1], FIONBIO, &flags);
          pairs.push_back(std::move(p));
          ++m_connections;
        }
      }
    }
    for (std::size_t k = 0; k < polled; ++k) {
      Pair& p = *pairs[k];
      for (int i = 0; i < 2 && p.open; ++i) {
        const short re = fds[2 + 2 * k + i].revents;
        if (re & (POLLRDHUP | POLLHUP | POLLERR)) {
          p.open = false;
          break;
        }
        if (re & POLLIN) {
          char buffer[kBuffer];
          const ssize_t n = ::recv(p.fd[i], buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) {
            p.pending[i].assign(buffer, buffer + n);
            p.at[i] = 0;
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            p.open = false;
            break;
          }
        }
        if (re & POLLOUT) {
          std::vector<char>& out = p.pending[1 - i];
          const ssize_t n = ::send(p.fd[i], out.data() + p.at[1 - i], out.size() - p.at[1 - i], MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            p.at[1 - i] += static_cast<std::size_t>(n);
            if (p.at[1 - i] == out.size()) {
              out.clear();
              p.at[1 - i] = 0;
            }
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            p.open = false;
          }
        }
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      it = (*it)->open ? it + 1 : pairs.erase(it);
    }
  }
}

}  // namespace testsupport
