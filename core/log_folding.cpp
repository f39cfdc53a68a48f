#include "core/log_folding.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace logging {

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

FoldingSink::FoldingSink(spdlog::sink_ptr target) : m_target(std::move(target)) {}

void FoldingSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string_view text(msg.payload.data(), msg.payload.size());
  // Counts whose second is over come out first, so none waits for its own
  // line to come back.
  for (auto& line : m_tracked) {
    if (msg.time - line.windowStart >= kWindow) writeRepeats(line, msg.time);
  }
  const auto same = std::find_if(m_tracked.begin(), m_tracked.end(), [&](const Tracked& line) {
    return line.level == msg.level && line.text == text;
  });
  if (same != m_tracked.end() && msg.time - same->windowStart < kWindow) {
    ++same->repeats;
    return;
  }
  m_target->log(msg);
  if (same != m_tracked.end()) {
    same->windowStart = msg.time;
    return;
  }
  if (m_tracked.size() >= kTracked) {
    writeRepeats(m_tracked.front(), msg.time);
    m_tracked.pop_front();
  }
  m_tracked.push_back({msg.level, std::string(text), std::string(msg.logger_name.data(), msg.logger_name.size()),
                       msg.time, 0});
}

void FoldingSink::writeRepeats(Tracked& line, spdlog::log_clock::time_point now) {
  if (line.repeats == 0) return;
  const std::string text = line.text + " (repeated " + std::to_string(line.repeats) + " times)";
  line.repeats = 0;
  m_target->log(spdlog::details::log_msg(now, spdlog::source_loc{}, line.loggerName, line.level, text));
}

void FoldingSink::flush_() { m_target->flush(); }

void FoldingSink::set_pattern_(const std::string& pattern) { m_target->set_pattern(pattern); }

void FoldingSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  m_target->set_formatter(std::move(formatter));
}

void foldRepeatedLines() {
  auto logger = spdlog::default_logger();
  if (!logger) return;
  auto targets = std::make_shared<spdlog::sinks::dist_sink_mt>(logger->sinks());
  logger->sinks().assign({std::make_shared<FoldingSink>(std::move(targets))});
}

}  // namespace logging
