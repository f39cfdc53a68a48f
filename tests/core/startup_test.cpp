// The staged program, started as a process in a run tree of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::RunTree;

// The program joins a multicast group and listens on public addresses:
// run it in a network namespace of its own, so none of that reaches a real
// network. Empty when this machine cannot make one.
std::vector<std::string> isolated(const std::string& binary) {
  for (std::vector<std::string> prefix : {std::vector<std::string>{"/usr/bin/unshare", "--net"},
                                          std::vector<std::string>{"/usr/bin/unshare", "--net", "--map-root-user"}}) {
    auto probe = prefix;
    probe.push_back("/bin/true");
    ChildProcess check(probe);
    const int status = check.waitForExit(10s);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      prefix.push_back(binary);
      return prefix;
    }
  }
  return {};
}

#define START_ISOLATED(child, tree)                                             \
  const auto argv_##child = isolated((tree).binary());                          \
  if (argv_##child.empty()) GTEST_SKIP() << "no network namespace available"; \
  ChildProcess child(argv_##child)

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
  START_ISOLATED(child, tree);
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

TEST(StartUp, WithAGoodConfigFileKeepsRunningAndSaysWhereItListens) {
  RunTree tree(BELVANTOR_SDK_EXE);
  const std::string config = configWithPorts(true, std::to_string(testsupport::freeLoopbackPort()));
  tree.writeConfig(config);
  START_ISOLATED(child, tree);
  ASSERT_TRUE(child.waitForOutput("Configuration files read and parse into json object.", 20s)) << child.output();
  // The ports as configured: [httpserver] port, vision_port, then
  // [webserver] and [websocket] port, in the order the file gives them.
  std::vector<std::string> ports;
  for (auto at = config.find("port = "); at != std::string::npos; at = config.find("port = ", at + 1))
    ports.push_back(config.substr(at + 7, config.find('\n', at) - at - 7));
  ASSERT_EQ(ports.size(), 4u);
  for (const std::string& line : {"HTTP API listening on 127.0.0.1:" + ports[0] + ".",
                                 "WebSocket API listening on 127.0.0.1:" + ports[3] + ".",
                                 "Camera accessory streams listening on 127.0.0.1:" + ports[1] + "."}) {
    EXPECT_TRUE(child.waitForOutput("[info] " + line, 20s)) << line << "\n" << child.output();
  }
  expectStillRunningThenStop(child);
}

// The names of the threads of process `pid` but its main thread.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (entry.path().filename() == std::to_string(pid)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Threads that a process built as the program is gets from its runtime, not
// from its code (a sanitizer's background thread), counted in this test
// process, built the same way: once it has started a thread of its own
// (which may be what starts them), those nobody named.
size_t threadsOfTheRuntime() {
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool counted = false;
  std::thread own([&] {
    pthread_setname_np(pthread_self(), "own-thread");
    std::unique_lock<std::mutex> lock(mutex);
    named = true;
    changed.notify_all();
    changed.wait(lock, [&] { return counted; });
  });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return named; });
  const size_t unnamed = threadNames(getpid()).count(processName(getpid()));
  counted = true;
  changed.notify_all();
  lock.unlock();
  own.join();
  return unnamed;
}

// Every thread the running program starts carries a name of its own, so a
// thread list or a debugger shows which is which: none but the main thread
// has the program's name (a thread nobody named inherits its creator's),
// beyond those its runtime starts.
TEST(StartUp, EveryThreadOfTheRunningProgramIsNamed) {
  RunTree tree(BELVANTOR_SDK_EXE);
  tree.writeConfig(configWithPorts(true, std::to_string(testsupport::freeLoopbackPort())));
  START_ISOLATED(child, tree);
  for (const char* line : {"[info] HTTP API listening on", "[info] WebSocket API listening on",
                           "[info] Camera accessory streams listening on"}) {
    ASSERT_TRUE(child.waitForOutput(line, 20s)) << line << "\n" << child.output();
  }
  const std::string programName = processName(child.pid());
  ASSERT_FALSE(programName.empty());
  // The components start their threads as start-up goes on, and a thread
  // takes its name a moment after it starts: wait until each of these shows
  // and no thread is left unnamed (bounded), then look.
  const std::vector<std::string> expected = {"api-listen", "api-net-0",    "registry",   "bus-registry",
                                             "config",     "scan-control", "vision-http", "vision-bus",
                                             "vision-clean", "vision-net-0"};
  const size_t runtime = threadsOfTheRuntime();
  std::multiset<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    names = threadNames(child.pid());
    if (std::all_of(expected.begin(), expected.end(), [&](const std::string& n) { return names.count(n) > 0; }) &&
        names.count(programName) <= runtime && names.count("") == 0)
      break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::string list;
  for (const auto& name : names) list += name + "\n";
  EXPECT_LE(names.count(programName), runtime) << "unnamed threads among:\n" << list;
  EXPECT_EQ(names.count(""), 0u) << list;
  for (const auto& name : expected) EXPECT_GE(names.count(name), 1u) << name << " in:\n" << list;
  expectStillRunningThenStop(child);
}

TEST(StartUp, AConfigurationErrorEndsStartUpWithTheErrorText) {
  struct Case {
    const char* name;
    std::string config;
    std::string errorText;
  };
  std::string misspelt = configWithPorts(true, "32222");
  misspelt.replace(misspelt.find("[websocket]"), 11, "[websockets]");
  // An address of no interface of this computer (nor of its network
  // namespace): nothing could listen on it. (IPv6: in a namespace whose
  // loopback is down, IPv4 lets a socket bind any address.)
  std::string nowhere = configWithPorts(true, "32222");
  nowhere.replace(nowhere.find("127.0.0.1"), 9, "2001:db8::1");
  const std::vector<Case> cases = {
      {"vision_port missing", configWithPorts(false, "32222"), "section [httpserver] has no key \"vision_port\""},
      {"port not a number", configWithPorts(true, "abc"),
       "section [httpserver], key \"port\": \"abc\" is not a port number from 1 to 65535"},
      {"section misspelt", misspelt, "section [websocket] is missing"},
      {"address listened on nowhere", nowhere,
       "section [httpserver], key \"address\": \"2001:db8::1\" cannot be listened on: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    RunTree tree(BELVANTOR_SDK_EXE);
    tree.writeConfig(c.config);
    const std::string file = std::filesystem::canonical(tree.root()).string() + "/cfg/config.ini";
    START_ISOLATED(child, tree);
    const int status = child.waitForExit(20s);
    ASSERT_NE(status, -1) << c.name << ": still running\n" << child.output();
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_NE(WEXITSTATUS(status), 0) << c.name;
    const auto& out = child.output();
    const auto read = out.find("Configuration files read and parse into json object.");
    const auto error = out.find(file + ": " + c.errorText);
    EXPECT_NE(read, std::string::npos) << c.name << "\n" << out;
    ASSERT_NE(error, std::string::npos) << c.name << "\n" << out;
    EXPECT_LT(read, error) << c.name;
    const auto lineStart = out.rfind('\n', error);
    EXPECT_NE(out.substr(lineStart, error - lineStart).find("[error]"), std::string::npos)
        << c.name << ": logged at error level\n" << out;
  }
}

}  // namespace
