// The staged program on a machine without a display: no tray, the API
// served, the web-app server started, and a browser loading its start page.
#include "tests/desktop/desktop_test_support.hpp"
#include "tests/support/held_port.hpp"

namespace {

using namespace desktoptest;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The body curl fetches, or empty.
std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  const int status = child.waitForExit(10s);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child.output() : std::string();
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
};

TEST_F(Headless, ServesTheApiStartsTheWebAppAndEndsOnSigterm) {
  XdgOpenRecorder opener;
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  ASSERT_TRUE(sdk.waitForOutput("No display: running without a tray menu.", 20s)) << sdk.output();

  // The API answers.
  const std::string api = "http://127.0.0.1:" + std::to_string(program.httpPort) + "/v1/device";
  std::string reply;
  ASSERT_TRUE(testsupport::eventually([&] { return !(reply = curl({"-d", R"({"command":"linkStatus"})", api})).empty(); },
                                      10s))
      << sdk.output();
  EXPECT_EQ(reply.front(), '{') << reply;

  // The program started the web-app server with its four arguments; its
  // start page shows the ports of the address the tray opens.
  pid_t webServer = -1;
  ASSERT_TRUE(testsupport::eventually([&] { return (webServer = childRunning(sdk.pid(), "belvantor_sdk_webserver")) > 0; }, 10s));
  const std::string cmdline = testsupport::readTextFile("/proc/" + std::to_string(webServer) + "/cmdline");
  EXPECT_EQ(cmdline, std::string("../www/belvantor_sdk_webserver\0" "127.0.0.1\0", 41) + std::to_string(program.webPort) +
                         '\0' + std::to_string(sdk.pid()) + '\0');
  std::string page;
  ASSERT_TRUE(testsupport::eventually([&] { return !(page = curl({program.startPage()})).empty(); }, 10s));
  EXPECT_NE(page.find("<b id=\"http-port\">" + std::to_string(program.httpPort) + "</b>"), std::string::npos) << page;
  EXPECT_NE(page.find("<b id=\"vision-port\">" + std::to_string(program.visionPort) + "</b>"), std::string::npos);

  // A real browser loads it; the picture stays in the build tree.
  std::filesystem::create_directories(BELVANTOR_TEST_ARTIFACTS);
  const std::string screenshot = std::string(BELVANTOR_TEST_ARTIFACTS) + "/webapp_start_page.png";
  std::filesystem::remove(screenshot);
  const std::string profile = tempFolder("chromium");
  ChildProcess browser({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                        "--no-first-run", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--user-data-dir=" + profile, "--window-size=800,600",
                        "--screenshot=" + screenshot, program.startPage()});
  const int browserStatus = browser.waitForExit(60s);
  std::filesystem::remove_all(profile);
  ASSERT_NE(browserStatus, -1) << browser.output();
  const std::string png = testsupport::readTextFile(screenshot);
  ASSERT_GT(png.size(), 1000u) << browser.output();
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The start page, reached again from the documentation page, still shows
  // every port: the links carry the query along, and the WebSocket port is
  // the configuration's.
  const auto hrefOf = [](const std::string& html, const std::string& id) {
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
  ASSERT_EQ(docsHref.rfind("/docs/index.html?port=", 0), 0u) << page;
  const std::string docs = curl({site + docsHref});
  EXPECT_NE(docs.find("<code>joystickMove</code></h3>"), std::string::npos) << "the reference is served";
  const std::string startHref = hrefOf(docs, "start-link");
  ASSERT_FALSE(startHref.empty()) << docs;
  const std::string again = curl({site + startHref});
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

  EXPECT_EQ(opener.opened(), "") << "nothing is opened without a desktop";

  sdk.signal(SIGTERM);
  const int status = sdk.waitForExit(10s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
  EXPECT_NE(sdk.output().find("signal 15 received, exiting."), std::string::npos);
  const int webStatus = waitForAdopted(webServer, 10s);
  ASSERT_NE(webStatus, -1) << "the web-app server outlived the program";
  EXPECT_TRUE(WIFEXITED(webStatus) && WEXITSTATUS(webStatus) == 0);
}

TEST_F(Headless, ATakenWebPortGivesTheLaunchersWarning) {
  testsupport::HeldLoopbackPort held;
  ASSERT_NE(held.port(), 0);
  const int taken = held.port();

  StagedProgram program;
  program.webPort = taken;
  program.configure();
  ChildProcess sdk({program.tree.binary()});
  const std::string warning = "Web server could not bind to " + std::to_string(taken) + ".";
  ASSERT_TRUE(sdk.waitForOutput(warning, 20s)) << sdk.output();
  EXPECT_NE(sdk.output().find("[warning] " + warning), std::string::npos) << sdk.output();
  sdk.signal(SIGINT);
  const int status = sdk.waitForExit(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << sdk.output();
}

}  // namespace
