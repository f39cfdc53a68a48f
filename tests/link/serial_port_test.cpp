// The serial-port seam on a pseudo-terminal.
#include "link/serial_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/pseudo_terminal.hpp"
#include "tests/support/unprivileged_open.hpp"

namespace {

TEST(SerialPort, APortIsOpenedForThisProgramAloneUntilClosed) {
  testsupport::PseudoTerminal pty;
  const std::string name = pty.slaveName();
  ASSERT_EQ(testsupport::openAsAnotherProgram(name), 0) << "the free port opens for anyone";
  auto port = termiosFactory()(name, Configuration::Device::portInfo{});
  ASSERT_TRUE(port);
  const int refused = testsupport::openAsAnotherProgram(name);
  EXPECT_EQ(refused, EBUSY) << std::strerror(refused);
  port->close();
  EXPECT_EQ(testsupport::openAsAnotherProgram(name), 0) << "closing frees the port";
  // The next link handler of this program opens it again.
  port = termiosFactory()(name, Configuration::Device::portInfo{});
  EXPECT_TRUE(port);
}

}  // namespace
