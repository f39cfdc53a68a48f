// The tray menu with the fake backend: what is shown at each phase, what
// each entry hands the desktop opener, and how "Quit" ends the program.
#include "desktop/system_tray_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/gateway/gateway_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tray.hpp"
#include "tests/support/recording_opener.hpp"

namespace {

using namespace std::chrono_literals;
using gatewaytest::FakeEndpoint;
using testsupport::eventually;
using testsupport::FakeTray;

// The inproc name the handler queries for its server settings; each FakeEndpoint in this file
// binds the same name, so the handler's reply comes from whichever one is alive.
const char* const kConfigEndpoint = "inproc://v1/t/tray_configuration";
// A complete reply. The webserver port 32223 becomes the web app's host port, the httpserver port
// 32222 its "port" query and vision_port 32225 its "vision_port" query, as kWebApp shows.
const char* const kServer =
    R"({"httpserver":{"address":"0.0.0.0","port":"32222","vision_port":"32225"},)"
    R"("webserver":{"address":"0.0.0.0","port":"32223"},"websocket":{"address":"0.0.0.0","port":"32224"}})";
const char* const kWebApp = "http://127.0.0.1:32223/?port=32222&version=0.9.10&vision_port=32225";

using testsupport::RecordingOpener;

// Builds an expected entry. The second field of Shown is the negation of `enabled` (the tests read
// it back as `disabled`), and the third is always false here.
FakeTray::Shown entry(std::string text, bool enabled, std::vector<FakeTray::Shown> submenu = {}) {
  return {std::move(text), !enabled, false, std::move(submenu)};
}

// Before the phase ends, the web app, documentation and firmware-update positions show a disabled
// placeholder, while Examples, Configuration, SDK Version Update and Quit already work.
const FakeTray::Menu kInitial = {
    entry("belvantor SDK 0.9.10", false),
    entry("Web server is initializing...", false),
    entry("Examples", true),
    entry("Web server is initializing...", false),
    entry("Configuration", true),
    entry("-", true),
    entry("Utilities", true,
          {entry("SDK Version Update", true), entry("Web server is initializing...", false)}),
    entry("-", true),
    entry("Quit", true),
};

// Same nine positions and the same submenu shape as kInitial, so a path such as {6, 1} or {8}
// names the same entry in both phases.
const FakeTray::Menu kRunning = {
    entry("belvantor SDK 0.9.10", false),
    entry("belvantor Web App", true),
    entry("Examples", true),
    entry("Documentation", true),
    entry("Configuration", true),
    entry("-", true),
    entry("Utilities", true, {entry("SDK Version Update", true), entry("Link Firmware Update", true)}),
    entry("-", true),
    entry("Quit", true),
};

// Calls openerArgument directly, with no tray or thread. Exit and none map to an empty string,
// meaning nothing to open.
TEST(TrayMenu, OpenerArgumentOfEachAction) {
  const traymenu::Ports ports{"32223", "32222", "32225"};
  const std::vector<std::pair<TrayAction, std::string>> cases = {
      {TrayAction::openWebApp, kWebApp},
      {TrayAction::openExamples, "../examples/"},
      {TrayAction::openDocumentation, "http://127.0.0.1:32223/docs/index.html"},
      {TrayAction::openFirmwareUpdateWebPage, "http://127.0.0.1:32223/firmware-update"},
      {TrayAction::openConfiguration, "../cfg/config.ini"},
      {TrayAction::updateSDK, "https://www.belvantor.com/pages/download-sdk?current_version=0.9.10"},
      {TrayAction::exit, ""},
      {TrayAction::none, ""},
  };
  // The streamed number labels a failing case with the action's numeric value.
  for (const auto& [action, expected] : cases) {
    EXPECT_EQ(traymenu::openerArgument(action, ports), expected) << static_cast<int>(action);
  }
  // Configuration text goes in as one argument, never quoted or split.
  EXPECT_EQ(traymenu::openerArgument(TrayAction::openWebApp, {"1\" 2", "3;x", "$(y)"}),
            "http://127.0.0.1:1\" 2/?port=3;x&version=0.9.10&vision_port=$(y)");
}

// The placeholders at 1, 3 and {6, 1} already carry their later action, so finishing the phase
// only changes text and enabled state, never what an index does.
TEST(TrayMenu, PhasesAndTheirActions) {
  auto menu = traymenu::initialMenu();
  const std::vector<TrayAction> top = {TrayAction::none,          TrayAction::openWebApp,        TrayAction::openExamples,
                                       TrayAction::openDocumentation, TrayAction::openConfiguration, TrayAction::none,
                                       TrayAction::none,          TrayAction::none,              TrayAction::exit};
  // Asserted first so the indexed loops below never read past the menu.
  ASSERT_EQ(menu.size(), top.size());
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(traymenu::actionOf(menu[i]), top[i]) << i;
  ASSERT_EQ(menu[6].submenu.size(), 2u);
  EXPECT_EQ(traymenu::actionOf(menu[6].submenu[0]), TrayAction::updateSDK);
  EXPECT_EQ(traymenu::actionOf(menu[6].submenu[1]), TrayAction::openFirmwareUpdateWebPage);

  // Finishing must keep every top-level action at its index; the loop checks all nine again.
  traymenu::finishInitialPhase(menu);
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(traymenu::actionOf(menu[i]), top[i]) << "kept " << i;
  EXPECT_TRUE(menu[0].disabled) << "the title stays disabled";
  // Finishing twice changes nothing more.
  traymenu::finishInitialPhase(menu);
  // After two calls the web-app entry still holds its running text.
  EXPECT_EQ(menu[1].text, "belvantor Web App");
}

// A tray handler running on a thread of its own, as on the main thread.
class TrayFixture : public ::testing::Test {
 protected:
  // The handler is built on the test thread, so the configuration query and any throw happen here;
  // only run() moves to the new thread. A 0 ms phase switches the menu at once, while an hour
  // keeps the initial menu for the whole test.
  void start(std::chrono::milliseconds phase) {
    SystemTrayOptions options;
    options.initialPhase = phase;
    options.opener = opener;
    // Records the status instead of ending the process; the -1 in endStatus means the callback
    // never ran.
    options.end = [this](int status) { endStatus = status; };
    handler = std::make_unique<SystemTrayHandler>(kConfigEndpoint, tray, options);
    thread = std::thread([this] {
      handler->run();
      // Set only after run() returns, so a test polls it to learn that the loop ended.
      returned = true;
    });
  }
  // tray.end() makes run() return (see AnEndSignalDuringThePhaseReturnsWithoutQuitting), so it
  // must come before join or the join waits for ever.
  void TearDown() override {
    tray.end();
    if (thread.joinable()) thread.join();
  }
  std::size_t updateCount() const { return tray.updates().size(); }

  // Declared before the handler so the endpoint answers the query made in start().
  FakeEndpoint config{kConfigEndpoint, FakeEndpoint::fixed(kServer)};
  FakeTray tray;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::atomic<int> endStatus{-1};
  std::atomic<bool> returned{false};
  std::unique_ptr<SystemTrayHandler> handler;
  std::thread thread;
};

TEST_F(TrayFixture, InitialMenuThenTheWebAppOpensOnceAndTheItemsSwitch) {
  start(300ms);
  // eventually polls until the condition holds or its time runs out; the first update is the
  // initial menu.
  ASSERT_TRUE(eventually([&] { return updateCount() >= 1; }));
  EXPECT_EQ(tray.updates()[0], kInitial);
  EXPECT_EQ(tray.icons()[0], "../res/tray_iconTemplate.png");
  EXPECT_TRUE(opener->urls().empty()) << "nothing opens during the initial phase";

  ASSERT_TRUE(eventually([&] { return updateCount() >= 2; }));
  EXPECT_EQ(tray.updates()[1], kRunning);
  EXPECT_EQ(opener->urls(), std::vector<std::string>{kWebApp});
  EXPECT_FALSE(returned);

  // Chosen again afterwards, it opens again; the title never does anything.
  tray.choose({0});
  tray.choose({1});
  // Choices are handled in order, so if the title had opened anything it would be the second URL
  // and the check below would fail.
  ASSERT_TRUE(eventually([&] { return opener->urls().size() >= 2; }));
  EXPECT_EQ(opener->urls(), (std::vector<std::string>{kWebApp, kWebApp}));
  EXPECT_EQ(updateCount(), 2u) << "no further menu change";
}

TEST_F(TrayFixture, EachEntryHandsTheOpenerItsArgument) {
  start(0ms);
  ASSERT_TRUE(eventually([&] { return updateCount() >= 2; }));
  const std::vector<std::pair<std::vector<std::size_t>, std::string>> cases = {
      {{1}, kWebApp},
      {{2}, "../examples/"},
      {{3}, "http://127.0.0.1:32223/docs/index.html"},
      {{4}, "../cfg/config.ini"},
      {{6, 0}, "https://www.belvantor.com/pages/download-sdk?current_version=0.9.10"},
      {{6, 1}, "http://127.0.0.1:32223/firmware-update"},
  };
  // The 0 ms phase has already opened the web app once, so the count starts at 1.
  std::size_t expected = 1;  // the automatic opening
  for (const auto& [path, argument] : cases) {
    tray.choose(path);
    ++expected;
    // Waiting after each choice keeps each URL paired with its path.
    ASSERT_TRUE(eventually([&] { return opener->urls().size() >= expected; })) << argument;
    EXPECT_EQ(opener->urls().back(), argument);
  }
  // Separators, the title and the submenu's parent open nothing.
  tray.choose({0});
  tray.choose({5});
  tray.choose({6});
  // The working Examples entry comes last: when exactly one more URL arrives and it is the
  // examples path, the three choices before it opened nothing.
  tray.choose({2});
  ASSERT_TRUE(eventually([&] { return opener->urls().size() >= expected + 1; }));
  EXPECT_EQ(opener->urls().size(), expected + 1);
  EXPECT_EQ(opener->urls().back(), "../examples/");
  // Still -1: nothing chosen here reaches the end callback.
  EXPECT_EQ(endStatus, -1);
}

TEST_F(TrayFixture, DuringTheInitialPhaseOnlyTheEnabledEntriesWork) {
  start(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return updateCount() >= 1; }));
  // Title, both top-level placeholders and the submenu placeholder are disabled in kInitial;
  // choosing them opens nothing.
  for (const std::vector<std::size_t>& disabled : {std::vector<std::size_t>{0}, {1}, {3}, {6, 1}}) tray.choose(disabled);
  tray.choose({2});
  tray.choose({4});
  tray.choose({6, 0});
  ASSERT_TRUE(eventually([&] { return opener->urls().size() >= 3; }));
  EXPECT_EQ(opener->urls(), (std::vector<std::string>{
                                  "../examples/", "../cfg/config.ini",
                                  "https://www.belvantor.com/pages/download-sdk?current_version=0.9.10"}));
  // Still one update: the hour-long phase never switched the menu.
  EXPECT_EQ(updateCount(), 1u);
}

TEST_F(TrayFixture, QuitDuringTheInitialPhaseEndsBeforeTheWebAppOpens) {
  start(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return updateCount() >= 1; }));
  // Index 8 is Quit in both phases.
  tray.choose({8});
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(endStatus, EXIT_SUCCESS);
  EXPECT_TRUE(opener->urls().empty());
  EXPECT_EQ(updateCount(), 1u);
}

TEST_F(TrayFixture, QuitAfterThePhaseAndAnEndSignalBothEndTheLoop) {
  start(0ms);
  ASSERT_TRUE(eventually([&] { return updateCount() >= 2; }));
  tray.choose({8});
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(endStatus, EXIT_SUCCESS);
}

TEST_F(TrayFixture, AnEndSignalDuringThePhaseReturnsWithoutQuitting) {
  start(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return updateCount() >= 1; }));
  // Stands for a termination signal: the loop returns, yet the end callback is not called.
  tray.end();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(endStatus, -1) << "the caller ends the process for a signal";
  EXPECT_TRUE(opener->urls().empty());
}

// Each reply lacks a required object or key, and the constructor must throw before showing any
// menu.
TEST(TrayConfiguration, AMissingObjectOrKeyFailsConstruction) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no webserver", R"({"httpserver":{"address":"a","port":"1","vision_port":"2"}})"},
      {"no httpserver", R"({"webserver":{"address":"a","port":"1"}})"},
      {"no vision_port", R"({"httpserver":{"address":"a","port":"1"},"webserver":{"address":"a","port":"1"}})"},
      {"null reply", "null"},
  };
  for (const auto& [name, reply] : cases) {
    // A fresh endpoint per case, scoped to the loop body, so the handler reads this case's reply.
    FakeEndpoint config(kConfigEndpoint, FakeEndpoint::fixed(reply));
    FakeTray tray;
    EXPECT_ANY_THROW(SystemTrayHandler(kConfigEndpoint, tray)) << name;
    EXPECT_TRUE(tray.updates().empty()) << name;
  }
}

}  // namespace
