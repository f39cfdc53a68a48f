// The staged stand-in web-app server as a process, on loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/configuration.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// One request on 127.0.0.1 (GET unless told); the whole response, empty on
// failure.
std::string httpGet(int port, const std::string& target, const std::string& method = "GET") {
  // SOCK_CLOEXEC keeps this descriptor from being inherited by any child process the test execs
  // later.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The request asks for no connection close, so the read loop below ends when the server
    // closes, after a 5-second silence, or after 1000 reads.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into a send error instead of a SIGPIPE
    // ending the test. A short send leaves the reply empty.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      // At most 1000 reads of 4096 bytes each, about 4 MB, are collected.
      for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return reply;
}

// A copy of the server in a run tree of its own (www/ beside cfg/, whose
// configuration names other ports than the program tells).
struct Tree {
  Tree() {
    char pattern[] = "/tmp/belvantor-webtree-XXXXXX";
    // mkdtemp replaces the XXXXXX in the array in place and returns it; root keeps a string copy
    // of that path.
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/www");
    std::filesystem::create_directories(root + "/cfg");
    // The executable runs from www/ beside cfg/, whose file names WebSocket port 45679. The test
    // then expects the told 45678, so the told port wins over the file.
    std::filesystem::copy_file(BELVANTOR_WEBSERVER_EXE, root + "/www/belvantor_sdk_webserver");
    std::ofstream(root + "/cfg/config.ini") << "[websocket]\naddress = 127.0.0.1\nport = 45679\n";
  }
  ~Tree() { std::filesystem::remove_all(root); }
  std::string root;
};

// The ports the program tells the servers started while it is in scope:
// HTTP 45677, WebSocket 45678, accessories 45680. Set before the children
// start and taken back after.
struct ToldPorts {
  ToldPorts() {
    // Each "NAME=value" entry is split at its first '=' and exported, overwriting any existing
    // value (the third argument of setenv is 1).
    for (const auto& entry : Configuration::apiPortsEnvironment({"45677", "45678", "45680"})) {
      const auto equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  ~ToldPorts() {
    // The entries for an empty port list are used only for their names; every name before '=' is
    // unset.
    for (const auto& entry : Configuration::apiPortsEnvironment({})) unsetenv(entry.substr(0, entry.find('=')).c_str());
  }
};

// Members are built in declaration order: the environment, then the tree, the owner, the port, and
// the server last. The server thus inherits the told ports and gets the owner's pid. Destruction
// runs in reverse, so the environment is restored last.
struct Served {
  ToldPorts told;
  Tree tree;
  ChildProcess owner{{"/bin/sleep", "60"}};  // the process the server outlives no longer than
  int port = testsupport::freeLoopbackPort();
  // The arguments are the address, the port, and the pid of the process whose end also ends the
  // server.
  ChildProcess server{{tree.root + "/www/belvantor_sdk_webserver", "127.0.0.1", std::to_string(port),
                       std::to_string(owner.pid())}};
};

TEST(WebServerProcess, ServesThePagesUntilTheGivenProcessEnds) {
  Served s;
  // Requests wait for the listening line, so connects do not race the bind.
  ASSERT_TRUE(s.server.waitForOutput("Web app listening on 127.0.0.1:" + std::to_string(s.port) + ".", 10s)) << s.server.output();

  // The ports the program told, with or without a query, and before the
  // query's.
  for (const std::string target : {"/", "/?port=32222&version=0.9.10&vision_port=32225"}) {
    const auto start = httpGet(s.port, target);
    EXPECT_EQ(start.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << start;
    EXPECT_NE(start.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(start.find("<b id=\"http-port\">45677</b>"), std::string::npos) << target << "\n" << start;
    EXPECT_NE(start.find("<b id=\"websocket-port\">45678</b>"), std::string::npos) << target;
    EXPECT_NE(start.find("<b id=\"vision-port\">45680</b>"), std::string::npos) << target;
  }
  EXPECT_NE(httpGet(s.port, "/docs/index.html").find("200 OK"), std::string::npos);
  EXPECT_NE(httpGet(s.port, "/firmware-update").find("200 OK"), std::string::npos);
  EXPECT_EQ(httpGet(s.port, "/nothing").rfind("HTTP/1.1 404", 0), 0u);

  // HEAD: the headers a GET gets (its length included), no body.
  for (const std::string target : {"/?port=32222", "/docs/index.html", "/nothing"}) {
    const auto get = httpGet(s.port, target);
    const auto head = httpGet(s.port, target, "HEAD");
    const auto bodyAt = get.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << target;
    // The HEAD reply must equal the GET reply up to and including the blank line that ends the
    // headers.
    EXPECT_EQ(head, get.substr(0, bodyAt + 4)) << target;
    // The expected length is the body size of the GET reply: its total size, minus the offset of
    // the header end, minus the 4 bytes of CRLFCRLF.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.size() - bodyAt - 4) + "\r\n"), std::string::npos)
        << head;
  }
  // A zero wait that returns -1 means the server has not exited.
  EXPECT_EQ(s.server.waitForExit(0ms), -1) << "still serving";

  // SIGKILL ends the owner without any chance to clean up; the server must notice on its own and
  // exit 0 within 10 s.
  s.owner.signal(SIGKILL);
  ASSERT_NE(s.owner.waitForExit(10s), -1);
  const int status = s.server.waitForExit(10s);
  ASSERT_NE(status, -1) << "still running after its process ended\n" << s.server.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WebServerProcess, ExitsWith48WhenItCannotListen) {
  ChildProcess owner({"/bin/sleep", "60"});
  testsupport::HeldLoopbackPort held;
  ASSERT_NE(held.port(), 0);
  const std::string taken = std::to_string(held.port());
  const std::string pid = std::to_string(owner.pid());

  // The cases are a port already held by another socket, an address that cannot be parsed, a port
  // in hex, and a port above 65535. Each must exit with 48.
  for (const auto& [address, port] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", taken}, {"not-an-address", "8080"}, {"127.0.0.1", "0x50"}, {"127.0.0.1", "70000"}}) {
    ChildProcess server({BELVANTOR_WEBSERVER_EXE, address, port, pid});
    const int status = server.waitForExit(10s);
    ASSERT_NE(status, -1) << address << ":" << port;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 48) << address << ":" << port << "\n" << server.output();
  }
}

TEST(WebServerProcess, ASecondServerOnTheSamePortExitsWith48) {
  Served first;
  ASSERT_TRUE(first.server.waitForOutput("Web app listening on 127.0.0.1:" + std::to_string(first.port) + ".", 10s))
      << first.server.output();
  // The second server gets the port the first already listens on, so its listen fails; the first
  // must keep serving afterwards.
  ChildProcess second({BELVANTOR_WEBSERVER_EXE, "127.0.0.1", std::to_string(first.port), std::to_string(first.owner.pid())});
  const int status = second.waitForExit(10s);
  ASSERT_NE(status, -1) << "both serve one port\n" << second.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 48) << second.output();
  EXPECT_NE(httpGet(first.port, "/docs/index.html").find("200 OK"), std::string::npos) << "the first serves on";
}

TEST(WebServerProcess, AProcessAlreadyGoneOrABadIdEndsItAtOnce) {
  ChildProcess gone({"/bin/true"});
  ASSERT_NE(gone.waitForExit(10s), -1);  // reaped: the id names no process now
  // A pid that no longer names a process ends the server with status 0, just as when its owner
  // ends. A non-numeric id, or "1", exits with 2.
  const std::vector<std::pair<std::string, int>> cases = {{std::to_string(gone.pid()), 0}, {"abc", 2}, {"1", 2}};
  for (const auto& [pid, expected] : cases) {
    ChildProcess server({BELVANTOR_WEBSERVER_EXE, "127.0.0.1", std::to_string(testsupport::freeLoopbackPort()), pid});
    const int status = server.waitForExit(10s);
    ASSERT_NE(status, -1) << pid;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << pid << "\n" << server.output();
  }
}

}  // namespace
