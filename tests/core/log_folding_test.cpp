/*
 * Drives logging::FoldingSink through a helper that stamps each message with a chosen time and
 * call site and collects what the wrapped stream sink writes as "level text" lines. A repeated
 * line is written once a second, with its repeats counted. Distinct texts from one call site are
 * bounded to a few lines a second, and the rest are summarised. Long texts are cut to 400 bytes,
 * and the call sites of a second share a byte budget whose overflow is written in the next second.
 * Counts come out only when a later line arrives after the window, which is why most tests end
 * with one more line.
 */
#include "core/log_folding.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;

// A folding sink in front of a stream that keeps level and text only.
class Folded {
 public:
  // The pattern drops the time and logger name, so each expected line is the level name, a space
  // and the text.
  Folded() : m_target(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out)) {
    m_target->set_pattern("%l %v");
    m_sink = std::make_shared<logging::FoldingSink>(m_target);
  }
  void operator()(std::chrono::milliseconds at, const std::string& text, spdlog::level::level_enum level = spdlog::level::warn) {
    at_(at, spdlog::source_loc{}, text, level);
  }
  // A line logged from a call site (as SPDLOG_WARN does).
  void at_(std::chrono::milliseconds at, spdlog::source_loc site, const std::string& text,
           spdlog::level::level_enum level = spdlog::level::warn) {
    // The message time is the given offset from the log clock's epoch, so a test picks which
    // second a line falls in without waiting.
    m_sink->log(spdlog::details::log_msg(spdlog::log_clock::time_point(at), site, "", level, text));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Rereads the whole stream, so lines() can be called between steps and each call sees all
    // earlier output.
    std::istringstream in(m_out.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream m_out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_target;
  std::shared_ptr<logging::FoldingSink> m_sink;
};

TEST(LogFolding, ALineRepeatedWithinASecondBecomesOneLineWithACount) {
  Folded log;
  // i % 900 gives times 0–899 ms and then 0–99 ms again, all inside the first second, so only the
  // first of the 1000 is written.
  for (int i = 0; i < 1000; ++i) log(std::chrono::milliseconds(i % 900), "inproc://v1/x is offline.");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning inproc://v1/x is offline."}) << "nothing more yet";
  // A line after the second ends brings out the count of the 999 repeats before it is written
  // itself.
  log(1000ms, "Could not send request to zmq socket.");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning inproc://v1/x is offline.",
                                                  "warning inproc://v1/x is offline. (repeated 999 times)",
                                                  "warning Could not send request to zmq socket."}));
}

TEST(LogFolding, EachSecondOfAFloodGivesTheLineAndItsCount) {
  Folded log;
  // One line every 10 ms for 2.5 s. In each full second the first of 100 is written and 99 are
  // counted, while the last half second's 49 repeats stay uncounted because no later line follows.
  for (int ms = 0; ms < 2500; ms += 10) log(std::chrono::milliseconds(ms), "a");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning a", "warning a (repeated 99 times)", "warning a",
                                                  "warning a (repeated 99 times)", "warning a"}));
}

TEST(LogFolding, InterleavedLinesAreFoldedEachOnItsOwnAndLevelsApart) {
  Folded log;
  for (int i = 0; i < 10; ++i) {
    log(std::chrono::milliseconds(i), "a");
    log(std::chrono::milliseconds(i), "b");
    // Counts are kept per text and level, so the error "a" folds apart from the warning "a". The
    // three counts come out in the order their lines were first written.
    log(std::chrono::milliseconds(i), "a", spdlog::level::err);
  }
  log(2000ms, "c");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning a", "warning b", "error a", "warning a (repeated 9 times)",
                                                  "warning b (repeated 9 times)", "error a (repeated 9 times)",
                                                  "warning c"}));
}

// Three listeners whose ports are taken, each with the warning and the line
// that names it: every pair is written, each line with its own prefix; a
// pair repeated whole is folded as one.
TEST(LogFolding, AnEntryOfTwoLinesIsKeptTogetherAndFoldedAsOne) {
  Folded log;
  const std::string warning = "HTTP Server Error: could not bind to given port. ";
  for (const char* name : {"HTTP API", "WebSocket API", "Camera accessory streams"}) {
    // Each message holds two lines, and both get the level prefix. The three differ only in their
    // second line, so none folds into another.
    log(10ms, warning + "\n" + name + " could not listen on 127.0.0.1:1: Address already in use.");
  }
  // This is identical as a whole to the first pair, so it is counted. The count suffix goes at the
  // end of the entry's last line.
  log(20ms, warning + "\nHTTP API could not listen on 127.0.0.1:1: Address already in use.");
  log(1500ms, "next");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning " + warning,
                             "warning HTTP API could not listen on 127.0.0.1:1: Address already in use.",
                             "warning " + warning,
                             "warning WebSocket API could not listen on 127.0.0.1:1: Address already in use.",
                             "warning " + warning,
                             "warning Camera accessory streams could not listen on 127.0.0.1:1: Address already in use.",
                             "warning " + warning,
                             "warning HTTP API could not listen on 127.0.0.1:1: Address already in use. (repeated 1 times)",
                             "warning next",
                         }));
}

TEST(LogFolding, LinesOfOneCallSiteAreBoundWhateverTheirTexts) {
  Folded log;
  const spdlog::source_loc offline{"gateway/server.cpp", 164, "onHttpRequest"};
  const spdlog::source_loc other{"gateway/server.cpp", 250, "onWebSocketMessage"};
  // A client asking for 1000 distinct missing paths within a second.
  for (int i = 0; i < 1000; ++i) {
    // i * 9 / 10 spreads 1000 distinct texts from one call site over 0–899 ms. The first five are
    // written and the rest are held back.
    log.at_(std::chrono::milliseconds(i * 9 / 10), offline, "inproc://v1/p" + std::to_string(i) + " is offline.");
  }
  // Another call site keeps its own bound, and one text is written once.
  for (int i = 0; i < 3; ++i) log.at_(950ms, other, "Could not get response from zmq socket.");
  // A new second starts: the first site's summary quotes its last text left out (p999) plus 994
  // others, so 5 + 1 + 994 = 1000. The other site's count follows, and then this line.
  log.at_(1950ms, offline, "inproc://v1/late is offline.");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning inproc://v1/p0 is offline.",
                             "warning inproc://v1/p1 is offline.",
                             "warning inproc://v1/p2 is offline.",
                             "warning inproc://v1/p3 is offline.",
                             "warning inproc://v1/p4 is offline.",
                             "warning Could not get response from zmq socket.",
                             "warning inproc://v1/p999 is offline. (and 994 more like it left out)",
                             "warning Could not get response from zmq socket. (repeated 2 times)",
                             "warning inproc://v1/late is offline.",
                         }));
}

TEST(LogFolding, AFloodOfDistinctLinesFromOneCallSiteStaysAFewLinesASecond) {
  Folded log;
  const spdlog::source_loc site{"bus/bus.cpp", 74, "serveOne"};
  // 30 s of requests, each with an error text of its own.
  for (int i = 0; i < 300000; ++i) log.at_(std::chrono::milliseconds(i / 10), site, "error " + std::to_string(i));
  const auto lines = log.lines();
  // Each second yields kKindLines written lines and one summary. The last second's summary never
  // comes out, hence between 29 and 30 seconds' worth.
  EXPECT_LE(lines.size(), 30u * (logging::FoldingSink::kKindLines + 1)) << "a few lines a second";
  EXPECT_GE(lines.size(), 29u * (logging::FoldingSink::kKindLines + 1));
  // Every line logged is written or counted.
  size_t counted = 0;
  for (const auto& line : lines) {
    const auto more = line.find(" (and ");
    // A summary stands for its quoted text plus the N after " (and " (six characters); std::stoul
    // stops at the space after the digits.
    counted += more == std::string::npos ? 1 : 1 + std::stoul(line.substr(more + 6));
  }
  const size_t lastSecond = 10000 - logging::FoldingSink::kKindLines;  // not counted until the next line
  EXPECT_EQ(counted + lastSecond, 300000u);
}

// What every line logged came to: written, or counted in a line written
// later.
size_t writtenOrCounted(const std::vector<std::string>& lines) {
  size_t counted = 0;
  for (const auto& line : lines) {
    const auto more = line.find(" (and ");
    const auto repeated = line.find(" (repeated ");
    if (more != std::string::npos) {
      // The quoted text was itself left out, so it counts along with the N others.
      counted += 1 + std::stoul(line.substr(more + 6));
    } else if (repeated != std::string::npos) {
      // The repeated text was already counted as a written line, so only the N repeats are added.
      counted += std::stoul(line.substr(repeated + 11));
    } else {
      ++counted;
    }
  }
  return counted;
}

TEST(LogFolding, HugeDistinctLinesClientsProvokeGrowTheLogByAFewKilobytesASecond) {
  Folded log;
  // A parse error quoting each request whole, from two components (one
  // logs its failures at warn, the other at info), 50 requests a second
  // each for 5 s, every one 100 KB and distinct.
  const spdlog::source_loc site{"bus/bus.cpp", 77, "answerWaiting"};
  int logged = 0;
  std::string firstText;
  for (int i = 0; i < 250; ++i) {
    // Each text starts with its number and runs past 100,000 bytes, so no two are equal and each
    // is far over the cut.
    const std::string request = "{\"command\":\"" + std::to_string(i) + std::string(100000, 'A');
    const std::string text = "[json.exception.parse_error.101] parse error at line 1, column 100013: syntax error "
                             "while parsing value - invalid string: missing closing quote; last read: '" +
                             request + "'";
    if (i == 0) firstText = text;
    // Each text is logged at both warn and info from one call site: 500 lines over 0–4980 ms.
    for (const auto level : {spdlog::level::warn, spdlog::level::info}) {
      log.at_(std::chrono::milliseconds(i * 20), site, text, level);
      ++logged;
    }
  }
  // This comes after the fifth second, so the held counts are written before it.
  log(5000ms, "a line of the program's own", spdlog::level::info);  // the last counts come out
  const auto lines = log.lines();
  // The documented cut: 400 bytes of text, what tells the cut and a count
  // included (the level before it is the pattern's).
  constexpr size_t kDocumentedCut = 400;
  size_t bytes = 0;
  size_t countLines = 0;
  for (const auto& line : lines) {
    // Skips the level word the pattern puts before the text.
    const auto text = line.substr(line.find(' ') + 1);
    EXPECT_LE(text.size(), kDocumentedCut) << line;
    if (text.find(" more like it left out)") != std::string::npos) ++countLines;
    bytes += line.size() + 1;
  }
  EXPECT_GT(countLines, 0u) << "count lines are cut too";
  // The output is bounded by kCallSiteBytes plus one cut line for each of six seconds, whatever
  // the size of the requests.
  EXPECT_LE(bytes, 6u * (logging::FoldingSink::kCallSiteBytes + kDocumentedCut)) << "a few kilobytes a second, for 5 s";
  const std::string marker = "... (" + std::to_string(firstText.size()) + " bytes)";
  // The marker gives the full length, and the kept prefix is 400 minus the marker's size, so the
  // cut text is exactly 400 bytes.
  EXPECT_EQ(lines.front(), "warning " + firstText.substr(0, kDocumentedCut - marker.size()) + marker)
      << "a cut line keeps what fits of its start and says how long it was";
  // The one line beyond those logged in the loop is the program's own line at 5000 ms.
  EXPECT_EQ(writtenOrCounted(lines), static_cast<size_t>(logged) + 1) << "every line is written or counted";
  EXPECT_EQ(lines.back(), "info a line of the program's own") << "lines of its own are not bound by the clients'";
}

TEST(LogFolding, CallSitesShareTheBytesOfASecondAndWhatIsLeftOutComesInTheNext) {
  Folded log;
  // Twenty kinds of client lines of 300 bytes each within one second.
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    // 297 copies of one letter plus a three-digit number make each text 300 bytes, with every text
    // distinct.
    texts.push_back(std::string(297, static_cast<char>('a' + i)) + std::to_string(100 + i));
    log.at_(std::chrono::milliseconds(i), {"bus/bus.cpp", 100 + i, "answerWaiting"}, texts.back());
  }
  const auto firstSecond = log.lines();
  size_t bytes = 0;
  // Counts text bytes only, without the level prefix the pattern adds.
  for (const auto& line : firstSecond) bytes += line.size() - std::string("warning ").size();
  EXPECT_LE(bytes, logging::FoldingSink::kCallSiteBytes);
  // Exactly as many 300-byte lines as fit in kCallSiteBytes are written in the first second.
  EXPECT_EQ(firstSecond.size(), logging::FoldingSink::kCallSiteBytes / 300);
  log(1500ms, "later", spdlog::level::info);
  std::vector<std::string> expected;
  for (const auto& text : texts) expected.push_back("warning " + text);
  expected.push_back("info later");
  // Lines over the budget are written whole, not summarised, in their original order and before
  // the line that opened the new second.
  EXPECT_EQ(log.lines(), expected) << "each line left out is told in the next second";
}

TEST(LogFolding, EchoedClientTextIsCut) {
  EXPECT_EQ(logging::clipped("short"), "short");
  EXPECT_EQ(logging::clipped(std::string(200, 'x')), std::string(200, 'x'));
  // Up to 200 bytes are kept unchanged. A longer text keeps its first 200 bytes and gains a marker
  // giving its full length.
  EXPECT_EQ(logging::clipped(std::string(100000, 'x')), std::string(200, 'x') + "... (100000 bytes)");
}

}  // namespace
