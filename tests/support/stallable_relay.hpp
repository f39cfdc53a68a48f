#pragma once
// A TCP relay on loopback that a test can stall as a network path stalls:
// it passes each connection it accepts on to a target port, both ways, and
// while stalled it passes nothing and reads nothing, yet keeps every
// connection up. What is sent meanwhile piles up in the sockets and then in
// the sender's own queue, and goes through when the stall ends. Connections
// made while stalled are accepted and passed on too, but nothing flows on
// them either. When one side of a connection closes, the relay closes the
// other.
//
// One thread; every public operation is thread-safe.

#include <atomic>
#include <cstdint>
#include <thread>

namespace testsupport {

class StallableRelay {
 public:
  explicit StallableRelay(int targetPort);
  ~StallableRelay();
  StallableRelay(const StallableRelay&) = delete;
  StallableRelay& operator=(const StallableRelay&) = delete;

  int port() const { return m_port; }
  void stall();
  void release();
  // Connections accepted in all.
  uint64_t connections() const { return m_connections.load(); }

 private:
  struct Pair;
  void run();
  void wake();

  const int m_target;
  int m_listener = -1;
  int m_wake = -1;  // an eventfd: a change of the stall, or the end
  int m_port = 0;
  std::atomic<bool> m_stalled{false};
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_connections{0};
  std::thread m_thread;
};

}  // namespace testsupport
