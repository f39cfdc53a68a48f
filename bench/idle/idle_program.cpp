// The program as main() wires it (configuration, gateway, registry), with
// discovery shown one emulated dongle on a pseudo-terminal in place of the
// USB listing, which cannot list one. Run by run_idle_bench.sh.
//
//   idle_program <run-tree cfg folder> [pty path]   (no pty: no link)
#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "core/configuration_controller.hpp"
#include "gateway/server.hpp"
#include "discovery/device_manager.hpp"

namespace {

class OnePortLister : public PortLister {
 public:
  explicit OnePortLister(std::string name) : m_name(std::move(name)) {}
  std::optional<std::vector<PortEntry>> listPorts() override {
    if (m_name.empty()) return std::vector<PortEntry>{};
    return std::vector<PortEntry>{{m_name, 1155, 41887, std::string("IDLEBENCH001")}};
  }

 private:
  std::string m_name;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cfg folder/> [pty]\n", argv[0]);
    return 2;
  }
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  spdlog::set_level(spdlog::level::warn);

  static ConfigurationController configuration(argv[1]);
  ServerOptions serverOptions;
  serverOptions.webServerExecutable.clear();
  static Server server(ConfigurationController::kEndpoint, serverOptions);
  std::thread([] { server.listenForDevice(); }).detach();
  DeviceManagerOptions options;
  options.discovery.portLister = std::make_shared<OnePortLister>(argc > 2 ? argv[2] : "");
  options.openPort = termiosFactory();
  static DeviceManager deviceManager(ConfigurationController::kEndpoint, options);
  std::thread([] { deviceManager.listenMessage(); }).detach();
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&endSignals, &signal);
  std::_Exit(0);
}
