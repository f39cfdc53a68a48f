#include "core/stdin_watcher.hpp"

#include "bus/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>

namespace {

// How long one wait on a terminal lasts before it is looked at again (a key
// typed without Enter shows only to a non-canonical read, and a terminal
// may come to the foreground). Anything else is waited on without a period.
constexpr int kTerminalPeriodMs = 1000;
// A terminal that polls readable yet yields nothing this many times in a row
// is at its end.
constexpr int kEmptyReadsAtEnd = 3;

}  // namespace

StdinWatcher::StdinWatcher(int fd) : m_fd(fd) {}

StdinWatcher::~StdinWatcher() {
  m_quit.raise();
  if (m_thread.joinable()) m_thread.join();
}

StdinWatcher& StdinWatcher::standardInput() {
  static auto* watcher = new StdinWatcher(STDIN_FILENO);
  return *watcher;
}

bool StdinWatcher::waitForKey(const bus::StopSignal& stop) {
  std::call_once(m_started, [this] { m_thread = bus::namedThread("stdin-watch", [this] { watch(); }); });
  pollfd fds[2] = {{m_key.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  while (!m_key.raised() && !stop.raised()) {
    ::poll(fds, 2, -1);
  }
  return m_key.raised();
}

void StdinWatcher::pressed(char c) {
  spdlog::info("A key was typed on standard input: the HTTP, WebSocket and camera accessory listeners stop; the "
               "program runs on (Ctrl-C or SIGTERM end it).");
  // Put it back for any other reader of standard input.
  if (m_fd == STDIN_FILENO) std::ungetc(static_cast<unsigned char>(c), stdin);
  m_key.raise();
}

StdinWatcher::Read StdinWatcher::readPlain(char& c) {
  const ssize_t n = read(m_fd, &c, 1);
  if (n == 1) return Read::key;
  if (n == 0) return Read::endOfInput;
  return (errno == EAGAIN || errno == EINTR) ? Read::nothing : Read::endOfInput;
}

StdinWatcher::Read StdinWatcher::readTerminal(char& c) {
  termios saved{};
  if (tcgetattr(m_fd, &saved) != 0) return readPlain(c);
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(m_fd, TCSANOW, &raw) != 0) return Read::nothing;
  const ssize_t n = read(m_fd, &c, 1);
  const int readError = errno;
  tcsetattr(m_fd, TCSANOW, &saved);
  if (n == 1) return Read::key;
  if (n < 0 && readError != EAGAIN && readError != EINTR) return Read::endOfInput;
  return Read::nothing;
}

void StdinWatcher::watch() {
  // Changing the terminal from a background group would stop the process;
  // with SIGTTOU blocked the call is allowed instead (the group is checked
  // first anyway).
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, nullptr);

  bool watching = m_fd >= 0;
  int emptyReads = 0;
  while (!m_quit.raised()) {
    const bool terminal = watching && isatty(m_fd) == 1;
    const bool foreground = terminal && tcgetpgrp(m_fd) == getpgrp();
    const bool readable = watching && (!terminal || foreground);

    pollfd fds[2] = {{m_quit.fd(), POLLIN, 0}, {m_fd, POLLIN, 0}};
    const int ready = poll(fds, readable ? 2 : 1, terminal ? kTerminalPeriodMs : -1);
    if (m_quit.raised()) return;
    if (ready < 0 && errno != EINTR) return;
    if (!readable) continue;

    char c = 0;
    Read result = Read::nothing;
    if (terminal) {
      result = readTerminal(c);
      if (result == Read::nothing && (fds[1].revents & (POLLIN | POLLHUP))) {
        if ((fds[1].revents & POLLHUP) || ++emptyReads >= kEmptyReadsAtEnd) result = Read::endOfInput;
      } else {
        emptyReads = 0;
      }
    } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      result = readPlain(c);
    } else if (fds[1].revents & POLLNVAL) {
      result = Read::endOfInput;
    }

    if (result == Read::key) {
      pressed(c);
      return;
    }
    if (result == Read::endOfInput) watching = false;
  }
}
