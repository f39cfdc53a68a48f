#pragma once
// Bounds what outside input can do to the log. Lines come in kinds: a line
// logged with its call site (spdlog's SPDLOG_WARN, SPDLOG_ERROR and
// SPDLOG_LOGGER_CALL macros) is of the kind of that call site, whatever its
// text; any other line is a kind of its own text. Within a second of a
// kind's first line, at most kKindLines lines of the kind are written, each
// text once; the others are left out and counted. Once that second is over
// and the next line is logged, one line gives the count: the text and
// " (repeated N times)" when every line left out repeated one written
// text, otherwise the last text left out and " (and N more like it left
// out)". A call site is how lines are told apart, not part of what is
// written. Text a client sent is cut before it is echoed into a line.
//
// So a line that a client can provoke with texts of its own (a path, an
// error from parsing its request) is logged with its call site. Such lines
// are bound in bytes as well: each is cut to kLineLimit bytes (a count line
// too), the "... (N bytes)" that tells the cut and the count included, and
// all call-site kinds together write at most kCallSiteBytes a second, count
// lines first; a line beyond that is left out and counted like the others. Whatever clients send, they grow the log by a few
// kilobytes a second at most.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// Longest piece of client text echoed into a log line.
constexpr std::size_t kEchoLimit = 200;

// `text` itself when it fits in `limit` bytes, otherwise its first bytes and
// "... (N bytes)" with its full length.
std::string clipped(std::string_view text, std::size_t limit = kEchoLimit);

// Sits in front of another sink. The message's own time decides the windows.
// An entry of several lines (a warning and the line that names its cause)
// folds as one: its lines are written together, each as a line of its own,
// or left out together.
class FoldingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  // Distinct lines of one kind written in one window.
  static constexpr std::size_t kKindLines = 5;
  // Longest line of a call-site kind, and what all of them write in a
  // window (count lines included).
  static constexpr std::size_t kLineLimit = 2 * kEchoLimit;
  static constexpr std::size_t kCallSiteBytes = 4096;
  // Kinds watched at once, of each sort; the oldest is let go beyond this.
  static constexpr std::size_t kTracked = 16;
  static constexpr std::size_t kTrackedCallSites = 256;

  explicit FoldingSink(spdlog::sink_ptr target);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  void set_pattern_(const std::string& pattern) override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  struct Kind {
    spdlog::level::level_enum level;
    std::string key;  // the call site, or the text
    std::string loggerName;
    spdlog::log_clock::time_point windowStart;
    std::vector<std::string> written;  // this window
    std::size_t leftOut = 0;
    std::string lastLeftOut;
    // Of a call-site kind: the start of the last line left out as it was
    // logged (kLineLimit bytes at most) and its whole length, to cut its
    // count line from.
    std::string lastLeftOutHead;
    std::size_t lastLeftOutSize = 0;
    bool leftOutRepeatsOneLine = true;
    bool callSite = false;
  };

  Kind& kindOf(std::deque<Kind>& kinds, std::size_t most, spdlog::level::level_enum level, std::string_view key,
               const spdlog::details::log_msg& msg, bool& isNew);
  void write(const spdlog::details::log_msg& msg, std::string_view text);
  // Writes `text` to the target, each of its lines as a line of its own.
  void writeLines(spdlog::log_clock::time_point time, spdlog::string_view_t loggerName,
                  spdlog::level::level_enum level, std::string_view text);
  // Writes the count of what `kind` left out, if anything, and clears it.
  void writeLeftOut(Kind& kind, spdlog::log_clock::time_point now);
  // Whether `bytes` more of call-site lines fit in this window's bytes.
  bool fitsCallSiteBytes(std::size_t bytes) const { return m_callSiteBytes + bytes <= kCallSiteBytes; }

  spdlog::sink_ptr m_target;
  std::deque<Kind> m_textKinds;
  std::deque<Kind> m_callSiteKinds;
  // The bytes call-site kinds wrote in the window that began at the start.
  spdlog::log_clock::time_point m_callSiteWindowStart{};
  std::size_t m_callSiteBytes = 0;
};

// Puts a FoldingSink in front of the default logger's sinks.
void foldRepeatedLines();

}  // namespace logging
