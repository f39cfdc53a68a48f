#pragma once
// ZmtpPeer: one TCP connection of ours to one port of a camera tracking
// accessory, speaking the ZeroMQ wire framing (vision/zmtp.hpp) as a
// subscriber (to the accessory's status and video publishers) or as a
// publisher (to its quality subscriber).
//
// It connects at construction, and again after `reconnectPause` whenever the
// connection fails or ends. Every message on these ports is one part. It
// drops the connection at anything the port cannot carry, counted as a
// refusal: a message of more than one part or of more than `maxMessage`
// bytes, a command of more than kMaxCommand bytes, a broken greeting, a
// message before the peer's READY, a peer of another socket type, more
// distinct subscriptions than kMaxSubscriptions. Nothing
// beyond the limits is ever held: it holds at most its read buffer
// (kReadBuffer), the message in progress and the messages waiting (`queue`
// of them, each within the limits), and as a publisher its subscriptions
// and at most kMaxOutput bytes of unsent output.
//
// Waits: fd() is one descriptor, an epoll set of the connection and the
// reconnect timer, that is readable while the peer has work to do. Its
// owner waits on it beside its own (its stop signal, ...) and then calls
// service(), which never blocks. Messages wait in a queue until take(): as a
// subscriber it reads no further while the queue is full, so a slow owner
// slows the accessory down as a message library's subscriber would; with
// `keepNewest` it reads on, and a newer message takes the place of the
// oldest (only the latest status matters).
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
  enum class Role { subscriber, publisher };
  struct Settings {
    Role role = Role::subscriber;
    std::size_t maxMessage = 255;
    std::size_t queue = 1;  // messages waiting at most
    bool keepNewest = false;
    std::chrono::milliseconds reconnectPause{100};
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
  // The oldest message waiting.
  std::optional<std::string> take();
  // Publisher: sends a message of one part when the accessory subscribed to
  // a prefix of it, as a publisher does; false when it is not connected, not
  // subscribed, or output is waiting beyond the bound (the message is
  // dropped then).
  bool publish(const std::string& message);

  // Connections answered, and connections dropped for what came on them.
  uint64_t answers() const { return m_answers; }
  uint64_t refusals() const { return m_refusals; }
  // Bytes held now, and the most held at once since construction.
  std::size_t held() const;
  std::size_t mostHeld() const { return m_mostHeld; }

 private:
  enum class Stage { waiting, connecting, greeting, ready };

  // One part a message, as every message on these ports has.
  zmtp::Limits readerLimits() const { return {1, m_settings.maxMessage, kMaxCommand}; }
  void connect();
  void onConnected();
  void drop(bool refused);
  void readInput();
  bool processInput();  // false when the connection was dropped
  bool onCommand();
  bool onMessage();
  bool onSubscription(const zmtp::Subscription& subscription);
  void flush();
  void updateInterest();
  bool wantsInput() const;
  void noteHeld();

  const Settings m_settings;
  std::vector<uint8_t> m_address;  // sockaddr_in or sockaddr_in6
  int m_epoll = -1;
  int m_timer = -1;
  int m_socket = -1;
  uint32_t m_interest = 0;  // events registered for m_socket; 0: not in the set
  Stage m_stage = Stage::waiting;
  zmtp::FrameReader m_reader;
  std::vector<uint8_t> m_in;
  std::size_t m_inAt = 0, m_inEnd = 0;
  std::deque<std::string> m_queue;
  std::size_t m_queueBytes = 0;
  std::string m_out;
  std::size_t m_outAt = 0;
  std::map<std::string, int> m_subscriptions;  // prefix -> count
  std::size_t m_subscriptionBytes = 0;
  uint64_t m_answers = 0;
  uint64_t m_refusals = 0;
  std::size_t m_mostHeld = 0;
};
