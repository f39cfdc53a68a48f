/*
 * Opens a pseudo-terminal pair and keeps both ends open, with the slave in raw mode and the master
 * non-blocking; vanish() or destruction closes both.
 */
#include "tests/support/pseudo_terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the pair from becoming the test process's controlling terminal.
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) throw std::runtime_error("posix_openpt failed");
  // grantpt and unlockpt must both succeed before the slave can be opened.
  if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
    ::close(m_master);
    throw std::runtime_error("grantpt/unlockpt failed");
  }
  char name[128];
  if (ptsname_r(m_master, name, sizeof name) != 0) {
    ::close(m_master);
    throw std::runtime_error("ptsname_r failed");
  }
  m_slaveName = name;
  m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) {
    ::close(m_master);
    throw std::runtime_error("cannot open the slave " + m_slaveName);
  }
  termios t{};
  tcgetattr(m_slave, &t);
  // Raw mode passes bytes through unchanged, with no echo, line editing or character translation.
  cfmakeraw(&t);
  tcsetattr(m_slave, TCSANOW, &t);
  const int flags = fcntl(m_master, F_GETFL);
  // Non-blocking, so a test that reads the master with nothing pending gets EAGAIN instead of
  // hanging.
  fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() { vanish(); }

void PseudoTerminal::vanish() {
  if (m_slave >= 0) ::close(m_slave);
  if (m_master >= 0) ::close(m_master);
  // Resetting to -1 makes a second vanish(), or the destructor after one, do nothing.
  m_slave = -1;
  m_master = -1;
}

}  // namespace testsupport
