#include "core/single_copy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>

#include "bus/lifecycle.hpp"

namespace {

// A claim another process took away between two looks is tried again, a
// few times.
constexpr int kAttempts = 3;

std::string copyText(std::optional<pid_t> pid) {
  return pid ? "another copy of the program is running as process " + std::to_string(*pid)
             : std::string("another copy of the program is running");
}

// The address of the abstract socket that claims `port`.
socklen_t claimAddress(std::uint16_t port, sockaddr_un& addr) {
  const std::string name = "belvantor_sdk/tcp-port/" + std::to_string(port);
  addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace, no file.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Who holds the claim at `addr`: nothing if it was given up meanwhile (or
// cannot be asked).
std::optional<pid_t> claimHolder(const sockaddr_un& addr, socklen_t length, bool& stillHeld) {
  stillHeld = true;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  // While the holder's queue is full, wait a moment for it to take one.
  const timeval wait{1, 0};
  setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::optional<pid_t> pid;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) pid = peer.pid;
  } else if (errno == ECONNREFUSED) {
    stillHeld = false;  // bound but no longer listening: its holder is ending
  }
  close(probe);
  return pid;
}

}  // namespace

RunTreeLock::RunTreeLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      m_fd = fd;
      return;
    }
    if (errno != EACCES && errno != EAGAIN) break;
    struct flock holder = lock;
    if (fcntl(fd, F_GETLK, &holder) != 0) break;
    if (holder.l_type != F_UNLCK) {
      close(fd);
      throw CopyRunning(copyText(holder.l_pid > 0 ? std::optional<pid_t>(holder.l_pid) : std::nullopt) +
                        " from this run tree");
    }
  }
  const int error = errno;
  close(fd);
  throw std::system_error(error, std::generic_category(), "cannot lock " + path);
}

RunTreeLock::~RunTreeLock() {
  if (m_fd >= 0) close(m_fd);
}

PortClaim::PortClaim(std::uint16_t port) {
  sockaddr_un addr{};
  const socklen_t length = claimAddress(port, addr);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "claim of port " + std::to_string(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && listen(fd, SOMAXCONN) == 0) {
      m_fd = fd;
      m_answering = bus::namedThread("port-claim", [fd] {
        for (;;) {
          const int asking = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (asking >= 0) {
            close(asking);
          } else if (errno != EINTR && errno != ECONNABORTED) {
            return;  // shut down (or out of descriptors: askers then wait in the queue)
          }
        }
      });
      return;
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE) {
      throw std::system_error(error, std::generic_category(), "claim of port " + std::to_string(port));
    }
    bool stillHeld = true;
    const auto holder = claimHolder(addr, length, stillHeld);
    if (stillHeld) throw CopyRunning(copyText(holder) + " on port " + std::to_string(port));
  }
  throw CopyRunning(copyText(std::nullopt) + " on port " + std::to_string(port));
}

PortClaim::~PortClaim() {
  if (m_fd < 0) return;
  shutdown(m_fd, SHUT_RDWR);  // ends the waiting accept
  if (m_answering.joinable()) m_answering.join();
  close(m_fd);
}
