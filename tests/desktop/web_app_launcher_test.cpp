/*
 * Tests the launcher that starts the web-app server, with this same test binary standing in as
 * that server. The static initializer below reads the process's own arguments. In a child started
 * as "fake-web-server…" it writes its arguments, its environment ports or its inherited state to
 * files named by environment variables, then ends with a chosen exit status or by SIGKILL. Each
 * test sets those variables, runs a WebAppLauncher on self(), then reads the files and the
 * captured log. Variables are set before run() so the child inherits them, and unset after so
 * later tests do not see them.
 */
#include "desktop/web_app_launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/configuration.hpp"
#include "tests/gateway/gateway_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

// This test program doubles as the web-app server: started with a first
// argument beginning "fake-web-server", it does what the rest says and ends
// before any test runs.
std::vector<std::string> commandLine() {
  // /proc/self/cmdline holds every argument followed by a NUL byte; reading it whole in binary
  // mode keeps those separators intact.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Splits at each NUL: "a\0bc\0" yields {"a", "bc"}, and any bytes after the last NUL are not
  // kept.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Evaluated during static initialization, so a child started as the fake server does its work and
// exits before main; in the test process it is false.
const bool kActsAsWebServer = [] {
  const auto args = commandLine();
  // rfind at position 0 is a prefix test: "fake-web-server-48" matches, while a run with fewer
  // than two arguments is a normal test run.
  if (args.size() < 2 || args[1].rfind("fake-web-server", 0) != 0) return false;
  // Records every argument, the program path included, one per line, for the test to compare with
  // the list it expects.
  if (const char* record = std::getenv("BELVANTOR_FAKE_WEB_RECORD")) {
    std::ofstream out(record);
    for (const auto& arg : args) out << arg << '\n';
  }
  if (const char* record = std::getenv("BELVANTOR_FAKE_WEB_PORTS")) {
    // Reads the ports through the same configuration call the program uses, so the test checks
    // what the server itself would read from its environment.
    const auto ports = Configuration::apiPortsFromEnvironment();
    std::ofstream(record) << ports.http << '\n' << ports.websocket << '\n' << ports.vision << '\n';
  }
  if (args[1] == "fake-web-server-report") {
    // What it inherited: its signal mask and ignored signals, and every
    // descriptor from 3 up that is not the listing's own.
    std::ofstream out(std::getenv("BELVANTOR_FAKE_WEB_REPORT"));
    // The SigBlk and SigIgn lines give the blocked and ignored signal sets as hexadecimal masks;
    // they are copied as they are for the test to parse.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << '\n';
    }
    std::vector<std::string> descriptors;
    // Each entry is a symlink naming what the descriptor refers to; entries whose link cannot be
    // read are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec) descriptors.push_back(entry.path().filename().string() + " " + target.string());
    }
    // std::stoi reads the leading descriptor number. Descriptors 0 to 2, those pointing into /proc
    // (the listing itself) and the report file are left out, so any line written is an inherited
    // descriptor.
    for (const auto& d : descriptors) {
      if (std::stoi(d) > 2 && d.find("/proc/") == std::string::npos && d.find(".report") == std::string::npos)
        out << "fd " << d << '\n';
    }
    out.close();
    // _exit skips static destructors and the test framework, so the child never goes on to run
    // tests.
    _exit(0);
  }
  // Ends by a signal so the launcher sees a death by signal rather than an exit status.
  if (args[1] == "fake-web-server-signal") raise(SIGKILL);
  // Status 48 is the one the launcher reports as a bind failure; 3 and 0 are statuses it must
  // leave unreported.
  _exit(args[1] == "fake-web-server-48" ? 48 : args[1] == "fake-web-server-3" ? 3 : 0);
}();

// Path of this test binary, which the launcher starts as the server. readlink does not
// NUL-terminate, hence the explicit length; if it fails, n is -1 and the result is empty.
std::string self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(WebAppLauncher, PassesAddressPortAndOurProcessId) {
  ASSERT_FALSE(kActsAsWebServer);
  gatewaytest::ConfigFolder dir;
  const std::string record = dir.folder() + "args.txt";
  setenv("BELVANTOR_FAKE_WEB_RECORD", record.c_str(), 1);
  testsupport::LogCapture log;
  // The record file is read as soon as run() returns, so run() has to wait for the child to end.
  WebAppLauncher(self(), "fake-web-server", "32223").run();
  unsetenv("BELVANTOR_FAKE_WEB_RECORD");
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The fourth argument is this process's id, appended by the launcher after the address and port.
  EXPECT_EQ(args, (std::vector<std::string>{self(), "fake-web-server", "32223", std::to_string(getpid())}));
  // A clean exit leaves a single log line, the process id.
  EXPECT_EQ(log.texts(), std::vector<std::string>{std::to_string(getpid())});
}

// The ports of the API reach the web-app server in its environment, in
// place of any of the same names this process has; its arguments stay four.
TEST(WebAppLauncher, PassesTheApiPortsInTheEnvironment) {
  ASSERT_FALSE(kActsAsWebServer);
  gatewaytest::ConfigFolder dir;
  const std::string ports = dir.folder() + "ports.txt";
  const std::string record = dir.folder() + "args.txt";
  setenv("BELVANTOR_FAKE_WEB_PORTS", ports.c_str(), 1);
  setenv("BELVANTOR_FAKE_WEB_RECORD", record.c_str(), 1);
  setenv("BELVANTOR_HTTP_PORT", "1", 1);  // a stale value of our own
  // The fourth constructor argument gives the HTTP, WebSocket and vision ports in that order,
  // matching the three entries of environment().
  const WebAppLauncher launcher(self(), "fake-web-server", "32223", {"32222", "32224", "32225"});
  EXPECT_EQ(launcher.environment(),
            (std::vector<std::string>{"BELVANTOR_HTTP_PORT=32222", "BELVANTOR_WEBSOCKET_PORT=32224",
                                      "BELVANTOR_VISION_PORT=32225"}));
  launcher.run();
  unsetenv("BELVANTOR_HTTP_PORT");
  unsetenv("BELVANTOR_FAKE_WEB_RECORD");
  unsetenv("BELVANTOR_FAKE_WEB_PORTS");
  std::ifstream in(ports);
  std::vector<std::string> told;
  for (std::string line; std::getline(in, line);) told.push_back(line);
  // Checks what the child actually read from its environment, not only what environment() returns.
  EXPECT_EQ(told, (std::vector<std::string>{"32222", "32224", "32225"}));
  std::ifstream argsIn(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(argsIn, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{self(), "fake-web-server", "32223", std::to_string(getpid())}));
}

TEST(WebAppLauncher, ReportsOnlyABindFailure) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::vector<std::string> expected;
  };
  const std::string pid = std::to_string(getpid());
  // Only exit status 48 adds a line naming the port; other statuses and a death by signal leave
  // just the process id line.
  const std::vector<Case> cases = {
      {"status 48", "fake-web-server-48", {pid, "Web server could not bind to 32223."}},
      {"status 0", "fake-web-server", {pid}},
      {"status 3", "fake-web-server-3", {pid}},
      {"killed by a signal", "fake-web-server-signal", {pid}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    WebAppLauncher(self(), c.behaviour, "32223").run();
    EXPECT_EQ(log.texts(), c.expected) << c.name;
  }
}

TEST(WebAppLauncher, AMissingExecutableIsReportedOnceWithTheReason) {
  testsupport::LogCapture log;
  // The child's exec of a missing relative path fails, which must come out as one error line
  // followed by an info line carrying the system's reason.
  WebAppLauncher("../www/no-such-web-server", "0.0.0.0", "32223").run();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "Web server could not open.");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[2].text, "../www/no-such-web-server: No such file or directory");
  EXPECT_EQ(lines[2].level, spdlog::level::info) << "exactly one error line";
}

// No process to start the child in is the fork's failure; every other
// reason is the executable's.
TEST(WebAppLauncher, AStartFailureIsTheForksOnlyWithoutAProcess) {
  const std::vector<std::pair<int, std::string>> cases = {
      {EAGAIN, "Fork error."},
      {ENOMEM, "Fork error."},
      {ENOENT, "Web server could not open."},
      {EACCES, "Web server could not open."},
      {ENOEXEC, "Web server could not open."},
      {ENOTDIR, "Web server could not open."},
  };
  // startFailureText is static and maps an errno to the log text without starting anything; among
  // these cases only EAGAIN and ENOMEM name the fork.
  for (const auto& [error, text] : cases) EXPECT_EQ(WebAppLauncher::startFailureText(error), text) << error;
}

TEST(WebAppLauncher, TheChildInheritsNoDescriptorAndNoBlockedOrIgnoredSignal) {
  gatewaytest::ConfigFolder dir;
  const std::string report = dir.folder() + "child.report";
  setenv("BELVANTOR_FAKE_WEB_REPORT", report.c_str(), 1);
  // As the program runs: SIGINT and SIGTERM blocked in every thread, SIGPIPE
  // ignored, and a listening socket opened the plain way (no close-on-exec).
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  sigset_t before;
  // The earlier mask is kept in before so it can be restored once the child has run.
  pthread_sigmask(SIG_BLOCK, &ends, &before);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction pipeBefore {};
  sigaction(SIGPIPE, &ignore, &pipeBefore);
  // Created without SOCK_CLOEXEC, so only the launcher's own handling keeps it out of the child.
  const int plainSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plainSocket, 0);
  gatewaytest::Gateway gateway;  // its listening sockets too

  WebAppLauncher(self(), "fake-web-server-report", "32223").run();

  close(plainSocket);
  sigaction(SIGPIPE, &pipeBefore, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  unsetenv("BELVANTOR_FAKE_WEB_REPORT");
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Signals 1 to 31 only: the C library keeps two real-time signals of
    // its own.
    if (line.rfind("Sig", 0) == 0) {
      // Parses the hex after the tab and keeps bits 0 to 30; "SigBlk:\t0000000000004002" gives
      // 16386 before the line is rebuilt.
      const unsigned long long bits = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffULL;
      // Both "SigBlk:" and "SigIgn:" are seven characters long, so substr(0, 7) keeps the label.
      line = line.substr(0, 7) + " " + std::to_string(bits);
    }
    lines.push_back(line);
  }
  // Both masks zero and no "fd" lines: the child started with no signal blocked or ignored, and
  // with neither the plain socket nor the gateway's sockets.
  EXPECT_EQ(lines, (std::vector<std::string>{"SigBlk: 0", "SigIgn: 0"}));
}

}  // namespace
