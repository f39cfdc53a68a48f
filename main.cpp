#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "bus/lifecycle.hpp"
#include "core/configuration_controller.hpp"
#include "core/process.hpp"
#include "gateway/server.hpp"
#include "core/single_copy.hpp"
#include "desktop/system_tray_handler.hpp"
#include "desktop/tray_factory.hpp"
#include "core/version.hpp"
#include "discovery/device_manager.hpp"
#include "vision/optrix_accessory_sink.hpp"

namespace {

// In the run tree, beside bin/: locked by the running copy.
constexpr const char* kRunTreeLock = "belvantor_sdk.lock";

}  // namespace

int main() {
  process::hardenStandardDescriptors();
  spdlog::flush_on(spdlog::level::info);
  process::prepareForOutsideLoad();

  // SIGINT and SIGTERM are read from a descriptor that the tray's loop
  // watches on the main thread; every thread started from here on inherits
  // the mask, so no thread is interrupted by them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  const int endFd = signalfd(-1, &endSignals, SFD_CLOEXEC);

  const std::string binFolder = process::executableFolder();
  const auto slash = binFolder.rfind('/');
  const std::string bundlePath = slash == std::string::npos ? binFolder : binFolder.substr(0, slash);
  if (!binFolder.empty() && chdir((binFolder + "/").c_str()) != 0) {
    // Not reported: the relative paths fail where they are used.
  }
  std::cout << "Current Path: " << bundlePath << std::endl;

  version::printRepositoryInfo();
  version::printZMQVersion();

  if (endFd < 0) {
    spdlog::error("start-up failed: no descriptor for the end signals");
    process::flushAndExit(EXIT_FAILURE);
  }

  SystemTrayHandler* tray = nullptr;
  try {
    // One copy runs from a run tree (and one on an API port: the gateway
    // claims those); the lock lasts as long as the process.
    static std::optional<RunTreeLock> runTree;
    try {
      if (!binFolder.empty()) runTree.emplace(bundlePath + "/" + kRunTreeLock);
    } catch (const std::system_error& e) {
      // A run tree nobody may write to (installed for all users).
      spdlog::warn("{0}: a second copy from this run tree is not kept out.", e.what());
    }
    static ConfigurationController configuration("../cfg/");
    static Server server(ConfigurationController::kEndpoint);
    bus::namedThread("api-listen", [] { server.listenForDevice(); }).detach();
    // The registry makes the accessory controller from its "httpserver"
    // record and hands it every camera accessory discovery reports.
    DeviceManagerOptions registryOptions;
    registryOptions.makeAccessorySink = [](const Configuration::HttpServerConfiguration& http) {
      return std::make_shared<OptrixAccessorySink>(std::make_shared<OptrixController>(http.address, http.vision_port));
    };
    static DeviceManager deviceManager(ConfigurationController::kEndpoint, registryOptions);
    bus::namedThread("registry", [] { deviceManager.listenMessage(); }).detach();
    static std::unique_ptr<TrayKit> trayKit = makeTrayKit(endFd);
    static SystemTrayHandler trayHandler(ConfigurationController::kEndpoint, *trayKit);
    tray = &trayHandler;
  } catch (const std::exception& e) {
    spdlog::error("start-up failed: {0}", e.what());
    process::flushAndExit(EXIT_FAILURE);
  }

  // Returns only once an end signal is pending; "Quit" ends the process
  // from inside.
  tray->run();

  int signal = 0;
  signalfd_siginfo info{};
  if (read(endFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    signal = static_cast<int>(info.ssi_signo);
  } else {
    sigwait(&endSignals, &signal);
  }
  spdlog::info("signal {0} received, exiting.", signal);
  process::flushAndExit(EXIT_SUCCESS);
}
