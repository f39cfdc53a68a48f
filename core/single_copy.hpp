#pragma once
// What keeps a second copy of the program from running beside this one: a
// desktop program runs once. Two claims, each held for the life of its
// object (start-up keeps them for the life of the process) and given back
// by the system when the process ends, however it ends; nothing stale is
// ever left to clean up. A claim another process holds is refused with a
// CopyRunning naming that process.
//
// - RunTreeLock: a write lock (fcntl record lock) on a file of the run
//   tree, whose holder F_GETLK reports.
// - PortClaim: an abstract unix socket named after a TCP port the program
//   serves, whatever the address; the holder is read from the peer
//   credentials of a connection to it. Like the port itself it belongs to
//   the network namespace.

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
  // process holds the lock, std::system_error if the file cannot be opened
  // for writing or locked.
  explicit RunTreeLock(const std::string& path);
  ~RunTreeLock();

  RunTreeLock(const RunTreeLock&) = delete;
  RunTreeLock& operator=(const RunTreeLock&) = delete;

 private:
  int m_fd = -1;
};

class PortClaim {
 public:
  // Throws CopyRunning if another process claims `port`, std::system_error
  // if the claim cannot be made.
  explicit PortClaim(std::uint16_t port);
  ~PortClaim();

  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

 private:
  int m_fd = -1;
  // Takes each asking connection and closes it, so none waits in the
  // queue for the life of the claim.
  std::thread m_answering;
};
