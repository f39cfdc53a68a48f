// The program's discovery, registry and accessory controller, wired as the
// program wires them, in this process; emulated accessories and forged
// announcements in another (this executable as "farm"), each accessory on a
// loopback address of its own, announcing itself there once a second.
//
//   accessory_registry_bench identity [seconds] [--default-arenas]
//     Fifty accessories take a new identity with every status record (five
//     a second), so each handler is lost after about four seconds and made
//     again, for `seconds`; then they are switched off.
//   accessory_registry_bench power [cycles] [--default-arenas]
//     Fifty accessories are switched on until all are listed, then off
//     until none is, `cycles` times.
//     Both print RSS, threads, accessories listed and the CPU share at the
//     start, every 10 s, and for 40 s after all are gone. --default-arenas
//     leaves the heap arenas as glibc sets them up (the process frame does
//     not cap them; freed memory still goes back as the controller gives
//     it).
//   accessory_registry_bench flood [hosts] [per-second]
//     `hosts` loopback hosts (127.2.x.y) each announce themselves, where
//     nothing answers, `per-second` times a second; after 20 s one
//     accessory switches on. Prints how long it took to be listed, and the
//     program's CPU and RSS while the flood goes on.

#include <fcntl.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/configuration_controller.hpp"
#include "core/process.hpp"
#include "discovery/device_manager.hpp"
#include "tests/discovery/loopback_datagram.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/process_status.hpp"
#include "vision/optrix_accessory_sink.hpp"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kGroup = "239.255.77.11";

using testsupport::processStatus;

std::string address(int i) { return "127.0.0." + std::to_string(10 + i); }

// ---- the accessories' side -------------------------------------------------

// `count` accessories. Reads commands on standard input ("on", "off",
// "identity", "steady", "flood <hosts> <per-second>", "quit") and answers
// each with "ok" once it is in effect.
int farm(int port, int count) {
  std::mutex mutex;
  std::vector<std::unique_ptr<testsupport::CameraEmulator>> emulators;
  std::vector<std::unique_ptr<testsupport::LoopbackDatagramSender>> senders;
  for (int i = 0; i < count; ++i) {
    senders.push_back(std::make_unique<testsupport::LoopbackDatagramSender>(address(i)));
  }
  testsupport::CameraEmulatorOptions options;
  const auto switchOn = [&] {
    for (int i = 0; i < count; ++i) {
      options.address = address(i);
      emulators.push_back(std::make_unique<testsupport::CameraEmulator>(options));
      if (i == 0) {
        options.statusPort = emulators[0]->statusPort();
        options.videoPort = emulators[0]->videoPort();
        options.qualityPort = emulators[0]->qualityPort();
      }
    }
  };
  switchOn();
  std::printf("ports %d %d %d\n", options.statusPort, options.videoPort, options.qualityPort);
  std::fflush(stdout);
  emulators.clear();

  std::atomic<bool> running{true};
  std::atomic<bool> changing{false};
  std::thread publisher([&] {
    uint32_t record = 0;
    auto next = Clock::now();
    for (int tick = 0; running; ++tick) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++record;
        for (std::size_t i = 0; i < emulators.size(); ++i) {
          testsupport::CameraStatus status;
          status.identity = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<uint8_t>(i)};
          if (changing) {
            status.identity = {0x02, static_cast<uint8_t>(i), static_cast<uint8_t>(record >> 24),
                               static_cast<uint8_t>(record >> 16), static_cast<uint8_t>(record >> 8),
                               static_cast<uint8_t>(record)};
          }
          emulators[i]->publishStatus(status);
          if (tick % 5 == 0) {
            const int n = static_cast<int>(i);
            senders[i]->send(kGroup, port, testsupport::announcement({127, 0, 0, static_cast<uint8_t>(10 + n)}));
          }
        }
      }
      next += 200ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::unique_ptr<testsupport::HostsFlood> flood;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (command == "on" && emulators.empty()) switchOn();
      if (command == "off") emulators.clear();
      if (command == "identity") changing = true;
      if (command == "steady") changing = false;
    }
    int hosts = 0, perSecond = 0;
    if (std::sscanf(command.c_str(), "flood %d %d", &hosts, &perSecond) == 2) {
      flood = std::make_unique<testsupport::HostsFlood>(hosts, perSecond, kGroup, port, std::chrono::hours(1));
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  flood.reset();
  running = false;
  publisher.join();
  std::lock_guard<std::mutex> lock(mutex);
  emulators.clear();
  return 0;
}

// The farm as a child process, spoken to through its standard input and
// output.
class Farm {
 public:
  Farm(int port, int count) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string portText = std::to_string(port);
    const std::string countText = std::to_string(count);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("farm"), const_cast<char*>(portText.c_str()),
                    const_cast<char*>(countText.c_str()), nullptr};
    if (posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("the farm did not start");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_commands = fdopen(in[1], "w");
    m_answers = fdopen(out[0], "r");
    if (std::fscanf(m_answers, "ports %d %d %d%*c", &ports.status, &ports.video, &ports.quality) != 3) {
      throw std::runtime_error("the farm gave no ports");
    }
  }
  ~Farm() {
    command("quit");
    std::fclose(m_commands);
    std::fclose(m_answers);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  void command(const std::string& text) {
    std::fprintf(m_commands, "%s\n", text.c_str());
    std::fflush(m_commands);
    char answer[16] = {};
    if (text != "quit" && std::fgets(answer, sizeof answer, m_answers) == nullptr) {
      throw std::runtime_error("the farm did not answer");
    }
  }

  OptrixPorts ports;

 private:
  pid_t m_pid = -1;
  FILE* m_commands = nullptr;
  FILE* m_answers = nullptr;
};

// ---- the program's side ----------------------------------------------------

class NoPorts : public PortLister {
 public:
  std::optional<std::vector<PortEntry>> listPorts() override { return std::vector<PortEntry>{}; }
};

class Program {
 public:
  Program(const OptrixPorts& ports, int multicastPort) {
    if (pipe(m_keys) != 0) throw std::runtime_error("pipe");
    m_watcher = std::make_unique<StdinWatcher>(m_keys[0]);
    DeviceManagerOptions options;
    options.discovery.portLister = std::make_shared<NoPorts>();
    options.discovery.multicastGroup = kGroup;
    options.discovery.multicastPort = multicastPort;
    options.discovery.multicastInterface = "127.0.0.1";
    options.discovery.autoScan = true;
    options.makeAccessorySink = [this, ports](const Configuration::HttpServerConfiguration&) {
      OptrixControllerOptions o;
      o.keys = m_watcher.get();
      o.handler.ports = ports;
      m_controller = std::make_shared<OptrixController>("127.0.0.1", "0", o);
      return std::make_shared<OptrixAccessorySink>(m_controller);
    };
    m_registry = std::make_unique<DeviceManager>(ConfigurationController::kEndpoint, options);
    m_loop = std::thread([this] { m_registry->listenMessage(); });
  }
  ~Program() {
    m_registry->stop();
    m_loop.join();
    m_registry.reset();
    m_controller.reset();
    m_watcher.reset();
    close(m_keys[0]);
    close(m_keys[1]);
  }
  int listed() {
    const auto list = m_controller->gatherOptrixList();
    int valid = 0;
    for (const auto& entry : list.at("data")) valid += entry.at("isValid") == true ? 1 : 0;
    return valid;
  }

 private:
  int m_keys[2] = {-1, -1};
  std::unique_ptr<StdinWatcher> m_watcher;
  std::shared_ptr<OptrixController> m_controller;
  std::unique_ptr<DeviceManager> m_registry;
  std::thread m_loop;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RSS, threads, accessories listed, and the CPU share since the last report.
void report(const char* when, Program& program, Clock::time_point start) {
  static double lastCpu = -1;
  static Clock::time_point last;
  const auto now = Clock::now();
  const double cpu = cpuSeconds();
  const double share = lastCpu < 0 ? 0 : (cpu - lastCpu) / std::chrono::duration<double>(now - last).count();
  lastCpu = cpu;
  last = now;
  std::printf("  %-28s t=%4llds RSS %7ld KiB, %4ld threads, %2d accessories listed, CPU %5.1f%% of one core\n", when,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
              processStatus("VmRSS:"), processStatus("Threads:"), program.listed(), 100.0 * share);
  std::fflush(stdout);
}

// Waits until `done` or `limit`, reporting every 10 s.
template <typename Done>
void waitFor(Done done, std::chrono::seconds limit, const char* what, Program& program, Clock::time_point start) {
  const auto end = Clock::now() + limit;
  auto nextReport = Clock::now() + 10s;
  while (!done() && Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    if (Clock::now() >= nextReport) {
      report(what, program, start);
      nextReport += 10s;
    }
  }
}

// Until no accessory is listed and the threads are back to `threads`.
void afterwards(Program& program, long threads, Clock::time_point start) {
  waitFor([&] { return program.listed() == 0 && processStatus("Threads:") <= threads + 2; }, 30s, "until all are gone",
          program, start);
  report("all gone", program, start);
  std::this_thread::sleep_for(40s);
  report("40 s after all are gone", program, start);
}

void identity(Farm& accessories, Program& program, int seconds, long threads, Clock::time_point start) {
  accessories.command("on");
  accessories.command("identity");
  waitFor([] { return false; }, std::chrono::seconds(seconds), "changing identities", program, start);
  accessories.command("off");
  afterwards(program, threads, start);
}

void power(Farm& accessories, Program& program, int cycles, int count, long threads, Clock::time_point start) {
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    accessories.command("on");
    waitFor([&] { return program.listed() == count; }, 60s, "switched on", program, start);
    report(("cycle " + std::to_string(cycle) + ": all on").c_str(), program, start);
    accessories.command("off");
    waitFor([&] { return program.listed() == 0; }, 60s, "switched off", program, start);
  }
  afterwards(program, threads, start);
}

void flood(Farm& accessories, Program& program, int hosts, int perSecond, Clock::time_point start) {
  accessories.command("flood " + std::to_string(hosts) + " " + std::to_string(perSecond));
  std::this_thread::sleep_for(10s);
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double share = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  %d hosts, %d announcements a second each: the program takes %.1f%% of one core\n", hosts, perSecond,
              100.0 * share);
  report("flooded for 20 s", program, start);
  const auto on = Clock::now();
  accessories.command("on");
  waitFor([&] { return program.listed() == 1; }, 120s, "accessory on", program, start);
  std::printf("  the accessory was listed %.1f s after it switched on\n",
              std::chrono::duration<double>(Clock::now() - on).count());
  report("accessory listed", program, start);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::string mode = argc > 1 ? argv[1] : "identity";
  if (mode == "farm") return farm(std::stoi(argv[2]), std::stoi(argv[3]));
  bool defaultArenas = false;
  std::vector<int> numbers;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--default-arenas") == 0) {
      defaultArenas = true;
    } else {
      numbers.push_back(std::stoi(argv[i]));
    }
  }
  const auto number = [&](std::size_t i, int otherwise) { return i < numbers.size() ? numbers[i] : otherwise; };
  // The program's process frame (main), heap arenas included unless asked.
  if (defaultArenas) {
    process::raiseOpenFilesLimit();
  } else {
    process::prepareForOutsideLoad();
  }
  try {
    const int count = mode == "flood" ? 1 : 50;
    const int multicastPort = testsupport::freeLoopbackPort();
    Farm accessories(multicastPort, count);
    ConfigurationController configuration("/nonexistent-config-folder/");
    Program program(accessories.ports, multicastPort);
    const auto start = Clock::now();
    std::printf("%s, %s heap arenas\n", mode.c_str(), defaultArenas ? "glibc's default" : "the program's capped");
    report("start", program, start);
    const long threads = processStatus("Threads:");
    if (mode == "identity") {
      identity(accessories, program, number(0, 120), threads, start);
    } else if (mode == "power") {
      power(accessories, program, number(0, 10), count, threads, start);
    } else {
      flood(accessories, program, number(0, 500), number(1, 10), start);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "accessory_registry_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
