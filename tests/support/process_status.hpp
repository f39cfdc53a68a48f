#pragma once
// One number of this process's status as the kernel reports it ("VmRSS:" in
// KiB, "Threads:"), for tests and benchmarks that show what something costs
// and gives back. Header only: an unsanitized helper program uses it too.

#include <cstring>
#include <fstream>
#include <string>

namespace testsupport {

// The number after `key` in /proc/self/status; -1 when there is none.
inline long processStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

}  // namespace testsupport
