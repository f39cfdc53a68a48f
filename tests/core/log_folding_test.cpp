#include "core/log_folding.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;

// A folding sink in front of a stream that keeps level and text only.
class Folded {
 public:
  Folded() : m_target(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out)) {
    m_target->set_pattern("%l %v");
    m_sink = std::make_shared<logging::FoldingSink>(m_target);
  }
  void operator()(std::chrono::milliseconds at, const std::string& text, spdlog::level::level_enum level = spdlog::level::warn) {
    m_sink->log(spdlog::details::log_msg(spdlog::log_clock::time_point(at), spdlog::source_loc{}, "", level, text));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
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
  for (int i = 0; i < 1000; ++i) log(std::chrono::milliseconds(i % 900), "inproc://v1/x is offline.");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning inproc://v1/x is offline."}) << "nothing more yet";
  log(1000ms, "Could not send request to zmq socket.");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning inproc://v1/x is offline.",
                                                  "warning inproc://v1/x is offline. (repeated 999 times)",
                                                  "warning Could not send request to zmq socket."}));
}

TEST(LogFolding, EachSecondOfAFloodGivesTheLineAndItsCount) {
  Folded log;
  for (int ms = 0; ms < 2500; ms += 10) log(std::chrono::milliseconds(ms), "a");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning a", "warning a (repeated 99 times)", "warning a",
                                                  "warning a (repeated 99 times)", "warning a"}));
}

TEST(LogFolding, InterleavedLinesAreFoldedEachOnItsOwnAndLevelsApart) {
  Folded log;
  for (int i = 0; i < 10; ++i) {
    log(std::chrono::milliseconds(i), "a");
    log(std::chrono::milliseconds(i), "b");
    log(std::chrono::milliseconds(i), "a", spdlog::level::err);
  }
  log(2000ms, "c");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning a", "warning b", "error a", "warning a (repeated 9 times)",
                                                  "warning b (repeated 9 times)", "error a (repeated 9 times)",
                                                  "warning c"}));
}

TEST(LogFolding, EchoedClientTextIsCut) {
  EXPECT_EQ(logging::clipped("short"), "short");
  EXPECT_EQ(logging::clipped(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(logging::clipped(std::string(100000, 'x')), std::string(200, 'x') + "... (100000 bytes)");
}

}  // namespace
