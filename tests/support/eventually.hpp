#pragma once
// Waiting for a condition that another thread brings about.

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `pred` holds, looking again after each `pause`, until
// `deadline` (one deadline can bound several waits). A predicate that costs
// a request takes a longer pause.
template <typename Pred>
bool eventuallyBy(std::chrono::steady_clock::time_point deadline, Pred pred,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
  }
  return pred();
}

// Waits until `pred` holds, polling every millisecond, at most `timeout`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return eventuallyBy(std::chrono::steady_clock::now() + timeout, pred);
}

}  // namespace testsupport
