/*
 * Blocks the headless loop on two descriptors, the caller's end descriptor and an owned eventfd
 * that tray_exit writes, so that either one wakes it.
 */
#include "desktop/tray_headless.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

HeadlessTray::HeadlessTray(int endFd) : m_endFd(endFd), m_exitFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_exitFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

HeadlessTray::~HeadlessTray() { close(m_exitFd); }

void HeadlessTray::tray_update(tray&) {}

int HeadlessTray::tray_loop(Clock::time_point) {
  pollfd fds[2] = {{m_endFd, POLLIN, 0}, {m_exitFd, POLLIN, 0}};
  // Retries only when a signal interrupts the wait. Any wake or other poll error ends the loop
  // with -1, whatever the deadline.
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return -1;
}

void HeadlessTray::tray_exit() {
  const std::uint64_t one = 1;
  if (write(m_exitFd, &one, sizeof one) < 0) {
    // The counter is already set: the loop wakes anyway.
  }
}
