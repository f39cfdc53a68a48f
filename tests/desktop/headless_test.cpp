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
