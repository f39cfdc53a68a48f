/*
 * Measures the time since the previous frame and keeps it in a 61-gap window.
 */
#include "vision/frame_gap_history.hpp"

#include <numeric>

bool FrameGapHistory::isPoorNetwork(std::optional<Clock::time_point>& lastFrameTime) {
  const Clock::time_point now = m_now();
  if (!lastFrameTime) lastFrameTime = now;
  const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastFrameTime).count();
  const int64_t sum = std::accumulate(m_frameGaps.begin(), m_frameGaps.end(), int64_t{0});
  if (m_frameGaps.size() >= maxGaps) m_frameGaps.pop_back();
  m_frameGaps.push_front(gap);
  lastFrameTime = now;
  // A clock that went backwards counts as no gap at all.
  const uint64_t average = static_cast<uint64_t>(sum > 0 ? sum : 0) / m_frameGaps.size();
  return average > poorAverageMs;
}
