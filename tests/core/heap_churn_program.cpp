// heap_churn_program: what threads that come and go leave in the heap of an
// ordinary process (built without a sanitizer, whose allocator would stand
// in for the C library's), with the program's process frame or without it.
//
//   heap_churn_program framed|bare
//
// Prints "baseline <KiB>", "wave-<n> <KiB>" after each wave of threads,
// "gone <KiB>" once the memory was given back as the accessory controller
// does when the last accessory has gone, and "arenas <n>", the heaps the C
// library made. In each wave, 32 threads run at once, as accessories'
// handlers do: each uses two buffers of a decoded picture's size and many
// small blocks, then ends.

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "tests/support/process_status.hpp"

namespace {

constexpr int kWaves = 5;
constexpr int kThreads = 32;
constexpr std::size_t kPicture = 3 * 1024 * 1024;

long rssKiB() { return testsupport::processStatus("VmRSS:"); }

// The heaps malloc_info lists.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

void* touched(std::size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) std::memset(block, 0x5A, size);
  return block;
}

// One handler's share of the heap, while all of its wave are alive.
void handler(std::mutex& mutex, std::condition_variable& changed, int& started) {
  std::vector<void*> blocks = {touched(kPicture), touched(kPicture)};
  for (int i = 0; i < 2000; ++i) blocks.push_back(touched(64 + (i * 37) % 2048));
  std::unique_lock<std::mutex> lock(mutex);
  ++started;
  changed.notify_all();
  changed.wait(lock, [&] { return started >= kThreads; });
  lock.unlock();
  for (void* block : blocks) std::free(block);
}

}  // namespace

int main(int argc, char** argv) {
  const bool framed = argc > 1 && std::strcmp(argv[1], "framed") == 0;
  if (framed) process::prepareForOutsideLoad();
  // A large block came and went before (a decoder's, say): the C library
  // serves picture-sized blocks from its heaps from then on, and leaves up
  // to twice its size free at a heap's end.
  std::free(touched(3 * kPicture));
  std::printf("baseline %ld\n", rssKiB());
  for (int wave = 1; wave <= kWaves; ++wave) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { handler(mutex, changed, started); });
    for (auto& thread : threads) thread.join();
    std::printf("wave-%d %ld\n", wave, rssKiB());
  }
  process::returnFreedMemory(true);
  std::printf("gone %ld\n", rssKiB());
  std::printf("arenas %d\n", arenas());
  std::fflush(stdout);
  return 0;
}
