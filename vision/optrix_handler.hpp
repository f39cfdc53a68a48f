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
// port can (a status record is 25 bytes, a frame message a few MB) is
// dropped before the excess is held, and made again after a pause. Such a
// frame message counts as malformed.
//
// The frame loop owns the video subscription and the key-frame flag: the
// watcher calls only change the viewer set and wake it; it subscribes while
// there is a viewer, unsubscribes when the last one leaves and then waits
// for a key frame again. It takes a frame only when it is ready for one, so
// a slow decoder slows the accessory's publisher down, which drops frames,
// instead of queueing them. While a placeholder stands in for the video (no
// HDMI signal, an unsupported one) the frames that still come are read and
// dropped; when live video resumes it waits for a key frame. The gaps between
// frames are measured only over live video: a time nobody watched, or one
// of placeholders, is no gap (the history starts afresh after placeholders).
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
  // Pause after a picture, and between placeholders while there is no HDMI
  // signal or an unsupported one.
  std::chrono::milliseconds framePause{3};
  std::chrono::milliseconds placeholderPeriod{5};
  // Frames the video subscription keeps waiting at most.
  int videoHighWaterMark = 2;
  // Largest message taken from the accessory: a status record (25 bytes)
  // and the subscriptions of its quality socket are small; a frame message
  // is a few hundred kilobytes.
  std::int64_t maxStatusMessage = 255;
  std::int64_t maxFrameMessage = 4 * 1024 * 1024;
  // A connection that failed, ended or was dropped for such a message is
  // made again after this pause.
  std::chrono::milliseconds reconnectPause{100};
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
  // Connections to the accessory dropped for what came on them (a message
  // its port cannot carry, a broken handshake), on all three ports.
  uint64_t refusedConnections() const { return m_refusedConnections.load(); }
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
  void handleFrame(const std::string& message, bool& waitKeyFrame,
                   std::optional<FrameGapHistory::Clock::time_point>& lastFrameTime);
  // Reads and drops the frames that come within `period`; returns early
  // when the frame loop is woken.
  void dropFramesFor(std::chrono::milliseconds period);
  // Waits on the stop, `peer` (if any; serviced when it has work) and, in
  // the frame loop, the wake signal, up to `timeout` (negative: no limit;
  // none at all while `peer` has a message waiting). True when the frame
  // loop was woken.
  bool waitFor(ZmtpPeer* peer, std::chrono::milliseconds timeout, bool frameLoop);
  // Adds the refusals of `peer` since `seen` to the count; returns how many.
  uint64_t countRefusals(const ZmtpPeer& peer, uint64_t& seen);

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
  std::atomic<Vision::HDMIState> m_hdmiState;
  bus::Wakeup m_frameWake;  // viewers or HDMI state changed

  // Last: its stop runs before any member above goes.
  bus::Lifecycle m_lifecycle;
};
