#pragma once
// FrameGapHistory: the accessory handler's poor-network test. It keeps the
// gaps between received frames (milliseconds, newest first, at most 61) and
// judges each new frame by the average of the gaps before it.
//
// In: one call per received frame. Out: poor or not. The clock is injected
// (steady clock in production, a fake one in tests). One thread only: the
// handler's frame loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

class FrameGapHistory {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t maxGaps = 61;
  // Frames are too slow when the average gap is above this.
  static constexpr uint64_t poorAverageMs = 100;

  explicit FrameGapHistory(Now now = &Clock::now) : m_now(std::move(now)) {}

  // Records this frame's gap since `lastFrameTime` (none before the first
  // frame: the gap is then 0) and moves `lastFrameTime` to now. The network
  // is poor when the earlier gaps, summed and divided by the number of gaps
  // now held, average more than 100 ms.
  bool isPoorNetwork(std::optional<Clock::time_point>& lastFrameTime);

  // Forgets every gap: the next frames are judged as if they were the first.
  void clear() { m_frameGaps.clear(); }

  const std::deque<int64_t>& gaps() const { return m_frameGaps; }

 private:
  Now m_now;
  std::deque<int64_t> m_frameGaps;  // newest first
};
