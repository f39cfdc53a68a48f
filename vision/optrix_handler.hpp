#pragma once
// OptrixHandler: serves one connected camera tracking accessory.
//
// - follows the accessory's status publisher, keeps its latest status and
//   answers status requests on "inproc://v1/vision/<id>/status";
// - takes the "quality" command on "inproc://v1/vision/<id>" and publishes
//   the chosen bit rate to the accessory's quality subscriber;
// - while viewers watch, subscribes to the accessory's video and turns each
//   frame into a picture for them (frame loop: Decoder -> MjpegDispatcher,
//   placeholders when there is no usable video);
// - notices when the accessory falls silent, withdraws its endpoints, stops
//   and joins its threads and tells its owner.
//
// Threads (all joinable, started by its lifecycle): command loop, frame
// loop, status reader, status service, the intakes of its two endpoints
// (bus/intake.hpp), and the supervisor, which waits for the stop (raised by
// stop() or by the status reader on a loss) and runs the lifecycle's stop:
// it withdraws, joins the others and closes. Every loop blocks
// on its sockets and on the stop signal (an eventfd); only the status reader
// wakes on a period, the status time-out that detects a silent accessory,
// besides the pause before a lost connection to the accessory is made again.
//
// The identity (the status record's linkID) is fixed at construction: a
// status message that is not one 25-byte record carrying this identity is
// dropped, and it neither changes the status nor keeps the accessory alive:
// only records of this accessory end a status wait. The status record is
// guarded by its own mutex.
//
// The accessory's ports are read and written by ZmtpPeer (one connection
// each, not the message library's sockets): every message is one part, and
// a connection that carries a message of more parts or more bytes than its
// port can (a status record is 25 bytes, a frame message a few MB), or that
// does not finish its handshake or a frame in time, is dropped before the
// excess is held and made again after a pause that doubles while the port
// keeps refusing. Such a frame message counts as malformed.
//
// The last quality chosen is kept and sent on every new quality connection
// once the accessory has subscribed: the "ok" of a quality command means the
// accessory gets that level as soon as it can be reached.
//
// The frame loop owns the video subscription and the key-frame flag: the
// watcher calls only change the viewer set and wake it; it subscribes while
// there is a viewer, unsubscribes when the last one leaves and then waits
// for a key frame again. Video is live, never a backlog: the connection is
// read as frames come (each stamped when read) and at most `videoQueue`
// frames wait. When the loop falls behind (a frame waited longer than
// `maxVideoLag`, or the oldest had to go for a newer one) it drops what
// waits and goes on at the next key frame; the viewers keep the last picture
// meanwhile. Once no frame has come for `videoStallLimit` the viewers get
// the poor-network picture, and a connection that had carried frames is
// made again, so that what it would still bring (the accessory queues up to
// a thousand frames for a stalled connection) is never shown. While a
// placeholder stands in for the video (no HDMI signal, an unsupported one,
// no frames) the frames that still come are read and dropped; when live
// video resumes after HDMI placeholders it waits for a key frame.
// Placeholders come at most once a `placeholderPeriod`, however frames
// arrive. The gaps between frames are measured only over live video: a
// time nobody watched, or one of placeholders, is no gap (the history
// starts afresh after placeholders).
//
// Locks: the owner's mutex, then m_watcherMutex, then the dispatcher's.
// The callbacks run on the supervisor without any handler lock held.
// Destruction: stops the handler and joins the supervisor; it must not run
// on the supervisor thread (the owner destroys the handler elsewhere once the
// stopped callback has returned).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "vision/decoder.hpp"
#include "bus/bus.hpp"
#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "vision/frame_gap_history.hpp"
#include "vision/mjpeg_dispatcher.hpp"
#include "vision/placeholders.hpp"
#include "vision/vision_status.hpp"
#include "vision/zmtp_peer.hpp"

// The accessory's TCP ports; tests point them at an emulator.
struct OptrixPorts {
  int status = 9101;
  int video = 8007;
  int quality = 8041;
};

struct OptrixHandlerOptions {
  OptrixPorts ports;
  // One status wait; more than `lostAfter` of them in a row without a
  // status make the accessory lost (about four seconds).
  std::chrono::milliseconds statusTimeout{250};
  int lostAfter = 15;
  // Pause after a picture.
  std::chrono::milliseconds framePause{3};
  // Placeholders come at most once in this period, however frames arrive:
  // no faster than live video (30 a second).
  std::chrono::milliseconds placeholderPeriod{34};
  // Live video: once no frame has come for `videoStallLimit` the viewers get
  // the poor-network picture (and a connection that had carried frames is
  // made again); a frame read longer than `maxVideoLag` before the loop gets
  // to it means the loop has fallen behind, and it skips to the next key
  // frame.
  std::chrono::milliseconds videoStallLimit{1000};
  std::chrono::milliseconds maxVideoLag{500};
  // Frames read ahead at most, by count and by bytes; for a newer one the
  // oldest goes, and the video skips to the next key frame.
  int videoQueue = 32;
  std::int64_t videoQueueBytes = 16 * 1024 * 1024;
  // Largest message taken from the accessory: a status record (25 bytes)
  // and the subscriptions of its quality socket are small; a frame message
  // is a few hundred kilobytes.
  std::int64_t maxStatusMessage = 255;
  std::int64_t maxFrameMessage = 4 * 1024 * 1024;
  // The accessory's connections: the pauses before one is made again
  // (doubling while a port refuses) and the time limits of a handshake and
  // of one frame.
  ZmtpPeer::Timing connection;
  MjpegDispatcherOptions dispatcher;
  FrameGapHistory::Now now = &FrameGapHistory::Clock::now;
};

class OptrixHandler {
 public:
  using DisconnectCallback = std::function<void(const std::string& id)>;
  using StoppedCallback = std::function<void(const Vision::status& status)>;

  // Creates, binds, connects and announces the sockets, then starts the
  // threads. Throws zmq::error_t (a name still bound, a bad address) or
  // std::runtime_error (no decoder); nothing is left running then.
  OptrixHandler(const Vision::status& status, DisconnectCallback onDisconnect, StoppedCallback onStopped,
                const std::string& ip, OptrixHandlerOptions options = {});
  ~OptrixHandler();

  OptrixHandler(const OptrixHandler&) = delete;
  OptrixHandler& operator=(const OptrixHandler&) = delete;

  const std::string& id() const { return m_id; }
  const std::string& ip() const { return m_ip; }
  // The latest status of the accessory (the constructor's until one comes).
  Vision::status status() const;

  // Attach and detach a viewer. Attaching twice or detaching a viewer that
  // is not attached changes nothing. Detaching disconnects the viewer.
  void addWatcher(const std::shared_ptr<MjpegViewer>& viewer);
  void removeWatcher(const MjpegViewer* viewer);
  void removeAllWatchers();
  std::size_t watcherCount() const;

  // The frame loop holds the video subscription now.
  bool streaming() const { return m_streaming.load(); }
  // The accessory has been judged lost.
  bool lost() const { return m_lost.load(); }
  // Stops the handler as if it were lost, without the lost callback: raises
  // the stop; the supervisor does the rest.
  void stop();

  static std::string commandEndpoint(const std::string& id) { return "inproc://v1/vision/" + id; }
  static std::string statusEndpoint(const std::string& id) { return commandEndpoint(id) + "/status"; }
  // The quality message for a level.
  static std::string qualityMessage(Vision::Quality quality);

  MjpegDispatcher& dispatcher() { return m_dispatcher; }
  // Frame messages dropped as malformed: messages of more than one part or
  // more bytes than a frame can have, and messages that do not hold their
  // blobs.
  uint64_t malformedFrames() const { return m_malformedFrames.load(); }
  // Connections to the accessory refused for what came on them (a message
  // its port cannot carry, a broken handshake) or did not come in time (a
  // handshake or a frame not finished), on all three ports.
  uint64_t refusedConnections() const { return m_refusedConnections.load(); }
  // Frames read and dropped unseen because the frame loop had fallen behind
  // the accessory.
  uint64_t skippedFrames() const { return m_skippedFrames.load(); }
  // The settings of the connection to each port.
  static ZmtpPeer::Settings statusPeerSettings(const OptrixHandlerOptions& options);
  static ZmtpPeer::Settings videoPeerSettings(const OptrixHandlerOptions& options);
  static ZmtpPeer::Settings qualityPeerSettings(const OptrixHandlerOptions& options);

 private:
  void initCommSockets();
  void listenMessage();
  void listenFrame();
  void getStatusFromVision();
  void getStatus();
  void checkVisionStatus();
  std::string handleCommand(const std::string& request);
  struct FrameLoop;
  // One pass of the frame loop while live video is wanted.
  void liveVideoPass(FrameLoop& loop);
  void handleFrame(const std::string& message, FrameLoop& loop);
  // Queues a placeholder unless one was queued less than a period ago.
  void queuePlaceholder(Vision::Placeholder which, FrameLoop& loop);
  // Reads and drops the frames that come until `end`; returns early when
  // the frame loop is woken.
  void dropFramesUntil(std::chrono::steady_clock::time_point end);
  // Waits on the stop, `peer` (if any; serviced when it has work) and, in
  // the frame loop, the wake signal, up to `timeout` (negative: no limit;
  // none at all while `peer` has a message waiting). True when the frame
  // loop was woken.
  bool waitFor(ZmtpPeer* peer, std::chrono::milliseconds timeout, bool frameLoop);
  struct SeenRefusals {
    uint64_t connections = 0;
    uint64_t messages = 0;
  };
  // Adds the refusals of `peer` since `seen` to the count; returns how many
  // of them were refusals of a message beyond the port's limits.
  uint64_t countRefusals(const ZmtpPeer& peer, SeenRefusals& seen);

  const OptrixHandlerOptions m_options;
  const std::string m_id;
  const std::string m_ip;
  std::shared_ptr<zmq::context_t> m_context;
  MjpegDispatcher m_dispatcher;
  Decoder m_decoder;
  FrameGapHistory m_frameGaps;
  DisconnectCallback m_onDisconnect;
  StoppedCallback m_onStopped;

  std::unique_ptr<ZmtpPeer> m_videoPeer;  // frame loop only; while streaming
  std::unique_ptr<bus::Intake> m_statusRequests;
  std::unique_ptr<bus::Intake> m_commandRequests;
  std::unique_ptr<ZmtpPeer> m_statusPeer;   // status reader only
  std::unique_ptr<ZmtpPeer> m_qualityPeer;  // command loop only

  mutable std::mutex m_statusMutex;
  Vision::status m_status;

  mutable std::mutex m_watcherMutex;
  std::set<const MjpegViewer*> m_watchers;
  std::atomic<std::size_t> m_watcherCount{0};

  std::atomic<bool> m_lost{false};
  std::atomic<bool> m_silent{false};  // destroying: no callbacks
  std::atomic<bool> m_streaming{false};
  std::atomic<uint64_t> m_malformedFrames{0};
  std::atomic<uint64_t> m_refusedConnections{0};
  std::atomic<uint64_t> m_skippedFrames{0};
  std::atomic<Vision::HDMIState> m_hdmiState;
  bus::Wakeup m_frameWake;  // viewers or HDMI state changed

  // Last: its stop runs before any member above goes.
  bus::Lifecycle m_lifecycle;
};
