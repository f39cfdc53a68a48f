/*
 * Closing a pipe's write end at once leaves a read end that polls as hung up. The read counter
 * shared by all instances starts at zero.
 */
#include "tests/support/hung_up_port.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

std::atomic<int> HungUpPort::m_reads{0};

HungUpPort::HungUpPort() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::close(fds[1]);
  m_fd = fds[0];
}

HungUpPort::~HungUpPort() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace testsupport
