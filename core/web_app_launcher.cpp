/*
 * Starts child programs with posix_spawn from an argument list, with no shell. xdg-open is started
 * for a URL and reaped by a detached thread; the web-app server is waited for on the calling
 * thread. Both children get this process's environment and no spawn attributes or file actions.
 */
#include "core/web_app_launcher.hpp"

#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

int spawnProcess(const std::vector<std::string>& argv, bool searchPath, int& error) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks args[0] up in PATH, posix_spawn takes it as a path; both return an errno
  // value.
  error = searchPath ? posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)
                     : posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return error == 0 ? pid : -1;
}

void XdgOpener::open(const std::string& url) {
  int error = 0;
  const int pid = spawnProcess({"xdg-open", url}, true, error);
  if (pid < 0) {
    spdlog::warn("Could not open {0}: {1}", url, std::strerror(error));
    return;
  }
  // The detached thread reaps xdg-open so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

WebAppLauncher::WebAppLauncher(std::string executable, std::string address, std::string port)
    : m_executable(std::move(executable)), m_address(std::move(address)), m_port(std::move(port)) {}

std::vector<std::string> WebAppLauncher::arguments() const {
  return {m_executable, m_address, m_port, std::to_string(getpid())};
}

void WebAppLauncher::run() const {
  spdlog::info("{}", getpid());
  int error = 0;
  const int pid = spawnProcess(arguments(), false, error);
  if (pid < 0) {
    spdlog::error("Web server could not open.");
    spdlog::error("{0}: {1}", m_executable, std::strerror(error));
    return;
  }
  int status = 0;
  // Any wait failure other than EINTR returns without a report.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  // Only a normal exit with status 48 is reported.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kBindFailedStatus)
    spdlog::warn("Web server could not bind to {0}.", m_port);
}
