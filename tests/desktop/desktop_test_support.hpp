#pragma once
// Pieces of the desktop tests: a private network, a virtual display with a
// session bus, a recording stand-in for xdg-open and a complete run tree.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/text_files.hpp"

namespace desktoptest {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::RunTree;

// Enters the private network before any test runs, and adopts orphans so
// that the web-app server, which outlives the program, can be waited for.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ok = testsupport::enterPrivateNetwork(why);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  static inline bool ok = false;
  static inline std::string why;
};

#define REQUIRE_PRIVATE_NETWORK() \
  if (!::desktoptest::PrivateNetwork::ok) GTEST_SKIP() << "no private network: " << ::desktoptest::PrivateNetwork::why

inline std::string tempFolder(const char* name) {
  std::string pattern = std::string("/tmp/belvantor-") + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A run tree with the program, the web-app server, the icon and a
// configuration listening on loopback only.
struct StagedProgram {
  StagedProgram() : tree(BELVANTOR_SDK_EXE) {
    namespace fs = std::filesystem;
    fs::copy_file(BELVANTOR_WEBSERVER_EXE, tree.root() + "/www/belvantor_sdk_webserver");
    fs::copy_file(BELVANTOR_TRAY_ICON, tree.root() + "/res/tray_iconTemplate.png");
    fs::copy(BELVANTOR_ICON_THEME, tree.root() + "/res/icons", fs::copy_options::recursive);
    configure();
  }
  // Writes the configuration with the ports below (again after a change).
  void configure() const {
    tree.writeConfig("[httpserver]\naddress = " + address + "\nport = " + std::to_string(httpPort) +
                     "\nvision_port = " + std::to_string(visionPort) + "\n[webserver]\naddress = " + address +
                     "\nport = " + std::to_string(webPort) + "\n[websocket]\naddress = " + address +
                     "\nport = " + std::to_string(wsPort) + "\n");
  }
  std::string startPage() const {
    return "http://127.0.0.1:" + std::to_string(webPort) + "/?port=" + std::to_string(httpPort) +
           "&version=0.9.10&vision_port=" + std::to_string(visionPort);
  }

  RunTree tree;
  std::string address = "127.0.0.1";  // of every listener
  int webPort = testsupport::freeLoopbackPort();
  int httpPort = testsupport::freeLoopbackPort();
  int visionPort = testsupport::freeLoopbackPort();
  int wsPort = testsupport::freeLoopbackPort();
};

// Puts a recording xdg-open first on PATH: each call appends its arguments,
// one per line, to opened().
class XdgOpenRecorder {
 public:
  XdgOpenRecorder() : m_folder(tempFolder("opener")) {
    testsupport::writeTextFile(m_folder + "/xdg-open",
                               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + m_folder +
                                   "/opened\n",
                               0755);
    m_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (m_folder + ":" + m_path).c_str(), 1);
  }
  ~XdgOpenRecorder() {
    setenv("PATH", m_path.c_str(), 1);
    std::filesystem::remove_all(m_folder);
  }
  std::string opened() const { return testsupport::readTextFile(m_folder + "/opened"); }

 private:
  std::string m_folder;
  std::string m_path;
};

// The web-app server the program started: the child of `parent` running it.
inline pid_t childRunning(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::readTextFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    const std::string cmdline = testsupport::readTextFile("/proc/" + pid + "/cmdline");
    if (cmdline.find(name) != std::string::npos) return static_cast<pid_t>(std::stoi(pid));
  }
  return -1;
}

// Waits for an adopted process (see PrivateNetwork) to end; its wait status,
// or -1 on time-out.
inline int waitForAdopted(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  const bool ended = testsupport::eventually(
      [&] {
        int s = 0;
        if (waitpid(pid, &s, WNOHANG) != pid) return false;
        status = s;
        return true;
      },
      timeout);
  return ended ? status : -1;
}

}  // namespace desktoptest
