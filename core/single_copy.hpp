#pragma once
// What keeps a second copy of the program from running beside this one: a
// desktop program runs once for its user. Two claims, each held for the
// life of its object (start-up keeps them for the life of the process) and
// given back by the system when the process ends, however it ends; nothing
// stale is ever left to clean up. A claim that another process of the same
// user holds is refused with a CopyRunning naming that process. A claim
// that another user's process holds is no copy of this program (any user
// can bind an abstract name, and could open a lock file an older copy left
// readable to all): it is logged and start-up goes on.
//
// - RunTreeLock: a write lock (fcntl record lock of the process) on a file
//   of the run tree that only its owner may open, whose holder F_GETLK
//   reports. A file that others could open (an older copy left it readable
//   to all) is replaced with a fresh one rather than narrowed, since those
//   who have it open would keep it; so is a file whose lock another user's
//   process holds, or an open file description (a lock no copy takes).
// - PortClaim: an abstract unix socket named after the user and a TCP port
//   the program serves, whatever the address; the holder is read from the
//   peer credentials of a connection to it. Like the port itself it belongs
//   to the network namespace.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

class CopyRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RunTreeLock {
 public:
  // Locks `path` (created if missing). Throws CopyRunning if another
  // process of this user holds the lock, std::system_error if the file
  // cannot be opened for writing, replaced or locked.
  explicit RunTreeLock(const std::string& path);
  ~RunTreeLock();

  RunTreeLock(const RunTreeLock&) = delete;
  RunTreeLock& operator=(const RunTreeLock&) = delete;

 private:
  int m_fd = -1;
};

class PortClaim {
 public:
  // Throws CopyRunning if another process of this user claims `port`,
  // std::system_error if the claim cannot be made. A claim of another user
  // leaves this one without a claim.
  explicit PortClaim(std::uint16_t port);
  ~PortClaim();

  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  // The name of the abstract socket through which this user claims `port`.
  static std::string name(std::uint16_t port);

 private:
  int m_fd = -1;
  // Takes each asking connection and closes it, so none waits in the
  // queue for the life of the claim.
  std::thread m_answering;
};
