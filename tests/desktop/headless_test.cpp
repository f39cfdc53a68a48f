// The staged program on a machine without a display: no tray, the API
// served, the web-app server started, and a browser loading its start page.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/desktop/desktop_test_support.hpp"
#include "core/single_copy.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/raw_http_client.hpp"

namespace {

using namespace desktoptest;

// Registered during static initialization; gtest owns the environment and runs its SetUp once
// before the first test, so every test sees PrivateNetwork::ok already decided.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The body curl fetches, or empty.
std::string curl(const std::vector<std::string>& args) {
  // -s silences progress and --max-time 5 bounds each transfer, which the 10s wait on the child
  // covers.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  const int status = child.waitForExit(10s);
  // A time-out, a failed start or any non-zero curl exit gives an empty string, which callers poll
  // on as "not answering yet".
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child.output() : std::string();
}

class Headless : public ::testing::Test {
 protected:
  // REQUIRE_PRIVATE_NETWORK skips the test when the private network could not be entered. The
  // display variables are removed so the program, started as a child, inherits no display and
  // takes its headless path.
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
};

TEST_F(Headless, ServesTheApiStartsTheWebAppAndEndsOnSigterm) {
  // Put first on PATH before the program starts, so any xdg-open the program runs is recorded
  // rather than opening anything.
  XdgOpenRecorder opener;
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  // The headless line marks start-up, and up to 20s is allowed before the listeners are polled.
  ASSERT_TRUE(sdk.waitForOutput("No display: running without a tray menu.", 20s)) << sdk.output();

  // The API answers.
  const std::string api = "http://127.0.0.1:" + std::to_string(program.httpPort) + "/v1/device";
  std::string reply;
  // The assignment inside the predicate keeps the last body, so it can be checked once polling
  // ends.
  ASSERT_TRUE(testsupport::eventually([&] { return !(reply = curl({"-d", R"({"command":"linkStatus"})", api})).empty(); },
                                      10s))
      << sdk.output();
  EXPECT_EQ(reply.front(), '{') << reply;

  // The program started the web-app server with its four arguments; its
  // start page shows the ports of the address the tray opens.
  pid_t webServer = -1;
  // The web-app server is found by name among the children of the program's process, polled until
  // it appears.
  ASSERT_TRUE(testsupport::eventually([&] { return (webServer = childRunning(sdk.pid(), "belvantor_sdk_webserver")) > 0; }, 10s));
  const std::string cmdline = testsupport::readTextFile("/proc/" + std::to_string(webServer) + "/cmdline");
  // The explicit length 41 keeps the embedded NULs: 30 characters of path, a NUL, 9 of address and
  // a NUL. The port and the program's pid follow, each NUL-terminated as /proc lays out a command
  // line.
  EXPECT_EQ(cmdline, std::string("../www/belvantor_sdk_webserver\0" "127.0.0.1\0", 41) + std::to_string(program.webPort) +
                         '\0' + std::to_string(sdk.pid()) + '\0');
  std::string page;
  ASSERT_TRUE(testsupport::eventually([&] { return !(page = curl({program.startPage()})).empty(); }, 10s));
  // The start page must show the HTTP and vision ports carried in the query of startPage().
  EXPECT_NE(page.find("<b id=\"http-port\">" + std::to_string(program.httpPort) + "</b>"), std::string::npos) << page;
  EXPECT_NE(page.find("<b id=\"vision-port\">" + std::to_string(program.visionPort) + "</b>"), std::string::npos);

  // A real browser loads it; the picture stays in the build tree.
  std::filesystem::create_directories(BELVANTOR_TEST_ARTIFACTS);
  const std::string screenshot = std::string(BELVANTOR_TEST_ARTIFACTS) + "/webapp_start_page.png";
  // Deleting any earlier picture first makes the size check below see only one written by this
  // run.
  std::filesystem::remove(screenshot);
  const std::string profile = tempFolder("chromium");
  // Headless Chromium with a throw-away profile folder loads the start page, writes a screenshot
  // and exits; the profile is removed once it ends.
  ChildProcess browser({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                        "--no-first-run", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--user-data-dir=" + profile, "--window-size=800,600",
                        "--screenshot=" + screenshot, program.startPage()});
  const int browserStatus = browser.waitForExit(60s);
  std::filesystem::remove_all(profile);
  // -1 means the browser was still running after 60s.
  ASSERT_NE(browserStatus, -1) << browser.output();
  const std::string png = testsupport::readTextFile(screenshot);
  ASSERT_GT(png.size(), 1000u) << browser.output();
  // A real picture is over 1000 bytes and begins with the 8-byte PNG signature.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The start page, reached again from the documentation page, still shows
  // every port: the links carry the query along, and the program told the
  // web-app server its ports.
  const auto hrefOf = [](const std::string& html, const std::string& id) {
    // Finds the href that directly follows the given id attribute and turns each &amp; back into
    // &. For example, "/docs/index.html?port=1&amp;x=2" becomes "/docs/index.html?port=1&x=2". A
    // missing id gives an empty string.
    const std::string key = "id=\"" + id + "\" href=\"";
    const auto at = html.find(key);
    if (at == std::string::npos) return std::string();
    const auto start = at + key.size();
    std::string href = html.substr(start, html.find('"', start) - start);
    for (auto amp = href.find("&amp;"); amp != std::string::npos; amp = href.find("&amp;")) href.replace(amp, 5, "&");
    return href;
  };
  const std::string site = "http://127.0.0.1:" + std::to_string(program.webPort);
  const std::string docsHref = hrefOf(page, "docs-link");
  // rfind at position 0 returning 0 is a prefix test: the docs link must carry the query along.
  ASSERT_EQ(docsHref.rfind("/docs/index.html?port=", 0), 0u) << page;
  const std::string docs = curl({site + docsHref});
  // The docs page must contain the command reference, shown by its joystickMove heading.
  EXPECT_NE(docs.find("<code>joystickMove</code></h3>"), std::string::npos) << "the reference is served";
  const std::string startHref = hrefOf(docs, "start-link");
  ASSERT_FALSE(startHref.empty()) << docs;
  const std::string again = curl({site + startHref});
  // After the round trip through the docs page, all three ports must still be shown, including the
  // WebSocket port that the first page check skipped.
  for (const auto& [id, port] : {std::pair<std::string, int>{"http-port", program.httpPort},
                                 {"vision-port", program.visionPort},
                                 {"websocket-port", program.wsPort}}) {
    EXPECT_NE(again.find("<b id=\"" + id + "\">" + std::to_string(port) + "</b>"), std::string::npos)
        << id << " after the documentation page\n" << again;
  }
  const std::string afterDocs = std::string(BELVANTOR_TEST_ARTIFACTS) + "/webapp_start_page_after_docs.png";
  std::filesystem::remove(afterDocs);
  const std::string profile2 = tempFolder("chromium");
  ChildProcess browser2({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--user-data-dir=" + profile2, "--window-size=800,600",
                         "--screenshot=" + afterDocs, site + startHref});
  const int browser2Status = browser2.waitForExit(60s);
  std::filesystem::remove_all(profile2);
  ASSERT_NE(browser2Status, -1) << browser2.output();
  EXPECT_GT(testsupport::readTextFile(afterDocs).size(), 1000u) << browser2.output();

  // With no display the program must not have run xdg-open, so the recorder's file stays empty.
  EXPECT_EQ(opener.opened(), "") << "nothing is opened without a desktop";

  sdk.signal(SIGTERM);
  const int status = sdk.waitForExit(10s);
  // SIGTERM is a clean end: exit status 0 and a log line naming signal 15.
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
  EXPECT_NE(sdk.output().find("signal 15 received, exiting."), std::string::npos);
  // The web-app server can be reaped here because PrivateNetwork made this process a subreaper; -1
  // means it was still running 10s after the program ended.
  const int webStatus = waitForAdopted(webServer, 10s);
  ASSERT_NE(webStatus, -1) << "the web-app server outlived the program";
  EXPECT_TRUE(WIFEXITED(webStatus) && WEXITSTATUS(webStatus) == 0);
}

// The start page at the web app's own address, with no query (typed in, or
// a bookmark), in a real browser: it shows the ports the program listens on,
// which the program handed the web-app server when it started it.
TEST_F(Headless, TheStartPageOpenedAtItsOwnAddressShowsTheProgramsPorts) {
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  ASSERT_TRUE(sdk.waitForOutput("No display: running without a tray menu.", 20s)) << sdk.output();
  const std::string site = "http://127.0.0.1:" + std::to_string(program.webPort);
  // Polling the bare address waits until the web-app server serves pages before the browser
  // starts.
  ASSERT_TRUE(testsupport::eventually([&] { return !curl({site + "/"}).empty(); }, 10s)) << sdk.output();

  const std::string profile = tempFolder("chromium");
  ChildProcess browser({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                        "--no-first-run", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--user-data-dir=" + profile, "--dump-dom", site + "/"});
  const int browserStatus = browser.waitForExit(60s);
  std::filesystem::remove_all(profile);
  ASSERT_NE(browserStatus, -1) << browser.output();
  const std::string& dom = browser.output();
  for (const auto& [id, port] : {std::pair<std::string, int>{"http-port", program.httpPort},
                                 {"websocket-port", program.wsPort},
                                 {"vision-port", program.visionPort}}) {
    EXPECT_NE(dom.find("<b id=\"" + id + "\">" + std::to_string(port) + "</b>"), std::string::npos)
        << id << "\n" << dom;
  }
  // The page must also show the HTTP API endpoint with the program's own HTTP port.
  EXPECT_NE(dom.find("POST http://127.0.0.1:" + std::to_string(program.httpPort) + "/v1/device"), std::string::npos)
      << dom;

  sdk.signal(SIGTERM);
  const int status = sdk.waitForExit(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
}

TEST_F(Headless, ATakenWebPortGivesTheLaunchersWarning) {
  testsupport::HeldLoopbackPort held;
  ASSERT_NE(held.port(), 0);
  const int taken = held.port();

  StagedProgram program;
  // Pointing the web port at the held port and rewriting the configuration makes the web-app
  // server's bind fail.
  program.webPort = taken;
  program.configure();
  ChildProcess sdk({program.tree.binary()});
  const std::string warning = "Web server could not bind to " + std::to_string(taken) + ".";
  ASSERT_TRUE(sdk.waitForOutput(warning, 20s)) << sdk.output();
  // The launcher's bind message must be logged at warning level. The program keeps running until
  // SIGINT, which also ends it with status 0.
  EXPECT_NE(sdk.output().find("[warning] " + warning), std::string::npos) << sdk.output();
  sdk.signal(SIGINT);
  const int status = sdk.waitForExit(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
}

// With the ports of three listeners taken, the log has the warning for each,
// each followed by the line that names its listener, as the program's own
// log folds repeated lines.
TEST_F(Headless, EachListenerWhosePortIsTakenLogsTheWarningAndItsName) {
  testsupport::HeldLoopbackPort http;
  testsupport::HeldLoopbackPort webSocket;
  testsupport::HeldLoopbackPort vision;
  // A HeldLoopbackPort reports 0 when it holds no port, and then the listeners' binds would not be
  // made to fail.
  ASSERT_TRUE(http.port() != 0 && webSocket.port() != 0 && vision.port() != 0);
  StagedProgram program;
  program.httpPort = http.port();
  program.wsPort = webSocket.port();
  program.visionPort = vision.port();
  program.configure();
  ChildProcess sdk({program.tree.binary()});
  const std::vector<std::pair<std::string, int>> listeners = {
      {"HTTP API", http.port()}, {"WebSocket API", webSocket.port()}, {"Camera accessory streams", vision.port()}};
  for (const auto& [name, port] : listeners) {
    // Waiting for all three naming lines makes sure the output read below already holds each of
    // them.
    ASSERT_TRUE(sdk.waitForOutput(name + " could not listen on 127.0.0.1:" + std::to_string(port) + ": ", 20s))
        << sdk.output();
  }
  std::vector<std::string> lines;
  std::istringstream out(sdk.output());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // The common bind warning, matched as the end of the line just before each naming line.
  const std::string warning = "[warning] HTTP Server Error: could not bind to given port. ";
  for (const auto& [name, port] : listeners) {
    const std::string naming = "[warning] " + name + " could not listen on 127.0.0.1:" + std::to_string(port) + ": ";
    const auto named = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(naming) != std::string::npos; });
    ASSERT_NE(named, lines.end()) << naming << "\n" << sdk.output();
    // std::prev needs a line before the naming line, hence this check first.
    ASSERT_NE(named, lines.begin()) << sdk.output();
    const std::string& before = *std::prev(named);
    // Suffix test: the last warning.size() characters of the previous line must equal the warning.
    EXPECT_TRUE(before.size() >= warning.size() && before.compare(before.size() - warning.size(), warning.size(), warning) == 0)
        << name << ": the line before its naming line is \"" << before << "\"\n" << sdk.output();
  }
  sdk.signal(SIGINT);
  const int status = sdk.waitForExit(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
}

TEST_F(Headless, ASecondCopyEndsAtStartNamingTheRunningOne) {
  StagedProgram program;
  ChildProcess first({program.tree.binary()});
  ASSERT_TRUE(first.waitForOutput("No display: running without a tray menu.", 20s)) << first.output();

  StagedProgram samePort;
  samePort.httpPort = program.httpPort;
  // samePort has its own run tree and its own other ports, and shares only the first copy's HTTP
  // port.
  samePort.configure();
  struct Case {
    std::string name;
    std::string binary;
  };
  const std::vector<Case> cases = {{"the same run tree", program.tree.binary()},
                                   {"another run tree on the same API port", samePort.tree.binary()}};
  const std::string refusal =
      "start-up failed: another copy of the program is running as process " + std::to_string(first.pid());
  for (const auto& c : cases) {
    ChildProcess second({c.binary});
    const int status = second.waitForExit(20s);
    // -1 here means the second copy was still running after 20s, so both copies ran at once.
    ASSERT_NE(status, -1) << c.name << ": both run\n" << second.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.name;
    const std::string& out = second.output();
    const auto line = out.find(refusal);
    ASSERT_NE(line, std::string::npos) << c.name << "\n" << out;
    // rfind searching back from the refusal finds the last error line at or before it. If that
    // equals the first error line, and none follows the refusal, the output has exactly one error
    // line.
    EXPECT_EQ(out.rfind("[error] ", line), out.find("[error] ")) << c.name << ": one error line\n" << out;
    EXPECT_EQ(out.find("[error] ", line), std::string::npos) << c.name << ": one error line\n" << out;
  }

  // A copy with its own run tree and ports runs beside it; both answer.
  StagedProgram other;
  // A third copy with its own tree and ports must start normally while the first still runs.
  ChildProcess third({other.tree.binary()});
  ASSERT_TRUE(third.waitForOutput("No display: running without a tray menu.", 20s)) << third.output();
  for (const int port : {program.httpPort, other.httpPort}) {
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/v1/device";
    EXPECT_TRUE(testsupport::eventually([&] { return !curl({"-d", R"({"command":"linkStatus"})", api}).empty(); }, 10s))
        << port;
  }
  for (ChildProcess* sdk : {&first, &third}) {
    // A zero wait returning -1 shows each copy still running before it is sent SIGTERM.
    EXPECT_EQ(sdk->waitForExit(0ms), -1) << sdk->output();
    sdk->signal(SIGTERM);
    const int status = sdk->waitForExit(10s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk->output();
  }
}

// Another local user binds the claims of both API ports (one listening,
// one only bound) and read-locks a lock file an older copy left readable to
// all: the program starts and serves all the same, and a second copy of the
// same user is still refused.
TEST_F(Headless, ClaimsOfAnotherUserDoNotKeepTheProgramFromStarting) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  StagedProgram program;
  // The run tree is opened to other users so the other user's hold can reach the lock file, which
  // is written just below with mode 0644.
  ASSERT_EQ(chmod(program.tree.root().c_str(), 0755), 0);
  const std::string lockFile = program.tree.root() + "/belvantor_sdk.lock";
  testsupport::writeTextFile(lockFile, "", 0644);
  testsupport::OtherUserHold http({PortClaim::name(static_cast<std::uint16_t>(program.httpPort)), true, lockFile, "", 0});
  // ready() must be true before the program starts; why() tells what kept the other user's hold
  // from being taken.
  ASSERT_TRUE(http.ready()) << http.why();
  testsupport::OtherUserHold ws({PortClaim::name(static_cast<std::uint16_t>(program.wsPort)), false, "", "", 0});
  ASSERT_TRUE(ws.ready()) << ws.why();

  ChildProcess first({program.tree.binary()});
  ASSERT_TRUE(first.waitForOutput("No display: running without a tray menu.", 20s)) << first.output();
  // The program logs the other user's process on the HTTP port and starts anyway.
  EXPECT_NE(first.output().find("port " + std::to_string(program.httpPort) + " is claimed by process " +
                                std::to_string(http.pid()) + " of another user"),
            std::string::npos)
      << first.output();
  const std::string api = "http://127.0.0.1:" + std::to_string(program.httpPort) + "/v1/device";
  EXPECT_TRUE(testsupport::eventually([&] { return !curl({"-d", R"({"command":"linkStatus"})", api}).empty(); }, 10s))
      << first.output();

  ChildProcess second({program.tree.binary()});
  const int status = second.waitForExit(20s);
  ASSERT_NE(status, -1) << "both run\n" << second.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  // The same user's second copy is refused with a message naming the first copy and its run tree.
  EXPECT_NE(second.output().find("start-up failed: another copy of the program is running as process " +
                                 std::to_string(first.pid()) + " from this run tree"),
            std::string::npos)
      << second.output();

  first.signal(SIGTERM);
  const int firstStatus = first.waitForExit(10s);
  EXPECT_TRUE(firstStatus != -1 && WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << first.output();
}

// Whatever the address names, an IPv6 address or a host name, every
// listener (HTTP and WebSocket APIs, camera accessory streams, web app)
// answers on both loopbacks, so a client of "localhost" reaches it whichever
// family it tries first; and while it runs no other user can listen on the
// IPv6 loopback at any of its ports.
TEST_F(Headless, EveryListenerAnswersOnBothLoopbacksWhateverTheAddressNames) {
  // Each address gets its own run tree and program, and every listener is then reached on both
  // loopbacks.
  for (const std::string address : {"::1", "localhost"}) {
    StagedProgram program;
    program.address = address;
    program.configure();
    ChildProcess sdk({program.tree.binary()});
    ASSERT_TRUE(sdk.waitForOutput("No display: running without a tray menu.", 20s)) << address << "\n" << sdk.output();
    for (const std::string host : {"[::1]", "127.0.0.1"}) {
      const std::string where = address + ", " + host;
      // Callers pass -g, which turns off curl's URL globbing so the brackets of [::1] are taken
      // literally.
      const auto url = [&](int port, const std::string& path) {
        return "http://" + host + ":" + std::to_string(port) + path;
      };
      std::string reply;
      EXPECT_TRUE(testsupport::eventually(
          [&] { return (reply = curl({"-g", "-d", R"({"command":"linkStatus"})", url(program.httpPort, "/v1/device")})) != ""; },
          10s))
          << where << ": the HTTP API\n" << sdk.output();
      EXPECT_EQ(reply.substr(0, 1), "{") << where << ": " << reply;
      // With no streams, the camera accessory endpoint answers with an empty data list and result
      // ok.
      EXPECT_TRUE(testsupport::eventually(
          [&] { return curl({"-g", url(program.visionPort, "/v1/vision")}) == R"({"data":[],"result":"ok"})"; }, 10s))
          << where << ": the camera accessory streams\n" << sdk.output();
      EXPECT_TRUE(testsupport::eventually(
          [&] { return curl({"-g", url(program.webPort, "/")}).find("belvantor SDK") != std::string::npos; }, 10s))
          << where << ": the web app\n" << sdk.output();
      const auto upgraded = [&] {
        try {
          // The raw client takes a bare address, so the brackets that URLs need are dropped for
          // ::1.
          testsupport::RawHttpClient client(program.wsPort, host == "[::1]" ? "::1" : host);
          client.send("GET /v1/device HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
          // Success is the 101 status line within 5s; a refused connection throws, counts as
          // false, and eventually retries.
          return client.readUntil("HTTP/1.1 101 Switching Protocols\r\n", 5s);
        } catch (const std::exception&) {
          return false;
        }
      };
      EXPECT_TRUE(testsupport::eventually(upgraded, 10s)) << where << ": the WebSocket API\n" << sdk.output();
    }
    // Only root can act as another user; then each of the four ports must be refused to that user
    // on [::1].
    if (geteuid() == 0) {
      for (const int port : {program.httpPort, program.wsPort, program.visionPort, program.webPort}) {
        testsupport::OtherUserHold other({"", true, "", "", static_cast<std::uint16_t>(port)});
        EXPECT_FALSE(other.ready()) << address << ": another user listens on [::1]:" << port;
      }
    }
    // No listener may have logged a failure to listen for this address.
    EXPECT_EQ(sdk.output().find(" could not listen on "), std::string::npos) << address << "\n" << sdk.output();
    sdk.signal(SIGTERM);
    const int status = sdk.waitForExit(10s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << address << "\n" << sdk.output();
  }
}

// Lines of the log that say `text`, and how many lines they stand for
// (a count of repeats or of lines left out included).
std::pair<size_t, size_t> linesSaying(const std::string& log, const std::string& text) {
  // first counts the matching lines, second the requests those lines stand for.
  std::pair<size_t, size_t> found{0, 0};
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    ++found.first;
    const auto more = line.find(" (and ");
    const auto repeated = line.find(" (repeated ");
    // " (and " is 6 characters and " (repeated " is 11, so stoul reads the number that follows. A
    // line with "(and 12" stands for 13 lines, one with "(repeated 5" for 5, and any other line
    // for 1.
    found.second += more != std::string::npos       ? 1 + std::stoul(line.substr(more + 6))
                    : repeated != std::string::npos ? std::stoul(line.substr(repeated + 11))
                                                    : 1;
  }
  return found;
}

TEST_F(Headless, RequestsForDistinctMissingPathsLeaveAFewLogLinesASecond) {
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  ASSERT_TRUE(sdk.waitForOutput("No display: running without a tray menu.", 20s)) << sdk.output();
  // Each request uses its own connection and counts only when the server replies with the offline
  // result and closes within 5s.
  const auto ask = [&](const std::string& path) {
    testsupport::RawHttpClient client(program.httpPort);
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.waitForClose(5s) && client.received().find(R"({"result":"offline"})") != std::string::npos;
  };
  // Retried until the server listens; this probe is one request, which is why sent starts at
  // kFlood + 1.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        try {
          return ask("/v1/missing/first");
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
      },
      10s));

  constexpr size_t kFlood = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(ask("/v1/missing/" + std::to_string(i))) << "request " << i;
  // The flood's length in whole seconds bounds how many log lines are allowed.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // The count of the last second comes out with the next line after it.
  size_t sent = kFlood + 1;
  // Starting from 2001, each extra request (at most 100) adds one to sent and flushes any pending
  // count, until the lines account for every request. waitForOutput only paces the loop; its
  // result is unused.
  for (int i = 0; i < 100 && linesSaying(sdk.output(), " is offline.").second < sent; ++i) {
    const std::string path = "/v1/missing/after" + std::to_string(i);
    ASSERT_TRUE(ask(path));
    ++sent;
    sdk.waitForOutput("inproc:/" + path + " is offline.", 100ms);
  }
  const auto [lines, standFor] = linesSaying(sdk.output(), " is offline.");
  EXPECT_EQ(standFor, sent) << "every request is written or counted";
  // A flood lasting 4 whole seconds may leave at most (4 + 3) * 6 = 42 lines.
  EXPECT_LE(lines, static_cast<size_t>(seconds.count() + 3) * 6) << "a few lines a second, not one a request";
  sdk.signal(SIGTERM);
  // Here only an end within 10s is required, not a particular exit status.
  EXPECT_NE(sdk.waitForExit(10s), -1);
}

}  // namespace
