/*
 * Opens the path from a short-lived helper thread that first clears CAP_SYS_ADMIN from its own
 * effective set. It returns 0 on success, or the errno of whichever step failed: capget, capset or
 * open.
 */
#include "tests/support/unprivileged_open.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport {

int openAsAnotherProgram(const std::string& path) {
  int result = 0;
  // Capabilities belong to a thread: only this short-lived one drops its own.
  std::thread opener([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      result = errno;
      return;
    }
    // Only the effective bit is cleared; the calling thread's capabilities are untouched.
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0) {
      result = errno;
      return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      result = errno;
      return;
    }
    ::close(fd);
  });
  // Join before returning, because the lambda writes `result` by reference.
  opener.join();
  return result;
}

}  // namespace testsupport
