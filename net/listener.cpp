#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus/lifecycle.hpp"

namespace net {

namespace {

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

Listener::Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted)
    : m_service(service),
      m_accepted(std::move(accepted)),
      m_gate(settings.gate ? settings.gate
                           : std::make_shared<LoadGate>(settings.limits.maxConnections,
                                                        settings.limits.maxBufferedBytes, settings.limits.ownBytes)) {
  const std::string where = settings.address + ":" + std::to_string(settings.port) + ": ";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.address.c_str(), &address.sin_addr) != 1) {
    throw ListenError(where + "not an IPv4 address");
  }
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw ListenError(where + errorText(errno));
  const int on = 1;
  socklen_t length = sizeof(address);
  if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_fd, SOMAXCONN) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    throw ListenError(where + errorText(error));
  }
  m_port = ntohs(address.sin_port);
}

Listener::~Listener() {
  stop();
  if (m_fd >= 0) ::close(m_fd);
}

void Listener::run() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopping || m_thread.joinable()) return;
  // Joined by stop(), which the destructor calls.
  m_thread = bus::namedThread(m_service.name() + "-in", [this] { acceptLoop(); });
}

void Listener::stop() {
  std::thread accepting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping) {
      m_stopping = true;
      // A blocked accept() returns at once on a socket shut down for reading.
      if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) accepting = std::move(m_thread);
  }
  m_wake.notify_all();
  if (accepting.joinable()) accepting.join();
}

void Listener::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) {
        if (fd >= 0) ::close(fd);
        break;
      }
    }
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
      // Out of descriptors and the like: try again shortly instead of spinning.
      fail(beast::error_code(error, beast::system_category()), "accept");
      if (!pause(std::chrono::milliseconds(50))) break;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::shared_ptr<LoadGate::Slot> slot = m_gate->tryConnection();
    if (!slot) slot = waitForPlace();
    if (!slot) {
      ::close(fd);
      break;
    }
    asio::io_context& worker = m_service.context(m_next++ % m_service.contextCount());
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(worker));
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::post(worker, [accepted = m_accepted, gate = m_gate, slot = std::move(slot),
                        socket = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
      accepted(std::move(*socket), ConnectionBudget{gate, std::move(slot), nullptr});
    });
  }
}

std::shared_ptr<LoadGate::Slot> Listener::waitForPlace() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_placeFreed = false;
    }
    std::weak_ptr<Listener> weak = shared_from_this();
    m_gate->whenConnectionFree([weak] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard<std::mutex> lock(self->m_mutex);
          self->m_placeFreed = true;
        }
        self->m_wake.notify_all();
      }
    });
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_placeFreed || m_stopping; });
      if (m_stopping) return nullptr;
    }
    if (auto slot = m_gate->tryConnection()) return slot;
  }
}

bool Listener::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_wake.wait_for(lock, d, [this] { return m_stopping; });
}

}  // namespace net
