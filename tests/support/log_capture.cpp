/*
 * Routes every log entry through one process-wide logger, installed before main, to two sinks.
 * Sink records each line with its level and call site and runs hooks. ByteCount, behind a
 * FoldingSink at info level, sums the formatted bytes. A LogCapture only notes where both counts
 * stood when it was made and reads from there, so captures can overlap without resetting shared
 * state. Hooks are keyed by the owning capture's address.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string_view>

#include "core/log_folding.hpp"

namespace testsupport {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t count() {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    return m_lines.size();
  }
  std::vector<Line> snapshot(size_t from) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    // A start at or past the end, meaning nothing new has been logged, yields an empty list.
    if (from >= m_lines.size()) return {};
    return std::vector<Line>(m_lines.begin() + static_cast<std::ptrdiff_t>(from), m_lines.end());
  }
  void addHook(const void* owner, std::string text, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    m_hooks.push_back({owner, std::move(text), std::move(hook)});
  }
  void removeHooks(const void* owner) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    m_hooks.erase(std::remove_if(m_hooks.begin(), m_hooks.end(), [owner](const Hook& h) { return h.owner == owner; }),
                  m_hooks.end());
  }
  bool waitFor(size_t from, const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_linesMutex);
    // The predicate is checked before the first wait and again on every notify, so a line logged
    // before the wait began is still found. The result is false only when the timeout passes
    // without a match.
    return m_changed.wait_for(lock, timeout, [&] {
      return std::any_of(m_lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_lines.size())),
                         m_lines.end(), [&](const Line& l) { return l.text == text; });
    });
  }

 protected:
  // An entry of several lines is written as that many lines (see
  // FoldingSink), and captured so.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The lock is also held while hooks run, so a hook that logs would lock this mutex again on
    // the same thread.
    std::lock_guard<std::mutex> lock(m_linesMutex);
    const std::string callSite =
        msg.source.empty() ? std::string() : std::string(msg.source.filename) + ":" + std::to_string(msg.source.line);
    std::string_view text(msg.payload.data(), msg.payload.size());
    // The loop runs at least once, so an empty payload becomes one empty line. "a\nb" gives "a"
    // and "b", and a trailing newline adds an empty last line.
    for (bool more = true; more;) {
      const auto end = text.find('\n');
      more = end != std::string_view::npos;
      m_lines.push_back({msg.level, std::string(text.substr(0, end)), callSite});
      if (more) text.remove_prefix(end + 1);
      // Hooks are matched against each split line as soon as it is appended, in the order they
      // were added.
      for (const auto& h : m_hooks) {
        if (h.text == m_lines.back().text) h.run();
      }
    }
    m_changed.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex m_linesMutex;
  std::condition_variable m_changed;
  std::vector<Line> m_lines;
  struct Hook {
    const void* owner;
    std::string text;
    std::function<void()> run;
  };
  std::vector<Hook> m_hooks;
};

class LogCapture::ByteCount : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t bytes() const { return m_bytes.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    // Formats with the sink's own formatter, so the count includes what the pattern adds around
    // the payload.
    formatter_->format(msg, line);
    m_bytes += line.size();
  }
  void flush_() override {}

 private:
  std::atomic<size_t> m_bytes{0};
};

namespace {

struct Installed {
  std::shared_ptr<LogCapture::Sink> sink;
  std::shared_ptr<LogCapture::ByteCount> bytes;
};

const Installed& installed() {
  static const Installed sinks = [] {
    Installed s{std::make_shared<LogCapture::Sink>(), std::make_shared<LogCapture::ByteCount>()};
    // ByteCount sees entries only after FoldingSink has folded them. The info level here keeps
    // debug and trace out of the count, while the logger's trace level still passes everything to
    // Sink.
    auto folded = std::make_shared<logging::FoldingSink>(s.bytes);
    folded->set_level(spdlog::level::info);
    auto logger = std::make_shared<spdlog::logger>("capture", spdlog::sinks_init_list{s.sink, folded});
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    return s;
  }();
  return sinks;
}

// Installed before main() runs, so no thread a test starts can ever read the
// default logger while it is being replaced.
const bool kInstalledAtStart = (installed(), true);

}  // namespace

LogCapture::LogCapture()
    : m_sink(installed().sink),
      m_bytes(installed().bytes),
      m_start(m_sink->count()),
      m_bytesAtStart(m_bytes->bytes()) {}

// Removes only this capture's hooks, so a hook cannot run after its owner is gone.
LogCapture::~LogCapture() { m_sink->removeHooks(this); }

void LogCapture::onLine(const std::string& text, std::function<void()> hook) {
  m_sink->addHook(this, text, std::move(hook));
}

// Both counts come from a counter that only grows, so the unsigned difference cannot wrap.
size_t LogCapture::foldedBytes() const { return m_bytes->bytes() - m_bytesAtStart; }

std::vector<LogCapture::Line> LogCapture::lines() const { return m_sink->snapshot(m_start); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& l : m_sink->snapshot(m_start)) out.push_back(l.text);
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  const auto all = texts();
  return std::find(all.begin(), all.end(), text) != all.end();
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return m_sink->waitFor(m_start, text, timeout);
}

}  // namespace testsupport
