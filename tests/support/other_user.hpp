#pragma once
// A process of another local user (uid and gid 65534, "nobody") holding
// what any user of the machine can take to get in the program's way: an
// abstract unix socket of a given name, listening or only bound, and a read
// lock on a file it may open. Changing user takes root: without it ready()
// is false and why() says so. The process ends with this object (or with
// the test process).

#include <sys/types.h>

#include <string>

namespace testsupport {

class OtherUserHold {
 public:
  static constexpr uid_t kUid = 65534;

  struct What {
    std::string abstractName;  // the socket's name without the leading NUL; empty: none
    bool listening = true;     // false: bound only
    std::string readLockedFile;  // empty: none
  };

  explicit OtherUserHold(const What& what);
  ~OtherUserHold();
  OtherUserHold(const OtherUserHold&) = delete;
  OtherUserHold& operator=(const OtherUserHold&) = delete;

  // Everything asked for is held.
  bool ready() const { return m_ready; }
  const std::string& why() const { return m_why; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;  // closing it ends the process
  bool m_ready = false;
  std::string m_why;
};

}  // namespace testsupport
