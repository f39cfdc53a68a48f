#pragma once
// Waiting for a condition that another thread brings about.

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `pred` holds, polling every millisecond, at most `timeout`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace testsupport
