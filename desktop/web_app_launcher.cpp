/*
 * Spawns child processes for the desktop. The opener runs xdg-open, found through PATH, and reaps
 * it on a detached thread. The launcher runs the web-app server with its arguments and extra
 * environment, waits for it on the calling thread, and reports either a start failure or a
 * bind-failure exit status.
 */
#include "desktop/web_app_launcher.hpp"
#include "bus/lifecycle.hpp"

#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/process_spawn.hpp"

void XdgOpener::open(const std::string& url) {
  process::SpawnOptions options;
  options.searchPath = true;
  const process::Spawned child = process::spawn({"xdg-open", url}, options);
  if (!child) {
    spdlog::warn("Could not open {0}: {1}", url, std::strerror(child.error));
    return;
  }
  // Waiting on a separate thread keeps open from blocking the menu's thread while the child is
  // reaped.
  bus::namedThread("opener-wait", [pid = child.pid] { process::waitForChild(pid); }).detach();
}

WebAppLauncher::WebAppLauncher(std::string executable, std::string address, std::string port,
                               Configuration::ApiPorts apiPorts)
    : m_executable(std::move(executable)),
      m_address(std::move(address)),
      m_port(std::move(port)),
      m_apiPorts(std::move(apiPorts)) {}

const char* WebAppLauncher::startFailureText(int error) {
  // No process to run it in (the process or memory limit): the fork failed.
  // Anything else is the executable's (missing, not executable, ...).
  return error == EAGAIN || error == ENOMEM ? "Fork error." : "Web server could not open.";
}

std::vector<std::string> WebAppLauncher::arguments() const {
  return {m_executable, m_address, m_port, std::to_string(getpid())};
}

std::vector<std::string> WebAppLauncher::environment() const {
  return Configuration::apiPortsEnvironment(m_apiPorts);
}

void WebAppLauncher::run() const {
  spdlog::info("{}", getpid());
  process::SpawnOptions options;
  options.environment = environment();
  const process::Spawned child = process::spawn(arguments(), options);
  if (!child) {
    spdlog::error("{0}", startFailureText(child.error));
    spdlog::info("{0}: {1}", m_executable, std::strerror(child.error));
    return;
  }
  const int status = process::waitForChild(child.pid);
  // Only a normal exit with status 48 is reported. A death by signal, any other status, or a
  // failed wait logs nothing.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kBindFailedStatus)
    spdlog::warn("Web server could not bind to {0}.", m_port);
}
