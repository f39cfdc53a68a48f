#pragma once
// Starts the companion web-app server once and waits for it, reporting a
// failed bind (its exit status 48). The server gets the web app's address
// and port and our process id as its arguments, and the ports of our API
// listeners in its environment (Configuration::apiPortsEnvironment), so its
// start page shows them however it is opened. The desktop opener shows the
// web app in the user's browser; it is a seam so tests never open one.

#include <memory>
#include <string>
#include <vector>

#include "core/configuration.hpp"

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// Runs "xdg-open <url>" through the spawn helper and reaps it in the
// background.
class XdgOpener : public DesktopOpener {
 public:
  void open(const std::string& url) override;
};

class WebAppLauncher {
 public:
  static constexpr int kBindFailedStatus = 48;
  static constexpr const char* kDefaultExecutable = "../www/belvantor_sdk_webserver";

  WebAppLauncher(std::string executable, std::string address, std::string port,
                 Configuration::ApiPorts apiPorts = {});

  // The child's arguments: the executable, the address, the port, our pid.
  std::vector<std::string> arguments() const;
  // What the child's environment holds beyond ours: the API ports.
  std::vector<std::string> environment() const;

  // Starts the child and waits until it ends; one attempt, never a restart.
  // A child that cannot be started gives one error line; the reason goes
  // to the info level.
  void run() const;

  // The error line for a start that failed with `error` (an errno value).
  static const char* startFailureText(int error);

 private:
  std::string m_executable;
  std::string m_address;
  std::string m_port;
  Configuration::ApiPorts m_apiPorts;
};
