/*
 * Sets up what a test needs to run the staged program. RunTree builds a throwaway folder tree
 * holding a copy of the executable. ChildProcess starts a program with stdin on /dev/null and with
 * stdout and stderr merged into one pipe, which the test side reads into a growing string.
 * freeLoopbackPort picks TCP ports for servers the test starts. Output grows only while
 * waitForOutput or waitForExit reads, so a child that writes a lot must be read from regularly.
 */
#include "tests/support/process_runner.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

RunTree::RunTree(const std::string& executable) {
  // mkdtemp fills in the X's in place, so the array must be writable, and afterwards it holds the
  // path of the created folder.
  char pattern[] = "/tmp/belvantor-run-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  m_name = fs::path(executable).filename().string();
  for (const char* dir : {"bin", "cfg", "res", "www", "firmware", "examples"}) fs::create_directories(m_root + "/" + dir);
  // The copy keeps the executable's file name, so an executable at build/app gives binary() as
  // root/bin/app.
  fs::copy_file(executable, binary());
}

RunTree::~RunTree() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(m_root, ec);
}

void RunTree::writeConfig(const std::string& text) const { std::ofstream(m_root + "/cfg/config.ini") << text; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the pipe's write end as both stdout and stderr, so the two streams arrive
  // interleaved in one string, and it loses its copy of the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Flags 0 is O_RDONLY: the child reads end of file at once instead of the test's own stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is used as the path as it stands, with no search of PATH.
  const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that the read end reports end of file once the child, and
  // anything it started, closes theirs.
  close(fds[1]);
  m_fd = fds[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ChildProcess::~ChildProcess() {
  // Kills a child not yet seen to exit, then reaps it so no zombie remains.
  if (!m_exited && m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) close(m_fd);
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  pollfd p{m_fd, POLLIN, 0};
  // Returns false on time-out or poll error; a read of 0, which is end of file, also returns
  // false.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(m_fd, buf, sizeof buf);
  if (n <= 0) return false;
  m_output.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_output.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A failed read means either a time-out or end of file. A zero-time poll tells the two apart,
    // and the wait gives up only when the pipe has hung up with nothing left to read.
    if (!readSome(left)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return false;  // closed
    }
  }
  return true;
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exited = true;
      // Drains what the child wrote just before it ended, so output() is complete after a
      // successful wait.
      while (readSome(std::chrono::milliseconds(0))) {
      }
      // This is the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS; for example,
      // exit(3) gives WEXITSTATUS 3.
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps the pipe from filling up. A full pipe would block a chatty child
    // in write, and it would never exit.
    readSome(std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) const { kill(m_pid, sig); }

namespace {

bool udpPortFree(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket the port cannot be checked, so it counts as free.
  if (fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

}  // namespace

int freeLoopbackPort() {
  // The set and its mutex are shared by every thread of the process, so no port is handed out
  // twice while attempts stay under 100.
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mutex);
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // is closed at once, so the port is only known to have been free a moment ago.
  for (int attempt = 0;; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    const int port = ntohs(addr.sin_port);
    // Some tests listen for datagrams on the port as well, on every address:
    // skip a port a UDP socket holds anywhere.
    if (!udpPortFree(port) && attempt < 100) continue;
    // After 100 attempts both checks are dropped and the latest port is returned even if it is
    // held or was given before, so the loop always ends.
    if (given.insert(port).second || attempt >= 100) return port;
  }
}

}  // namespace testsupport
