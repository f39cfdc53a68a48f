/*
 * Process helpers for start-up and exit: descriptor and signal set-up, the open-files limit, the
 * heap arena cap, a throttled return of free heap memory, the executable's folder, and an exit
 * that flushes first.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "core/log_folding.hpp"

namespace process {

void hardenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails on a closed descriptor. Since 0 to 2 are checked in order and the lower ones
    // are open by then, open returns fd itself; dup2 covers any other number.
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

long raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit reports -1, the same as a failed getrlimit.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

void prepareForOutsideLoad() {
  capHeapArenas();
  raiseOpenFilesLimit();
  logging::foldRepeatedLines();
}

void capHeapArenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

void returnFreedMemory(bool lastGone) {
  static std::atomic<std::chrono::steady_clock::rep> last{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto previous = last.load();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFreedMemoryInterval).count();
  // The first call (last still 0) always runs; after that, a call 2 s after the last run returns
  // at once unless lastGone is set.
  if (!lastGone && previous != 0 && now - previous < interval) return;
  // One caller at a time gives memory back; another one meanwhile has nothing
  // to add.
  if (!last.compare_exchange_strong(previous, now)) return;
  malloc_trim(0);
}

std::string executableFolder() {
  std::vector<char> buf(4096);
  // readlink writes no terminating null; n is the length of the path written.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void flushAndExit(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, and any flushing they would do, hence the
  // explicit flushes first.
  _exit(status);
}

}  // namespace process
