// The staged program, started as a process in a run tree of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/support/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::RunTree;

std::string configWithPorts(bool withVisionPort, const std::string& httpPort) {
  const auto port = [](int p) { return std::to_string(p); };
  std::string text = "[httpserver]\naddress = 127.0.0.1\nport = " + httpPort + "\n";
  if (withVisionPort) text += "vision_port = " + port(testsupport::freeLoopbackPort()) + "\n";
  text += "[webserver]\naddress = 127.0.0.1\nport = " + port(testsupport::freeLoopbackPort()) + "\n";
  text += "[websocket]\naddress = 127.0.0.1\nport = " + port(testsupport::freeLoopbackPort()) + "\n";
  return text;
}

// Ends a running program the way a service manager does and checks that it
// was still running and leaves cleanly.
void expectStillRunningThenStop(ChildProcess& child) {
  ASSERT_EQ(child.waitForExit(300ms), -1) << "the program ended on its own:\n" << child.output();
  child.signal(SIGTERM);
  const int status = child.waitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartUp, WithoutConfigFileUsesTheDefaultsAndKeepsRunning) {
  RunTree tree(BELVANTOR_SDK_EXE);
  ChildProcess child({tree.binary()});
  ASSERT_TRUE(child.waitForOutput("Configuratuon loaded from default configurations.", 20s)) << child.output();
  const auto& out = child.output();
  EXPECT_NE(out.find("Current Path: " + tree.root() + "\n"), std::string::npos) << "names the bundle, not bin/:\n" << out;
  const auto revision = out.find("revision: \"");
  ASSERT_NE(revision, std::string::npos) << out;
  const std::string rev = out.substr(revision + 11, 8);
  EXPECT_EQ(rev.size(), 8u);
  EXPECT_EQ(rev.back(), '"') << "seven hex digits between double quotes";
  EXPECT_NE(out.find("version: 0.9.10"), std::string::npos);
  EXPECT_NE(out.find("ZeroMQ version is: 4."), std::string::npos);

  const auto a = out.find("Configuration file could not load or does not exist.");
  const auto b = out.find("Configuration files could not load so loading default configuration.");
  const auto c = out.find("Configuratuon loaded from default configurations.");
  EXPECT_LT(out.find("version: 0.9.10"), a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  expectStillRunningThenStop(child);
}

TEST(StartUp, WithAGoodConfigFileKeepsRunning) {
  RunTree tree(BELVANTOR_SDK_EXE);
  tree.writeConfig(configWithPorts(true, std::to_string(testsupport::freeLoopbackPort())));
  ChildProcess child({tree.binary()});
  ASSERT_TRUE(child.waitForOutput("Configuration files read and parse into json object.", 20s)) << child.output();
  expectStillRunningThenStop(child);
}

}  // namespace
