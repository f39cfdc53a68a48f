/*
 * Producers queue pictures or ready-made parts under m_queueMutex and wake the one dispatch
 * thread, which takes the oldest entry with a copy of the viewer list, builds the part once when
 * needed and hands the same buffer to each viewer outside any lock. Viewers are added and removed
 * under m_watcherMutex. The stop flag is set under the queue lock and ends the loop before any
 * waiting entry is sent.
 */
#include "vision/mjpeg_dispatcher.hpp"
#include "bus/lifecycle.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

MjpegDispatcher::MjpegDispatcher(MjpegDispatcherOptions options)
    : m_options(options), m_thread(bus::namedThread("mjpeg-dispatch", [this] { dispatchFrame(); })) {}

// Stopping first wakes the waiting thread; viewers are shut down only after the join, so no part
// is queued after their shutdown.
MjpegDispatcher::~MjpegDispatcher() {
  stop();
  if (m_thread.joinable()) m_thread.join();
  removeAllWatchers();
}

void MjpegDispatcher::addFrame(std::string picture) { enqueue({std::move(picture), nullptr}); }

void MjpegDispatcher::addPart(MjpegViewer::Part part) {
  if (part) enqueue({std::string(), std::move(part)});
}

void MjpegDispatcher::enqueue(Waiting waiting) {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // maxFrames 0 means no bound. With 4 waiting, a fifth drops the oldest and counts it.
    while (m_options.maxFrames > 0 && m_frames.size() >= m_options.maxFrames) {
      m_frames.pop_front();
      ++m_droppedFrames;
    }
    m_frames.push_back(std::move(waiting));
  }
  m_frameReady.notify_one();
}

void MjpegDispatcher::addWatcher(std::shared_ptr<MjpegViewer> viewer) {
  if (!viewer) return;
  std::lock_guard<std::mutex> lock(m_watcherMutex);
  m_watchers.push_back(std::move(viewer));
}

void MjpegDispatcher::removeWatcher(const MjpegViewer* viewer) {
  std::lock_guard<std::mutex> lock(m_watcherMutex);
  const auto it = std::find_if(m_watchers.begin(), m_watchers.end(),
                               [viewer](const std::shared_ptr<MjpegViewer>& w) { return w.get() == viewer; });
  if (it == m_watchers.end()) return;
  (*it)->disconnect();
  m_watchers.erase(it);
}

bool MjpegDispatcher::hasWatcher() const {
  std::lock_guard<std::mutex> lock(m_watcherMutex);
  return !m_watchers.empty();
}

void MjpegDispatcher::stop() {
  {
    // Under the queue lock, so the loop cannot miss the wake-up between
    // testing the flag and starting to wait.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stop = true;
  }
  m_frameReady.notify_all();
}

void MjpegDispatcher::removeAllWatchers() {
  std::lock_guard<std::mutex> lock(m_watcherMutex);
  for (const auto& w : m_watchers) w->shutdown();
}

std::string MjpegDispatcher::buildPart(const std::string& picture) {
  std::string part = "--mjpegstream\r\nContent-Length: " + std::to_string(picture.size()) +
                     "\r\nContent-Type: image/jpeg\r\n\r\n";
  part.reserve(part.size() + picture.size());
  part += picture;
  return part;
}

void MjpegDispatcher::dispatchFrame() {
  std::vector<std::shared_ptr<MjpegViewer>> viewers;
  while (true) {
    Waiting next;
    {
      std::unique_lock<std::mutex> queueLock(m_queueMutex);
      // The predicate covers spurious wake-ups and a notify sent before the wait began.
      m_frameReady.wait(queueLock, [this] { return m_stop || !m_frames.empty(); });
      if (m_stop) return;
      // The picture and the viewers are taken at one moment: a viewer added
      // later starts with the next picture.
      std::lock_guard<std::mutex> watcherLock(m_watcherMutex);
      next = std::move(m_frames.front());
      m_frames.pop_front();
      // The copy lets the sends run without either lock; a viewer removed meanwhile may still be
      // handed this part.
      viewers = m_watchers;
    }
    try {
      const MjpegViewer::Part part =
          next.part ? std::move(next.part) : std::make_shared<const std::string>(buildPart(next.picture));
      for (const auto& viewer : viewers) {
        if (viewer->closed()) continue;
        // A viewer whose queue is full loses this whole picture, counted once for it.
        if (viewer->queuedWrites() >= m_options.maxQueuedParts) {
          ++m_skippedParts;
          continue;
        }
        viewer->send(part);
      }
    } catch (const std::exception& e) {
      // An exception, such as from building the part, is logged and the loop goes on with the next
      // picture.
      spdlog::info("{0}", e.what());
    }
    viewers.clear();
  }
}
