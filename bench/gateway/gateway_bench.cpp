// The gateway under load: the configuration service, the API gateway on the
// given HTTP and WebSocket ports, and a stand-in for the link registry on
// "/v1/device" that answers "linkStatus" at once as the registry does with no
// link: {"data":[],"result":"ok"}. Runs until SIGINT or SIGTERM.
//
//   gateway_bench <http port> <websocket port> [worker threads]

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bus/bus.hpp"
#include "core/configuration_controller.hpp"
#include "bus/message_queue_controller.hpp"
#include "core/process.hpp"
#include "gateway/server.hpp"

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

  const std::string endpoint = "inproc://v1/device";
  zmq::socket_t rep(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::rep);
  rep.bind(endpoint);
  bus::announceOpen({{endpoint}});
  std::atomic<bool> running{true};
  std::thread registry([&] {
    while (running) bus::serveOne(rep, std::chrono::milliseconds(20), [](const std::string& request) {
      return request.find(R"("linkStatus")") != std::string::npos
                 ? std::string(R"({"data":[],"result":"ok"})")
                 : std::string(R"({"result":"error","message":"unknown command"})");
    }, "{}", spdlog::level::err);
  });

  ServerOptions options;
  options.webServerExecutable.clear();
  if (argc == 4) options.workerThreads = static_cast<unsigned>(std::stoul(argv[3]));
  static Server server(ConfigurationController::kEndpoint, options);
  std::thread([] { server.listenForDevice(); }).detach();
  server.waitUntilServing(std::chrono::seconds(5));
  std::cout << "ready" << std::endl;

  int signal = 0;
  sigwait(&endSignals, &signal);
  process::flushAndExit(EXIT_SUCCESS);
}
