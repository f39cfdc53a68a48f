#pragma once
// ZmtpPeer: one TCP connection of ours to one port of a camera tracking
// accessory, speaking the ZeroMQ wire framing (vision/zmtp.hpp) as a
// subscriber (to the accessory's status and video publishers) or as a
// publisher (to its quality subscriber).
//
// It connects at construction, and again after a pause whenever the
// connection fails or ends. Every message on these ports is one part. It
// drops the connection at anything the port cannot carry, counted as a
// refusal: a message of more than one part or of more than `maxMessage`
// bytes, a command of more than kMaxCommand bytes, a broken greeting (not
// this framing, an earlier version, another security mechanism), a message
// before the peer's READY, a peer of another socket type, more distinct
// subscriptions than kMaxSubscriptions, an ERROR command, a close before the
// handshake is through. Nothing beyond the limits is ever held: it holds at
// most its read buffer (kReadBuffer), the message in progress and the
// messages waiting (`queue` of them, each within the limits, and with
// `queueBytes` at most that many bytes), and as a publisher its
// subscriptions and at most kMaxOutput bytes of unsent output.
//
// Time is bounded too: a connection that has not connected, greeted and
// sent its READY within `handshakeLimit`, or that has been inside one frame
// for longer than `messageLimit` (half a message, then nothing), is refused
// as well. Each refusal is logged with its reason, by one call site, so the
// log folds a refusing accessory's lines (core/log_folding.hpp).
//
// Pauses: after a connection that worked (it carried a message, or as a
// publisher a subscription) ends without a refusal, the next one is made
// after `reconnectPause`. After any other end (a refusal, a failed connect,
// a close before anything came) the pause doubles, up to
// `maxReconnectPause`: a port that refuses is tried less and less often.
// A refusal of a connection that had worked for longer than the longest
// pause starts again from the first.
//
// Waits: fd() is one descriptor, an epoll set of the connection and a timer
// (the next connection, the handshake and message limits), that is readable
// while the peer has work to do. Its owner waits on it beside its own (its
// stop signal, ...) and then calls service(), which never blocks. Messages
// wait in a queue until take(), stamped with the time they were read.
// Without `keepNewest` a subscriber reads no further while the queue is
// full: what the accessory sends then waits in the socket buffers and in the
// accessory's own send queue (a publisher drops messages only past its
// high-water mark, a thousand by default), so that mode is for messages that
// may wait. With `keepNewest` it reads on, and a newer message takes the
// place of the oldest (counted in overflows()): the status, where only the
// latest matters, and live video, whose owner sees how far behind it is.
//
// A publisher keeps the latest message given to publishLatest() and sends it
// on every connection, once the accessory has subscribed to it.
//
// Thread: one; the peer is not shared.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision/zmtp.hpp"

class ZmtpPeer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Role { subscriber, publisher };
  struct Timing {
    std::chrono::milliseconds reconnectPause{100};
    std::chrono::milliseconds maxReconnectPause{5000};
    std::chrono::milliseconds handshakeLimit{2000};
    std::chrono::milliseconds messageLimit{2000};
  };
  struct Settings {
    Role role = Role::subscriber;
    std::size_t maxMessage = 255;
    std::size_t queue = 1;       // messages waiting at most
    std::size_t queueBytes = 0;  // their bytes at most (0: no bound but the count)
    bool keepNewest = false;
    Timing timing;
    std::string name = "accessory";  // the port's name in the log
  };

  static constexpr std::size_t kReadBuffer = 64 * 1024;
  static constexpr std::size_t kMaxOutput = 64 * 1024;
  static constexpr std::size_t kMaxSubscriptions = 32;
  // READY with the properties a peer may add; PING and the like are smaller.
  static constexpr std::size_t kMaxCommand = 4096;

  // Starts connecting to host (a numeric IPv4 or IPv6 address) and port.
  // Throws std::invalid_argument for another host text, std::system_error
  // when no descriptor can be made.
  ZmtpPeer(const std::string& host, int port, const Settings& settings);
  ~ZmtpPeer();
  ZmtpPeer(const ZmtpPeer&) = delete;
  ZmtpPeer& operator=(const ZmtpPeer&) = delete;

  int fd() const { return m_epoll; }
  // Does what is ready: connects again when due, finishes a connection,
  // writes what waits, reads what has come (a bounded amount per call).
  void service();

  // The accessory has greeted and named a fitting socket type on the
  // connection now open.
  bool answered() const { return m_stage == Stage::ready; }
  bool hasMessage() const { return !m_queue.empty(); }
  std::size_t waiting() const { return m_queue.size(); }
  // The oldest message waiting.
  std::optional<std::string> take();
  // When the oldest message waiting was read.
  std::optional<Clock::time_point> oldestArrival() const;
  // Drops every message waiting; returns how many.
  std::size_t dropWaiting();
  // Ends the connection as if it had ended by itself, and makes it again
  // after the pause.
  void restart();
  // Publisher: sends a message of one part when the accessory subscribed to
  // a prefix of it, as a publisher does; false when it is not connected, not
  // subscribed, or output is waiting beyond the bound (the message is
  // dropped then).
  bool publish(const std::string& message);
  // Publisher: publishes `message` now if it can, keeps it, and sends it on
  // each later connection once the accessory has subscribed to it (a newer
  // one takes its place). True when it was sent now.
  bool publishLatest(const std::string& message);

  // Connections answered; connections refused (what came on them, or did not
  // come in time); of those, the ones refused for a message or command beyond
  // the port's limits once the handshake was through.
  uint64_t answers() const { return m_answers; }
  uint64_t refusals() const { return m_refusals; }
  uint64_t refusedMessages() const { return m_refusedMessages; }
  // Messages dropped for a newer one (keepNewest).
  uint64_t overflows() const { return m_overflows; }
  // The pause before the next connection after one that did not work.
  std::chrono::milliseconds currentPause() const { return m_pause; }
  // Bytes held now, and the most held at once since construction.
  std::size_t held() const;
  std::size_t mostHeld() const { return m_mostHeld; }

 private:
  enum class Stage { waiting, connecting, greeting, ready };
  struct Waiting {
    std::string message;
    Clock::time_point arrived;
  };

  // One part a message, as every message on these ports has.
  zmtp::Limits readerLimits() const { return {1, m_settings.maxMessage, kMaxCommand}; }
  void connect();
  void onConnected();
  // Ends the connection; `refusal` says why it was refused (null: it ended
  // or failed by itself). Sets the timer for the next one.
  void drop(const char* refusal);
  void ended();
  void onTimer();
  void armTimer(Clock::time_point due);
  void readInput();
  bool processInput();  // false when the connection was dropped
  void noteFrameProgress();
  bool onCommand();
  bool onMessage();
  bool onSubscription(const zmtp::Subscription& subscription);
  void noteWorked();
  bool sendLatest();
  void flush();
  void updateInterest();
  bool wantsInput() const;
  void noteHeld();

  const Settings m_settings;
  const std::string m_host;
  const int m_port;
  std::vector<uint8_t> m_address;  // sockaddr_in or sockaddr_in6
  int m_epoll = -1;
  int m_timer = -1;
  int m_socket = -1;
  uint32_t m_interest = 0;  // events registered for m_socket; 0: not in the set
  Stage m_stage = Stage::waiting;
  Clock::time_point m_handshakeDue{};
  std::optional<Clock::time_point> m_frameSince;  // inside a frame since then
  bool m_worked = false;  // this connection carried a message or subscription
  Clock::time_point m_workedSince{};
  std::chrono::milliseconds m_pause;
  zmtp::FrameReader m_reader;
  std::vector<uint8_t> m_in;
  std::size_t m_inAt = 0, m_inEnd = 0;
  std::deque<Waiting> m_queue;
  std::size_t m_queueBytes = 0;
  std::string m_out;
  std::size_t m_outAt = 0;
  std::map<std::string, int> m_subscriptions;  // prefix -> count
  std::size_t m_subscriptionBytes = 0;
  std::optional<std::string> m_latest;  // publishLatest
  bool m_latestSent = false;            // on this connection
  uint64_t m_answers = 0;
  uint64_t m_refusals = 0;
  uint64_t m_refusedMessages = 0;
  uint64_t m_overflows = 0;
  std::size_t m_mostHeld = 0;
};
