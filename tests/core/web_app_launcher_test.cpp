/*
 * Checks WebAppLauncher by having it start this very test program as the web-app server. A static
 * initializer runs before any test. When the first argument begins with fake-web-server, it
 * records its arguments to a file named by an environment variable. It then ends with a chosen
 * exit status or a kill signal. This lets the parent's captured log be checked for each outcome.
 * The last test checks that the gateway server's runWebServer hands its start page address to the
 * configured opener.
 */
#include "core/web_app_launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "tests/core/gateway_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_opener.hpp"

namespace {

using namespace std::chrono_literals;

// This test program doubles as the web-app server: started with a first
// argument beginning "fake-web-server", it does what the rest says and ends
// before any test runs.
std::vector<std::string> commandLine() {
  // /proc/self/cmdline holds every argument followed by a NUL, so splitting at each NUL yields the
  // arguments with no empty tail; e.g. "a\0b\0" gives {"a", "b"}.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Evaluated during static initialization, before main and so before gtest starts. In the child it
// never returns: _exit ends it, so no test, static destructor or atexit handler runs there.
const bool kActsAsWebServer = [] {
  const auto args = commandLine();
  if (args.size() < 2 || args[1].rfind("fake-web-server", 0) != 0) return false;
  if (const char* record = std::getenv("BELVANTOR_FAKE_WEB_RECORD")) {
    std::ofstream out(record);
    for (const auto& arg : args) out << arg << '\n';
  }
  // Per the case table below, status 48 is the one outcome logged as a bind failure; SIGKILL and
  // statuses 0 and 3 must log only the process id line.
  if (args[1] == "fake-web-server-signal") raise(SIGKILL);
  _exit(args[1] == "fake-web-server-48" ? 48 : args[1] == "fake-web-server-3" ? 3 : 0);
}();

std::string self() {
  char buf[4096];
  // readlink adds no NUL, so the returned length bounds the string; on failure the path is empty.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(WebAppLauncher, PassesAddressPortAndOurProcessId) {
  // In any process that gets this far the value is false, because a true value would already have
  // ended the process through _exit.
  ASSERT_FALSE(kActsAsWebServer);
  gatewaytest::ConfigFolder dir;
  const std::string record = dir.folder() + "args.txt";
  // The child inherits the environment and so learns where to record its arguments; the variable
  // is unset after run() so later tests record nothing.
  setenv("BELVANTOR_FAKE_WEB_RECORD", record.c_str(), 1);
  testsupport::LogCapture log;
  // The address argument doubles as the behaviour word that the child reads as its first argument.
  WebAppLauncher(self(), "fake-web-server", "32223").run();
  unsetenv("BELVANTOR_FAKE_WEB_RECORD");
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The child sees the executable, the address, the port and then the launching process's id, and
  // the log holds that id alone.
  EXPECT_EQ(args, (std::vector<std::string>{self(), "fake-web-server", "32223", std::to_string(getpid())}));
  EXPECT_EQ(log.texts(), std::vector<std::string>{std::to_string(getpid())});
}

TEST(WebAppLauncher, ReportsOnlyABindFailure) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::vector<std::string> expected;
  };
  const std::string pid = std::to_string(getpid());
  const std::vector<Case> cases = {
      {"status 48", "fake-web-server-48", {pid, "Web server could not bind to 32223."}},
      {"status 0", "fake-web-server", {pid}},
      {"status 3", "fake-web-server-3", {pid}},
      {"killed by a signal", "fake-web-server-signal", {pid}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    // A fresh LogCapture for each case keeps each case's expected lines apart.
    WebAppLauncher(self(), c.behaviour, "32223").run();
    EXPECT_EQ(log.texts(), c.expected) << c.name;
  }
}

TEST(WebAppLauncher, AMissingExecutableIsReportedOnceWithTheReason) {
  testsupport::LogCapture log;
  WebAppLauncher("../www/no-such-web-server", "0.0.0.0", "32223").run();
  const auto lines = log.lines();
  // Exactly three lines: the second, at error level, says the server could not open, and the third
  // names the path followed by the system's reason.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "Web server could not open.");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[2].text, "../www/no-such-web-server: No such file or directory");
}

using testsupport::RecordingOpener;

TEST(WebAppLauncher, TheServerOpensTheStartPageThroughItsOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  ServerOptions options;
  options.opener = opener;
  // With no open delay, the opener's single URL can be checked right after runWebServer.
  options.openDelay = 0ms;
  gatewaytest::Gateway gateway(options);
  gateway.server().runWebServer();
  EXPECT_EQ(opener->urls(), std::vector<std::string>{"http://127.0.0.1:32223/?port=" +
                                                     std::to_string(gateway.httpPort()) +
                                                     "&version=0.9.10&vision_port=32225"});
}

}  // namespace
