#include "tests/support/dfu_stub_tool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/text_files.hpp"

namespace testsupport {

namespace {

// It appends its arguments to "args", one per line, adds a line to "runs",
// then exits with the code in "code". With a FIFO "release" present it
// first waits for a line on it and exits with that instead; "signal" makes
// it end itself by SIGTERM.
const char* const kScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$dir/args"
echo run >> "$dir/runs"
if [ -p "$dir/release" ]; then read code < "$dir/release"; exit "$code"; fi
if [ -f "$dir/signal" ]; then kill -TERM $$; fi
exit "$(cat "$dir/code")"
)sh";

}  // namespace

DfuStubTool::DfuStubTool() {
  char pattern[] = "/tmp/dfu_stub_XXXXXX";
  m_dir = mkdtemp(pattern);
  writeTextFile(path(), kScript, 0755);
}

DfuStubTool::~DfuStubTool() {
  for (const char* f : {"dfu_util", "args", "runs", "code", "release", "signal"}) unlink(file(f).c_str());
  rmdir(m_dir.c_str());
}

std::string DfuStubTool::args() const { return readTextFile(file("args")); }

int DfuStubTool::runs() const {
  int n = 0;
  for (const char c : readTextFile(file("runs"))) n += c == '\n' ? 1 : 0;
  return n;
}

void DfuStubTool::exitWith(int code) const { writeTextFile(file("code"), std::to_string(code)); }

void DfuStubTool::endBySignal() const { writeTextFile(file("signal"), ""); }

void DfuStubTool::holdUntilReleased() const { mkfifo(file("release").c_str(), 0600); }

bool DfuStubTool::release(int code) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(file("release").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      const std::string line = std::to_string(code) + "\n";
      const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace testsupport
