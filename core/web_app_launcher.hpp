#pragma once
// Starts the companion web-app server once and waits for it, reporting a
// failed bind (its exit status 48). The desktop opener shows the web app in
// the user's browser; it is a seam so tests never open one.

#include <memory>
#include <string>
#include <vector>

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// Runs "xdg-open <url>" (no shell) and reaps it in the background.
class XdgOpener : public DesktopOpener {
 public:
  void open(const std::string& url) override;
};

class WebAppLauncher {
 public:
  static constexpr int kBindFailedStatus = 48;
  static constexpr const char* kDefaultExecutable = "../www/belvantor_sdk_webserver";

  WebAppLauncher(std::string executable, std::string address, std::string port);

  // The child's arguments: the executable, the address, the port, our pid.
  std::vector<std::string> arguments() const;

  // Starts the child and waits until it ends; one attempt, never a restart.
  // A child that cannot be started is logged with the reason.
  void run() const;

 private:
  std::string m_executable;
  std::string m_address;
  std::string m_port;
};

// Starts `argv` (argv[0] is the program path, or a name searched in PATH
// when `searchPath`) with posix_spawn. Returns the child's pid, or -1 with
// `error` set.
int spawnProcess(const std::vector<std::string>& argv, bool searchPath, int& error);
