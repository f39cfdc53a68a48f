#include "vision/frame_gap_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  FrameGapHistory::Clock::time_point now() const { return m_now; }
  void advance(std::chrono::milliseconds d) { m_now += d; }

 private:
  FrameGapHistory::Clock::time_point m_now{std::chrono::hours(1000)};
};

struct Harness {
  FakeClock clock;
  FrameGapHistory history{[this] { return clock.now(); }};
  std::optional<FrameGapHistory::Clock::time_point> last;

  // One frame arriving `gap` after the previous one.
  bool frame(std::chrono::milliseconds gap) {
    clock.advance(gap);
    return history.isPoorNetwork(last);
  }
};

TEST(FrameGapHistory, JudgesEachFrameByTheGapsBeforeIt) {
  struct Case {
    const char* name;
    std::vector<int> gapsMs;  // gap before each frame (the first is the time before any frame)
    std::vector<bool> poor;   // the verdict for each frame
  };
  const std::vector<Case> cases = {
      {"first frame is never poor, whatever came before", {5000}, {false}},
      {"33 ms frames are fine", {0, 33, 33, 33, 33}, {false, false, false, false, false}},
      // Sums 0,150,300,450 over 2,3,4,5 gaps: 0, 50, 75, 90 -> not poor yet;
      // then 600/6 = 100 is not above 100; 750/7 = 107 is.
      {"150 ms frames turn poor once the average passes 100",
       {0, 150, 150, 150, 150, 150, 150},
       {false, false, false, false, false, false, true}},
      {"the current frame's own gap does not count", {0, 100000, 33}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (std::size_t i = 0; i < c.gapsMs.size(); ++i) {
      EXPECT_EQ(h.frame(std::chrono::milliseconds(c.gapsMs[i])), c.poor[i]) << "frame " << i;
    }
  }
}

TEST(FrameGapHistory, AverageOfExactly101IsPoor) {
  Harness h;
  h.frame(0ms);    // gap 0
  h.frame(303ms);  // sum 0 / 2
  // sum 303 over 3 gaps = 101.
  EXPECT_TRUE(h.frame(0ms));
  Harness g;
  g.frame(0ms);
  g.frame(300ms);
  EXPECT_FALSE(g.frame(0ms));  // 300 / 3 = 100
}

TEST(FrameGapHistory, KeepsAtMost61GapsNewestFirst) {
  Harness h;
  for (int i = 0; i < 100; ++i) h.frame(std::chrono::milliseconds(i));
  ASSERT_EQ(h.history.gaps().size(), 61u);
  EXPECT_EQ(h.history.gaps().front(), 99);
  EXPECT_EQ(h.history.gaps().back(), 39);
}

TEST(FrameGapHistory, ALongPauseIsOneGapThatAgesOutAfter61Frames) {
  Harness h;
  for (int i = 0; i < 70; ++i) ASSERT_FALSE(h.frame(33ms));
  // The pause is judged by the gaps before it: not poor.
  EXPECT_FALSE(h.frame(6161ms));
  // The next 61 frames see the pause in their history: poor.
  for (int i = 0; i < 61; ++i) EXPECT_TRUE(h.frame(33ms)) << "frame " << i << " after the pause";
  // Then the pause has left the history.
  EXPECT_FALSE(h.frame(33ms));
}

TEST(FrameGapHistory, TheFirstCallSetsThePreviousFrameTime) {
  Harness h;
  EXPECT_FALSE(h.last.has_value());
  h.frame(10ms);
  ASSERT_TRUE(h.last.has_value());
  EXPECT_EQ(*h.last, h.clock.now());
  EXPECT_EQ(h.history.gaps().front(), 0);
}

}  // namespace
