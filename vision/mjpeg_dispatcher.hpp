#pragma once
// MjpegDispatcher: delivers one accessory's JPEG pictures to its viewers as
// the parts of a "multipart/x-mixed-replace" stream (boundary "mjpegstream").
//
// In: pictures from the handler's frame loop (addFrame), or parts it has
// built once and shows again and again (addPart: the placeholders); viewers
// from the accessory listener (addWatcher/removeWatcher). Out: one part per
// picture on every viewer's connection, oldest picture first.
//
// Thread: one dispatch thread of its own, started by the constructor and
// joined by the destructor; it waits on a condition variable until a
// picture or the stop comes. Each part is built once, into one immutable
// buffer that every viewer shares.
//
// Bounds: at most `maxFrames` pictures wait (the oldest is dropped for a
// new one). A viewer with `maxQueuedParts` parts still unwritten skips whole
// pictures until it catches up; a part is never cut.
//
// Locks: m_queueMutex guards the pictures, m_watcherMutex the viewers; the
// dispatch loop takes the queue lock, then the watcher lock; everything else
// takes one. No path holds the watcher lock while taking the queue lock.
// Lock order across the subsystem: the controller's mutex, the handler's
// watcher mutex, then m_watcherMutex. Under a lock only the viewers'
// queueing operations run, which return at once.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vision/mjpeg_viewer.hpp"

struct MjpegDispatcherOptions {
  std::size_t maxFrames = 4;
  std::size_t maxQueuedParts = 2;
};

class MjpegDispatcher {
 public:
  explicit MjpegDispatcher(MjpegDispatcherOptions options = {});
  // Stops and joins the dispatch thread, then shuts every viewer's
  // connection down (queued parts are written first).
  ~MjpegDispatcher();
  MjpegDispatcher(const MjpegDispatcher&) = delete;
  MjpegDispatcher& operator=(const MjpegDispatcher&) = delete;

  // Takes the picture over and queues it.
  void addFrame(std::string picture);
  // Queues a part that is already built (see buildPart); it is sent as it
  // is, shared with whoever else holds it.
  void addPart(MjpegViewer::Part part);
  void addWatcher(std::shared_ptr<MjpegViewer> viewer);
  // Disconnects and removes the viewer; a viewer not in the list changes
  // nothing.
  void removeWatcher(const MjpegViewer* viewer);
  bool hasWatcher() const;
  // Ends the dispatch loop; pictures still waiting are not sent.
  void stop();
  // Shuts every viewer's connection down, keeping them in the list.
  void removeAllWatchers();

  // Pictures dropped because the queue was full, and whole pictures skipped
  // for viewers that had not caught up (one per viewer and picture).
  uint64_t droppedFrames() const { return m_droppedFrames.load(); }
  uint64_t skippedParts() const { return m_skippedParts.load(); }

  // The bytes of one part: boundary line, Content-Length, Content-Type, an
  // empty line and the picture.
  static std::string buildPart(const std::string& picture);

 private:
  // A picture waiting: its part, or the picture to build it from.
  struct Waiting {
    std::string picture;
    MjpegViewer::Part part;
  };

  void dispatchFrame();
  void enqueue(Waiting waiting);

  const MjpegDispatcherOptions m_options;
  mutable std::mutex m_watcherMutex;
  std::mutex m_queueMutex;
  std::condition_variable m_frameReady;
  std::atomic<bool> m_stop{false};
  std::deque<Waiting> m_frames;
  std::vector<std::shared_ptr<MjpegViewer>> m_watchers;
  std::atomic<uint64_t> m_droppedFrames{0};
  std::atomic<uint64_t> m_skippedParts{0};
  std::thread m_thread;  // last: starts once everything above exists
};
