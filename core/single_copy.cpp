#include "core/single_copy.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "bus/lifecycle.hpp"

namespace {

// A claim another process took away between two looks is tried again, a
// few times.
constexpr int kAttempts = 3;
// A claim bound but not listening: a copy of ours listens right after it
// binds and stops listening right before it lets go, so this long later it
// is listening or gone.
constexpr std::chrono::milliseconds kSettle{50};

std::string copyText(std::optional<pid_t> pid) {
  return pid ? "another copy of the program is running as process " + std::to_string(*pid)
             : std::string("another copy of the program is running");
}

std::string processText(std::optional<pid_t> pid) {
  return pid ? "process " + std::to_string(*pid) : std::string("a process");
}

// The effective user of process `pid`, when it can be read.
std::optional<uid_t> userOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
    break;
  }
  return std::nullopt;
}

// The address of the abstract socket that claims `port`.
socklen_t claimAddress(std::uint16_t port, sockaddr_un& addr) {
  const std::string name = PortClaim::name(port);
  addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace, no file.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Who holds the claim at `addr`, as a connection to it tells.
struct Holder {
  enum { listening, notListening, silent } state = silent;
  pid_t pid = 0;
  uid_t uid = 0;
};

Holder claimHolder(const sockaddr_un& addr, socklen_t length) {
  Holder holder;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return holder;
  // While the holder's queue is full, wait a moment for it to take one.
  const timeval wait{1, 0};
  setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      holder = {Holder::listening, peer.pid, peer.uid};
    }
  } else if (errno == ECONNREFUSED) {
    holder.state = Holder::notListening;
  }
  close(probe);
  return holder;
}

// Puts a new, empty file that only this user may open in the place of
// `path`, in one step: a process that has the old one open keeps that one.
void replaceWithPrivateFile(const std::string& path) {
  const std::string fresh = path + "." + std::to_string(getpid());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot replace " + path);
  close(fd);
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(fresh.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + path);
  }
}

// Whether `fd` is the file now at `path`.
bool isAt(int fd, const std::string& path) {
  struct stat opened {};
  struct stat now {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &now) == 0 && opened.st_dev == now.st_dev &&
         opened.st_ino == now.st_ino;
}

}  // namespace

RunTreeLock::RunTreeLock(const std::string& path) {
  int error = EAGAIN;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Created for its owner alone, so only the owner's processes can lock it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat file {};
    const bool privateFile = fstat(fd, &file) == 0 && file.st_uid == geteuid() && (file.st_mode & 077) == 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      if (!isAt(fd, path)) {  // replaced meanwhile by another copy: the one in place counts
        close(fd);
        continue;
      }
      if (privateFile) {
        m_fd = fd;
        return;
      }
      // Others may have this one open (an older copy left it readable to
      // all) and could lock it once this process lets go: a fresh file takes
      // its place, put there while this one is held, and is locked instead.
      // Narrowing its mode would not close the descriptors already open.
      replaceWithPrivateFile(path);
      close(fd);
      spdlog::info("{0} could be opened by other users: replaced with a file only this user may open.", path);
      continue;
    }
    error = errno;
    struct flock holder = lock;
    if ((error != EACCES && error != EAGAIN) || fcntl(fd, F_GETLK, &holder) != 0) {
      error = errno;
      close(fd);
      break;
    }
    close(fd);
    if (holder.l_type == F_UNLCK) continue;  // given back meanwhile
    // A copy takes a process's lock, which F_GETLK names by its process (0
    // when that is in another PID namespace); -1 is a lock of an open file
    // description, held by whoever has that description, which no copy
    // takes.
    const std::optional<pid_t> pid = holder.l_pid > 0 ? std::optional<pid_t>(holder.l_pid) : std::nullopt;
    const std::optional<uid_t> user = pid ? userOf(*pid) : std::nullopt;
    // A holder that cannot be looked at is taken for a copy of this user
    // only when no one else could have opened the file.
    const bool copy = user ? *user == geteuid() : holder.l_pid >= 0 && privateFile;
    if (copy) throw CopyRunning(copyText(pid) + " from this run tree");
    // Another user's process holds the file through a descriptor it opened
    // while the file let it.
    replaceWithPrivateFile(path);
    spdlog::warn("{0} was locked by {1} {2}: replaced with a file only this user may open.", path, processText(pid),
                 user ? "of another user" : "not known to be this user's");
  }
  throw std::system_error(error, std::generic_category(), "cannot lock " + path);
}

RunTreeLock::~RunTreeLock() {
  if (m_fd >= 0) close(m_fd);
}

std::string PortClaim::name(std::uint16_t port) {
  return "belvantor_sdk/" + std::to_string(geteuid()) + "/tcp-port/" + std::to_string(port);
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
    const Holder holder = claimHolder(addr, length);
    if (holder.state == Holder::listening) {
      const std::optional<pid_t> pid = holder.pid > 0 ? std::optional<pid_t>(holder.pid) : std::nullopt;
      if (holder.uid == geteuid()) throw CopyRunning(copyText(pid) + " on port " + std::to_string(port));
      spdlog::warn("port {0} is claimed by {1} of another user: a second copy on this port is not kept out.", port,
                   processText(pid));
      return;
    }
    // Bound but not listening (starting, ending, or no copy of ours), or
    // not answering: looked at again a moment later.
    std::this_thread::sleep_for(kSettle);
  }
  spdlog::warn("port {0} is claimed by a socket that takes no connection: a second copy on this port is not kept "
               "out.",
               port);
}

PortClaim::~PortClaim() {
  if (m_fd < 0) return;
  shutdown(m_fd, SHUT_RDWR);  // ends the waiting accept
  if (m_answering.joinable()) m_answering.join();
  close(m_fd);
}
