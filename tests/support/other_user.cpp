/*
 * Forks a child that switches to uid and gid kUid and then takes the requested holds. Two pipes
 * connect the processes. The child writes a Report after setup and after each lock request. The
 * parent writes a byte on the release pipe to ask for the lock, or closes it to end the child. The
 * destructor also kills and reaps the child, so the holds end with the object at the latest.
 */
#include "tests/support/other_user.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace testsupport {

namespace {

// What the child reports: 0 when all is held, else the step that failed
// and its errno.
struct Report {
  int step = 0;
  int error = 0;
};

// Indexed by Report::step: entry 0 means success, and each number passed to fail() in the child
// names its entry here.
const char* const kSteps[] = {"",
                              "changing user",
                              "making the socket",
                              "binding the socket",
                              "listening",
                              "opening the file",
                              "locking the file",
                              "opening the file to keep",
                              "making the IPv6 socket",
                              "binding [::1]",
                              "listening on [::1]",
                              "locking the kept file"};

}  // namespace

OtherUserHold::OtherUserHold(const What& what) {
  // Everything the child needs is made before the fork: after it, the
  // child of a threaded process makes only system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL that marks an abstract address takes one byte of sun_path, so at most sizeof
  // sun_path - 1 name bytes fit; a longer name is cut.
  const std::size_t nameLength = std::min(what.abstractName.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, what.abstractName.data(), nameLength);
  // The length covers only the NUL and the name, with no terminator, because an abstract name is
  // exactly the bytes the length includes.
  const auto addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nameLength);
  // Pointers are taken before the fork, so the child only reads memory that already existed.
  const char* const file = what.readLockedFile.c_str();
  const char* const kept = what.openedFile.c_str();
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_port = htons(what.loopbackSixPort);

  int reported[2];
  int release[2];
  if (pipe2(reported, O_CLOEXEC) != 0) {
    m_why = "pipe";
    return;
  }
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(reported[0]);
    close(reported[1]);
    m_why = "pipe";
    return;
  }
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid == 0) {
    // The child asks to be killed when the parent dies. It then checks getppid, so a parent that
    // died before prctl took effect is not missed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    close(reported[0]);
    close(release[1]);
    Report report;
    // Sends the failing step and errno, then exits.
    const auto fail = [&](int step) {
      report = {step, errno};
      [[maybe_unused]] auto n = write(reported[1], &report, sizeof report);
      _exit(1);
    };
    // Raw calls: the C library's own would signal threads this child does
    // not have.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, kUid, kUid, kUid) != 0 ||
        syscall(SYS_setresuid, kUid, kUid, kUid) != 0) {
      // Groups and gid are changed before the uid, because once the uid is dropped the process can
      // no longer change them.
      fail(1);
    }
    if (nameLength > 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) fail(2);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0) fail(3);
      // With listening false the socket is only bound, which already occupies the abstract name.
      if (what.listening && listen(fd, 16) != 0) fail(4);
    }
    if (*file != '\0') {
      const int fd = open(file, O_RDONLY);
      if (fd < 0) fail(5);
      // Zero l_start and l_len lock the whole file. F_SETLK fails at once instead of waiting when
      // a conflicting lock exists.
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fcntl(fd, F_SETLK, &lock) != 0) fail(6);
    }
    int keptFd = -1;
    if (*kept != '\0') {
      keptFd = open(kept, O_RDONLY);
      if (keptFd < 0) fail(7);
    }
    if (what.loopbackSixPort != 0) {
      const int fd = socket(AF_INET6, SOCK_STREAM, 0);
      const int only = 1;
      if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) fail(8);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&six), sizeof six) != 0) fail(9);
      if (listen(fd, 16) != 0) fail(10);
    }
    // A zero Report tells the parent that every hold is in place.
    [[maybe_unused]] auto n = write(reported[1], &report, sizeof report);
    // A byte asks for the lock on the kept file; the end comes when the
    // test closes its end.
    char c;
    // read returns 0 once the parent closes its end, which ends the loop; each byte received gets
    // one Report back.
    while (read(release[0], &c, 1) == 1) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      // F_OFD_SETLK ties the lock to keptFd's open file description rather than to the process. A
      // missing kept file fails as step 11.
      if (keptFd < 0 || fcntl(keptFd, F_OFD_SETLK, &lock) != 0) fail(11);
      n = write(reported[1], &report, sizeof report);
    }
    _exit(0);
  }
  // Runs in the parent even when fork failed. Closing the child's ends lets the parent's read see
  // end of file if the child dies.
  close(reported[1]);
  close(release[0]);
  m_release = release[1];
  m_reported = reported[0];
  if (m_pid < 0) {
    m_why = "fork";
    return;
  }
  m_ready = readReport();
}

bool OtherUserHold::readReport() {
  Report report;
  const ssize_t n = read(m_reported, &report, sizeof report);
  // A short read, including 0 when the child exited without writing, counts as failure.
  if (n != static_cast<ssize_t>(sizeof report)) {
    m_why = "no report from the other user's process";
    return false;
  }
  if (report.step != 0) {
    m_why = std::string(kSteps[report.step]) + ": " + std::strerror(report.error);
    return false;
  }
  return true;
}

bool OtherUserHold::lockOpenedFile() {
  if (!m_ready) return false;
  // One byte asks the waiting child for the lock; the answer arrives as the next Report.
  if (write(m_release, "L", 1) != 1) {
    m_why = "cannot ask for the lock";
    return false;
  }
  return readReport();
}

OtherUserHold::~OtherUserHold() {
  // Closing release lets a waiting child leave its loop. It is still killed and then reaped, so no
  // zombie remains.
  if (m_release >= 0) close(m_release);
  if (m_reported >= 0) close(m_reported);
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

}  // namespace testsupport
