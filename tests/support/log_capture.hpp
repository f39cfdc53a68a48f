#pragma once
// Captures what the program logs through the default logger, so tests can
// assert the exact lines and their order; and counts the bytes the
// program's own log would have written of them, folded as the program folds
// them (core/log_folding.hpp).

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  // Lines logged from now on. The capturing logger is installed once per
  // process and never replaced, so threads that still log after a test ends
  // never reach a freed logger.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    std::string callSite;  // "file:line" of a line logged with its call site, else empty
  };

  std::vector<Line> lines() const;
  std::vector<std::string> texts() const;
  bool contains(const std::string& text) const;
  // Waits until a line equal to `text` has been logged.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  // Bytes the program's log would have grown by since this capture began:
  // its lines at info level and above, folded, as the default pattern
  // writes them.
  size_t foldedBytes() const;
  // Runs `hook` inside the logging call, on the thread that logs, whenever
  // a line equal to `text` is logged while this capture lives: a test steps
  // in at a known point of a routine running elsewhere. The hook must not
  // log.
  void onLine(const std::string& text, std::function<void()> hook);

  class Sink;
  class ByteCount;

 private:
  std::shared_ptr<Sink> m_sink;
  std::shared_ptr<ByteCount> m_bytes;
  size_t m_start = 0;
  size_t m_bytesAtStart = 0;
};

}  // namespace testsupport
