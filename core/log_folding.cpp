/*
 * Sets a FoldingSink between the default logger and its sinks, so that repeated or overlong lines
 * do not flood the log. Each message joins a kind: keyed by call site when it has one, otherwise
 * by level and text. Within the kind's window a line is written only if it is new and the kind has
 * written fewer than kKindLines lines. Call-site lines must also fit the shared byte budget. The
 * rest are counted, and writeLeftOut summarizes them when the kind's window ends or the kind is
 * evicted.
 */
#include "core/log_folding.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace logging {

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Unlike cutLine, the result can exceed `limit`: a 10-byte text with limit 4 becomes its first 4
  // bytes plus "... (10 bytes)".
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace {

// A line of `wholeSize` bytes, of which `head` is the start, in `limit`
// bytes at most: whole when it fits, otherwise as much of its start as fits
// before "... (N bytes)" with its full length.
std::string cutLine(std::string_view head, std::size_t wholeSize, std::size_t limit) {
  // `head` can be shorter than the whole line (a stored start), and then the marker is added even
  // when the full size fits.
  if (wholeSize <= limit && head.size() == wholeSize) return std::string(head);
  const std::string marker = "... (" + std::to_string(wholeSize) + " bytes)";
  // With wholeSize 500 and limit 100, the marker "... (500 bytes)" is 15 bytes, so 85 bytes are
  // kept and the result is exactly 100. If the limit is no longer than the marker, only the marker
  // remains.
  const std::size_t keep = limit > marker.size() ? limit - marker.size() : 0;
  return std::string(head.substr(0, keep)) + marker;
}

}  // namespace

FoldingSink::FoldingSink(spdlog::sink_ptr target) : m_target(std::move(target)) {}

void FoldingSink::sink_it_(const spdlog::details::log_msg& msg) {
  const bool fromCallSite = !msg.source.empty();
  const std::string_view whole(msg.payload.data(), msg.payload.size());
  std::string_view text = whole;
  std::string cut;
  // Only call-site messages are cut; messages without a source stay whole and are keyed by their
  // full text.
  if (fromCallSite && text.size() > kLineLimit) {
    cut = cutLine(whole, whole.size(), kLineLimit);
    text = cut;
  }
  // The shared call-site byte budget restarts each kWindow, counted from the message that opens
  // the window.
  if (msg.time - m_callSiteWindowStart >= kWindow) {
    m_callSiteWindowStart = msg.time;
    m_callSiteBytes = 0;
  }
  // Counts whose second is over come out first, so none waits for its own
  // kind to come back.
  for (auto* kinds : {&m_textKinds, &m_callSiteKinds}) {
    for (auto& kind : *kinds) {
      if (msg.time - kind.windowStart >= kWindow) writeLeftOut(kind, msg.time);
    }
  }
  bool isNew = false;
  Kind& kind = fromCallSite
                   ? kindOf(m_callSiteKinds, kTrackedCallSites, msg.level,
                            std::string(msg.source.filename) + ":" + std::to_string(msg.source.line), msg, isNew)
                   : kindOf(m_textKinds, kTracked, msg.level, text, msg, isNew);
  // A new kind already starts its window at this message.
  if (!isNew && msg.time - kind.windowStart >= kWindow) {
    kind.windowStart = msg.time;
    kind.written.clear();
  }
  const bool repeat = std::find(kind.written.begin(), kind.written.end(), text) != kind.written.end();
  if (!repeat && kind.written.size() < kKindLines && (!fromCallSite || fitsCallSiteBytes(text.size()))) {
    write(msg, text);
    if (fromCallSite) m_callSiteBytes += text.size();
    kind.written.emplace_back(text);
    return;
  }
  // A summary says "repeated" only while every line left out in this window equals the first one
  // and was itself a repeat. A new line dropped because of the kKindLines cap or the byte budget
  // clears it.
  kind.leftOutRepeatsOneLine = repeat && (kind.leftOut == 0 || (kind.leftOutRepeatsOneLine && kind.lastLeftOut == text));
  kind.lastLeftOut.assign(text);
  if (fromCallSite) {
    // The start, up to kLineLimit, and the full size are kept so that the summary can be cut again
    // to a shorter limit.
    kind.lastLeftOutHead.assign(whole.substr(0, kLineLimit));
    kind.lastLeftOutSize = whole.size();
  }
  ++kind.leftOut;
}

FoldingSink::Kind& FoldingSink::kindOf(std::deque<Kind>& kinds, std::size_t most, spdlog::level::level_enum level,
                                       std::string_view key, const spdlog::details::log_msg& msg, bool& isNew) {
  const auto known = std::find_if(kinds.begin(), kinds.end(),
                                  [&](const Kind& kind) { return kind.level == level && kind.key == key; });
  if (known != kinds.end()) return *known;
  // The oldest kind is evicted, and its pending count is written first so it is not lost.
  if (kinds.size() >= most) {
    writeLeftOut(kinds.front(), msg.time);
    kinds.pop_front();
  }
  isNew = true;
  Kind kind;
  kind.level = level;
  kind.key.assign(key);
  kind.loggerName.assign(msg.logger_name.data(), msg.logger_name.size());
  kind.windowStart = msg.time;
  kind.callSite = !msg.source.empty();
  kinds.push_back(std::move(kind));
  // Elements of a deque keep their addresses when others are pushed at the back or popped at the
  // front, so this reference stays valid.
  return kinds.back();
}

void FoldingSink::write(const spdlog::details::log_msg& msg, std::string_view text) {
  // The call site only names the kind; the line is written as any other.
  writeLines(msg.time, msg.logger_name, msg.level, text);
}

void FoldingSink::writeLines(spdlog::log_clock::time_point time, spdlog::string_view_t loggerName,
                             spdlog::level::level_enum level, std::string_view text) {
  // Multi-line text becomes one target message per line, each with an empty source location.
  for (;;) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    m_target->log(spdlog::details::log_msg(time, spdlog::source_loc{}, loggerName, level,
                                           spdlog::string_view_t(line.data(), line.size())));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void FoldingSink::writeLeftOut(Kind& kind, spdlog::log_clock::time_point now) {
  if (kind.leftOut == 0) return;
  std::string count;
  // Three mixed lines left out give "(and 2 more like it left out)"; a single non-repeated line
  // left out gets no count.
  if (kind.leftOutRepeatsOneLine) {
    count = " (repeated " + std::to_string(kind.leftOut) + " times)";
  } else if (kind.leftOut > 1) {
    count = " (and " + std::to_string(kind.leftOut - 1) + " more like it left out)";
  }
  // A call-site kind's count line keeps to the line limit, count included.
  std::string text = kind.callSite ? cutLine(kind.lastLeftOutHead, kind.lastLeftOutSize, kLineLimit - count.size())
                                   : kind.lastLeftOut;
  text += count;
  kind.leftOut = 0;
  kind.lastLeftOut.clear();
  kind.lastLeftOutHead.clear();
  kind.lastLeftOutSize = 0;
  // Reset to true; the next left-out line sets it afresh because leftOut is then 0.
  kind.leftOutRepeatsOneLine = true;
  // The summary counts against the byte budget but is written whether or not it fits.
  if (kind.callSite) m_callSiteBytes += text.size();
  writeLines(now, kind.loggerName, kind.level, text);
}

void FoldingSink::flush_() { m_target->flush(); }

void FoldingSink::set_pattern_(const std::string& pattern) { m_target->set_pattern(pattern); }

void FoldingSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  m_target->set_formatter(std::move(formatter));
}

void foldRepeatedLines() {
  auto logger = spdlog::default_logger();
  if (!logger) return;
  // The logger's former sinks go behind one distributing sink, so all output passes through the
  // fold first.
  auto targets = std::make_shared<spdlog::sinks::dist_sink_mt>(logger->sinks());
  logger->sinks().assign({std::make_shared<FoldingSink>(std::move(targets))});
}

}  // namespace logging
