#pragma once
// EventSignal: an eventfd that wakes a poll (zmq::poll or poll(2)) from
// another thread. signal() makes it readable until drain(); a signal that
// is never drained (a stop) keeps every later poll awake.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

class EventSignal {
 public:
  EventSignal() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~EventSignal() { close(m_fd); }
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  int fd() const { return m_fd; }
  void signal() {
    const uint64_t one = 1;
    // A full counter is still readable: nothing is lost when the write fails.
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
  }
  void drain() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(m_fd, &value, sizeof value);
  }

 private:
  int m_fd;
};
