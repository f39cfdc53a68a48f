// The gateway under load, wired as main() wires it without the tray and the
// web app: the configuration service, the API gateway on the given HTTP and
// WebSocket ports, and the link registry behind "/v1/device" (discovery sees
// no serial port, so "linkStatus" answers {"data":[],"result":"ok"}). Runs
// until SIGINT or SIGTERM.
//
//   gateway_bench <http port> <websocket port> [worker threads]

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/configuration_controller.hpp"
#include "core/process.hpp"
#include "gateway/server.hpp"
#include "discovery/device_manager.hpp"

namespace {

class NoPorts : public PortLister {
 public:
  std::optional<std::vector<PortEntry>> listPorts() override { return std::vector<PortEntry>{}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: gateway_bench <http port> <websocket port> [worker threads]\n";
    return 2;
  }
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  spdlog::set_level(spdlog::level::warn);

  char pattern[] = "/tmp/belvantor-bench-XXXXXX";
  const std::string folder = std::string(mkdtemp(pattern)) + "/";
  std::ofstream(folder + "config.ini") << "[httpserver]\naddress = 127.0.0.1\nport = " << argv[1]
                                       << "\nvision_port = 32225\n[webserver]\naddress = 127.0.0.1\nport = 32223\n"
                                          "[websocket]\naddress = 127.0.0.1\nport = "
                                       << argv[2] << "\n";

  static ConfigurationController configuration(folder);
  std::filesystem::remove_all(folder);

  ServerOptions options;
  options.webServerExecutable.clear();
  if (argc == 4) options.workerThreads = static_cast<unsigned>(std::stoul(argv[3]));
  static Server server(ConfigurationController::kEndpoint, options);
  std::thread([] { server.listenForDevice(); }).detach();
  server.waitUntilServing(std::chrono::seconds(5));

  DeviceManagerOptions registry;
  registry.discovery.portLister = std::make_shared<NoPorts>();
  registry.discovery.multicastPort = 0;  // no announcements wanted, and the port stays free
  static DeviceManager deviceManager(ConfigurationController::kEndpoint, registry);
  std::thread([] { deviceManager.listenMessage(); }).detach();
  std::cout << "ready" << std::endl;

  int signal = 0;
  sigwait(&endSignals, &signal);
  process::flushAndExit(EXIT_SUCCESS);
}
