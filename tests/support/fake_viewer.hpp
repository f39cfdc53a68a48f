#pragma once
// A viewer of an MJPEG stream that records what reaches it. While stalled it
// writes nothing: parts pile up as queued writes until release() writes them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vision/mjpeg_viewer.hpp"

namespace testsupport {

class FakeViewer : public MjpegViewer {
 public:
  explicit FakeViewer(bool stalled = false) : m_stalled(stalled) {}

  void send(Part part) override;
  std::size_t queuedWrites() const override;
  bool closed() const override;
  void disconnect() override;
  void shutdown() override;

  void stall();
  // While held, send() waits (holding up its caller) until letGo(); lets a
  // test keep the dispatcher busy with one part.
  void holdSends();
  void letGo();
  // Sends waiting in holdSends() right now.
  int sendsHeld() const;
  // Writes every queued part and goes on writing at once.
  void release();

  // Bytes written so far, in order.
  std::string written() const;
  // Whole parts written so far.
  std::vector<Part> parts() const;
  std::size_t partCount() const;
  // Largest number of parts ever queued at once.
  std::size_t mostQueued() const;
  int disconnects() const;
  int shutdowns() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_letGo;
  bool m_holding = false;
  int m_held = 0;
  bool m_stalled;
  bool m_closed = false;
  std::deque<Part> m_queued;
  std::vector<Part> m_written;
  std::size_t m_mostQueued = 0;
  int m_disconnects = 0;
  int m_shutdowns = 0;
};

}  // namespace testsupport
