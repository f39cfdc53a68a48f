/*
 * Records what an MJPEG stream sends to a viewer, under conditions the test sets. send() first
 * waits while sends are held, then drops the part if the viewer is closed, queues it while
 * stalled, or else appends it to the written parts. release() and shutdown() move queued parts to
 * the written ones in order, while disconnect() discards them. All state sits under one mutex, and
 * letGo() wakes held senders through a condition variable.
 */
#include "tests/support/fake_viewer.hpp"

#include <algorithm>

namespace testsupport {

void FakeViewer::send(Part part) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // m_held counts the senders blocked here, so sendsHeld() lets a test wait until the dispatcher
  // is stuck inside send().
  if (m_holding) {
    ++m_held;
    m_letGo.wait(lock, [this] { return !m_holding; });
    --m_held;
  }
  // This is checked after the hold, so a close during the hold drops the waiting part.
  if (m_closed) return;
  if (m_stalled) {
    m_queued.push_back(std::move(part));
    // Keeps the peak: three parts queued before a release still report 3 after the queue empties.
    m_mostQueued = std::max(m_mostQueued, m_queued.size());
  } else {
    m_written.push_back(std::move(part));
  }
}

std::size_t FakeViewer::queuedWrites() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queued.size();
}

bool FakeViewer::closed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

void FakeViewer::disconnect() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_disconnects;
  m_closed = true;
  m_queued.clear();
}

void FakeViewer::shutdown() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_shutdowns;
  for (auto& p : m_queued) m_written.push_back(std::move(p));
  m_queued.clear();
  m_closed = true;
}

void FakeViewer::stall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = true;
}

void FakeViewer::holdSends() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holding = true;
}

void FakeViewer::letGo() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = false;
  }
  m_letGo.notify_all();
}

int FakeViewer::sendsHeld() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_held;
}

void FakeViewer::release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = false;
  for (auto& p : m_queued) m_written.push_back(std::move(p));
  m_queued.clear();
}

std::string FakeViewer::written() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string out;
  for (const auto& p : m_written) out += *p;
  return out;
}

std::vector<MjpegViewer::Part> FakeViewer::parts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written;
}

std::size_t FakeViewer::partCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written.size();
}

std::size_t FakeViewer::mostQueued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mostQueued;
}

int FakeViewer::disconnects() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_disconnects;
}

int FakeViewer::shutdowns() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_shutdowns;
}

}  // namespace testsupport
