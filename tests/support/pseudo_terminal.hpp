#pragma once
// A pseudo-terminal pair in raw mode: the test side keeps the master, the
// code under test opens the slave by name as its serial port.

#include <string>

namespace testsupport {

class PseudoTerminal {
 public:
  // Opens the pair; throws std::runtime_error on failure. The slave is held
  // open too (in raw mode), so the master never sees a hang-up while the
  // code under test reopens its port.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int masterFd() const { return m_master; }
  const std::string& slaveName() const { return m_slaveName; }

  // Closes both sides: the port "vanishes" for whoever holds the slave.
  void vanish();
  bool vanished() const { return m_master < 0; }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slaveName;
};

}  // namespace testsupport
