#pragma once
// Bounds what outside input can do to the log. A line repeated within a
// second of its first appearance is counted instead of written; the count
// comes out as one line (the text, then " (repeated N times)") once that
// second is over and the next line is logged. Text a client sent is cut
// before it is echoed into a line.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace logging {

// Longest piece of client text echoed into a log line.
constexpr std::size_t kEchoLimit = 200;

// `text` itself when it fits in `limit` bytes, otherwise its first bytes and
// "... (N bytes)" with its full length.
std::string clipped(std::string_view text, std::size_t limit = kEchoLimit);

// Sits in front of another sink. The message's own time decides the windows.
class FoldingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  // Distinct lines watched at once; the oldest is let go beyond this.
  static constexpr std::size_t kTracked = 16;

  explicit FoldingSink(spdlog::sink_ptr target);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  void set_pattern_(const std::string& pattern) override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  struct Tracked {
    spdlog::level::level_enum level;
    std::string text;
    std::string loggerName;
    spdlog::log_clock::time_point windowStart;
    std::size_t repeats = 0;
  };

  // Writes the count of `line`'s repeats, if any, and clears it.
  void writeRepeats(Tracked& line, spdlog::log_clock::time_point now);

  spdlog::sink_ptr m_target;
  std::deque<Tracked> m_tracked;
};

// Puts a FoldingSink in front of the default logger's sinks.
void foldRepeatedLines();

}  // namespace logging
