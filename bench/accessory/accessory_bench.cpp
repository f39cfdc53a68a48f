// The accessory path under load and at rest, in one process with the
// accessory controller and an emulated accessory on loopback.
//
//   accessory_bench load [seconds] [viewers] [stalled]
//     A 1080p30 accessory (a pre-encoded clip, looped), `viewers` HTTP
//     viewers of which `stalled` never read. Prints RSS every 5 s, the
//     pictures each reading viewer got per second, and the CPU per published
//     frame: of the whole process, and of the program alone (the process
//     without the reading viewers' own threads, which stand for the clients);
//     then the same with one viewer.
//   accessory_bench idle [seconds] [status-port video-port quality-port]
//     One connected accessory (an external camera_emulator at those ports),
//     no viewer: CPU share and wake-ups (voluntary context switches of every
//     thread) per second.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "tests/support/camera_emulator.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/raw_http_client.hpp"
#include "vision/optrix_controller.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() { return testsupport::processStatus("VmRSS:"); }

// Voluntary context switches of every thread of this process: each is a
// wait that ended.
long long wakeups() {
  long long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  closedir(dir);
  return total;
}

struct Keys {
  Keys() { [[maybe_unused]] int r = pipe(fds); }
  ~Keys() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// A viewer that reads and counts the parts, in place, on a socket of its
// own: what it costs is the client's, and is measured apart (its thread's
// CPU time).
class CountingViewer {
 public:
  CountingViewer(int port, const std::string& id) : m_buffer(256 * 1024) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /" + id + " HTTP/1.1\r\n\r\n";
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      if (m_fd >= 0) ::close(m_fd);
      throw std::runtime_error("viewer: no connection");
    }
    m_thread = std::thread([this] { run(); });
  }
  ~CountingViewer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  long parts() const { return m_parts.load(); }
  double cpuSeconds() const { return m_cpu.load(); }

 private:
  void run() {
    static const std::string mark = "--mjpegstream\r\n";
    // The last bytes of the previous read, for a mark split between two.
    std::size_t carried = 0;
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::recv(m_fd, m_buffer.data() + carried, m_buffer.size() - carried, 0);
        if (n <= 0) return;
        const std::string_view window(m_buffer.data(), carried + static_cast<std::size_t>(n));
        for (std::size_t at = window.find(mark); at != std::string_view::npos; at = window.find(mark, at + 1)) {
          ++m_parts;
        }
        carried = std::min(window.size(), mark.size() - 1);
        std::memmove(m_buffer.data(), window.data() + window.size() - carried, carried);
      }
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      m_cpu = t.tv_sec + t.tv_nsec / 1e9;
    }
  }
  int m_fd = -1;
  std::vector<char> m_buffer;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_parts{0};
  std::atomic<double> m_cpu{0};
  std::thread m_thread;
};

const std::string kId = "001a2b3c4d5e";

std::unique_ptr<OptrixController> makeController(StdinWatcher& keys, const OptrixPorts& ports) {
  OptrixControllerOptions options;
  options.keys = &keys;
  options.handler.ports = ports;
  auto controller = std::make_unique<OptrixController>("127.0.0.1", "0", options);
  controller->waitUntilListening(5s);
  Link link;
  link.linkID = "127.0.0.1";
  if (!controller->addDevice(link)) throw std::runtime_error("the accessory gave no status");
  return controller;
}

void load(int seconds, int viewers, int stalled) {
  testsupport::CameraEmulator emulator;
  testsupport::CameraStatus status;
  status.hdmiState = 2;
  emulator.startStatus(status, 200ms);
  std::printf("encoding a 2 s 1080p clip...\n");
  std::vector<testsupport::Bytes> clip;
  {
    testsupport::EncoderOptions e;
    e.width = 1920;
    e.height = 1080;
    e.keyInterval = 30;
    e.bitRate = 8'000'000;
    testsupport::H264TestEncoder encoder(e);
    for (int i = 0; i < 60; ++i) clip.push_back(testsupport::frameMessage(encoder.next()));
  }
  std::atomic<bool> publishing{true};
  std::atomic<long> published{0};
  std::thread publisher([&] {
    auto next = Clock::now();
    for (std::size_t i = 0; publishing; ++i) {
      emulator.publishFrame(clip[i % clip.size()]);
      ++published;
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  Keys keyPipe;
  StdinWatcher keys(keyPipe.fds[0]);
  auto controller = makeController(keys, {emulator.statusPort(), emulator.videoPort(), emulator.qualityPort()});
  const int port = controller->listeningPort();

  auto phase = [&](int readers, int stalls, int length, bool printRss) {
    std::vector<std::unique_ptr<CountingViewer>> fast;
    std::vector<std::unique_ptr<testsupport::RawHttpClient>> slow;
    for (int i = 0; i < stalls; ++i) {
      slow.push_back(std::make_unique<testsupport::RawHttpClient>(port));
      slow.back()->send("GET /" + kId + " HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < readers; ++i) fast.push_back(std::make_unique<CountingViewer>(port, kId));
    std::this_thread::sleep_for(3s);  // past the key-frame wait
    std::vector<long> before;
    double viewersCpu0 = 0;
    for (auto& v : fast) {
      before.push_back(v->parts());
      viewersCpu0 += v->cpuSeconds();
    }
    const double cpu0 = cpuSeconds();
    const long frames0 = published.load();
    const auto t0 = Clock::now();
    for (int s = 0; s < length; s += 5) {
      std::this_thread::sleep_for(5s);
      if (printRss) std::printf("  t=%3ds RSS %ld KiB\n", s + 5, rssKiB());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const long frames = published.load() - frames0;
    double viewersCpu = -viewersCpu0;
    for (auto& v : fast) viewersCpu += v->cpuSeconds();
    double minRate = 1e9, maxRate = 0;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      const double rate = (fast[i]->parts() - before[i]) / elapsed;
      minRate = std::min(minRate, rate);
      maxRate = std::max(maxRate, rate);
    }
    std::printf("  %d reading + %d stalled viewers: frames published %.1f/s, reading viewers got %.1f..%.1f pictures/s,"
                " CPU %.1f%% of one core, %.2f ms CPU per frame; program alone %.2f ms per frame"
                " (the reading viewers %.2f ms)\n",
                readers, stalls, frames / elapsed, minRate, maxRate, 100.0 * cpu / elapsed, 1000.0 * cpu / frames,
                1000.0 * (cpu - viewersCpu) / frames, 1000.0 * viewersCpu / frames);
  };

  std::printf("RSS at start %ld KiB\n", rssKiB());
  std::printf("%d viewers, %d of them stalled, %d s:\n", viewers, stalled, seconds);
  phase(viewers - stalled, stalled, seconds, true);
  std::this_thread::sleep_for(1s);
  std::printf("one viewer, %d s:\n", std::min(seconds, 20));
  phase(1, 0, std::min(seconds, 20), false);
  std::printf("RSS at end %ld KiB\n", rssKiB());
  publishing = false;
  publisher.join();
  controller.reset();
}

void idle(int seconds, const OptrixPorts& ports) {
  Keys keyPipe;
  StdinWatcher keys(keyPipe.fds[0]);
  auto controller = makeController(keys, ports);
  std::this_thread::sleep_for(2s);
  const double cpu0 = cpuSeconds();
  const long long w0 = wakeups();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const long long w = wakeups() - w0;
  std::printf("idle, one accessory, no viewer, %.0f s: CPU %.3f%% of one core, %.1f wake-ups/s (all threads)\n",
              elapsed, 100.0 * cpu / elapsed, w / elapsed);
  controller.reset();
}

}  // namespace

int main(int argc, char** argv) {
  process::prepareForOutsideLoad();  // the program's process frame, as in main
  spdlog::set_level(spdlog::level::warn);
  const std::string mode = argc > 1 ? argv[1] : "load";
  try {
    if (mode == "idle") {
      OptrixPorts ports;
      if (argc > 5) ports = {std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5])};
      idle(argc > 2 ? std::stoi(argv[2]) : 10, ports);
    } else {
      load(argc > 2 ? std::stoi(argv[2]) : 60, argc > 3 ? std::stoi(argv[3]) : 20, argc > 4 ? std::stoi(argv[4]) : 5);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "accessory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
