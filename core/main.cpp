/*
 * Starts the program and then waits to end it. It hardens the standard descriptors, readies the
 * process and blocks the end signals. It then moves into the executable's folder, prints version
 * details and builds the configuration controller, server and device manager, the last two with a
 * detached thread each. Finally it blocks in sigwait and leaves through flushAndExit.
 */
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/configuration_controller.hpp"
#include "core/process.hpp"
#include "core/server.hpp"
#include "core/version.hpp"
#include "discovery/device_manager.hpp"

int main() {
  process::hardenStandardDescriptors();
  spdlog::flush_on(spdlog::level::info);
  // Comes before any thread is started, as the heap arena cap requires.
  process::prepareForOutsideLoad();

  // SIGINT and SIGTERM are taken by the main thread alone, below; every
  // thread started from here on inherits the mask.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  const std::string binFolder = process::executableFolder();
  const auto slash = binFolder.rfind('/');
  // For an executable at /opt/app/bin/prog, binFolder is /opt/app/bin and bundlePath is /opt/app;
  // after the chdir, "../cfg/" resolves to /opt/app/cfg.
  const std::string bundlePath = slash == std::string::npos ? binFolder : binFolder.substr(0, slash);
  if (!binFolder.empty() && chdir((binFolder + "/").c_str()) != 0) {
    // Not reported: the relative paths fail where they are used.
  }
  std::cout << "Current Path: " << bundlePath << std::endl;

  version::printRepositoryInfo();
  version::printZMQVersion();

  try {
    // These are function statics so they outlive this block for the detached threads that use
    // them; flushAndExit leaves through _exit, so their destructors never run.
    static ConfigurationController configuration("../cfg/");
    static Server server(ConfigurationController::kEndpoint);
    std::thread([] { server.listenForDevice(); }).detach();
    static DeviceManager deviceManager(ConfigurationController::kEndpoint);
    std::thread([] { deviceManager.listenMessage(); }).detach();
  } catch (const std::exception& e) {
    spdlog::error("start-up failed: {0}", e.what());
    process::flushAndExit(EXIT_FAILURE);
  }

  int signal = 0;
  // Returns once one of the blocked signals is pending; no signal handler runs for it.
  sigwait(&endSignals, &signal);
  spdlog::info("signal {0} received, exiting.", signal);
  process::flushAndExit(EXIT_SUCCESS);
}
