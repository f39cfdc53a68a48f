#pragma once
// A process of another local user (uid and gid 65534, "nobody") holding
// what any user of the machine can take to get in the program's way: an
// abstract unix socket of a given name, listening or only bound, a read
// lock on a file it may open, a file kept open to be locked later, and a
// TCP port on the IPv6 loopback. Changing user takes root: without it
// ready() is false and why() says so. The process ends with this object (or
// with the test process).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

class OtherUserHold {
 public:
  static constexpr uid_t kUid = 65534;

  struct What {
    std::string abstractName;  // the socket's name without the leading NUL; empty: none
    bool listening = true;     // false: bound only
    std::string readLockedFile;  // empty: none
    // Opened (read only) and kept open; locked by lockOpenedFile(). Empty: none.
    std::string openedFile;
    // Listened on at [::1] (the socket takes IPv6 only). 0: none.
    std::uint16_t loopbackSixPort = 0;
  };

  explicit OtherUserHold(const What& what);
  ~OtherUserHold();
  OtherUserHold(const OtherUserHold&) = delete;
  OtherUserHold& operator=(const OtherUserHold&) = delete;

  // Everything asked for is held.
  bool ready() const { return m_ready; }
  const std::string& why() const { return m_why; }
  pid_t pid() const { return m_pid; }
  // Read-locks `openedFile` through the descriptor opened at the start,
  // with a lock of that open file description (F_GETLK names no process
  // for it). False, with why(), when it could not.
  bool lockOpenedFile();

 private:
  // Reads the process's next report; false, with why(), when it failed.
  bool readReport();

  pid_t m_pid = -1;
  int m_release = -1;  // closing it ends the process; a byte asks for the lock
  int m_reported = -1;  // the process's reports
  bool m_ready = false;
  std::string m_why;
};

}  // namespace testsupport
