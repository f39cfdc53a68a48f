#pragma once
// An emulated camera tracking accessory on loopback: it publishes 25-byte
// status messages on a PUB socket, H.264 frame messages on an XPUB socket
// (counting its subscriptions and the connections of both), records the
// quality messages that reach its SUB socket, and sends announcement
// datagrams. A forged accessory's messages can be sent too: any bytes, any
// number of parts, and messages of any size (kept as untouched zero pages,
// so they cost the test no memory). Every address is a loopback
// address and every port settable (0 picks a free one), so tests run side by
// side.
//
// Threads: one socket thread owns the three message sockets; the status and
// video streams run on threads of their own that hand their messages to it.
// Every public operation is thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "tests/support/h264_test_encoder.hpp"

namespace testsupport {

struct CameraStatus {
  uint16_t systemVersion = 0x0102;
  uint16_t mcuVersion = 0x0304;
  uint16_t upTime = 0;
  uint8_t statusByte6 = 0;
  uint8_t statusByte7 = 0;
  uint8_t hdmiState = 2;  // 0 noSignal, 1 720p, 2 1080p, 3 unsupported
  uint16_t groupID = 0;
  uint32_t bitRate = 10000000;
  std::array<uint8_t, 6> identity{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
};

// The 25-byte status message of a status.
Bytes statusMessage(const CameraStatus& status);

struct CameraEmulatorOptions {
  std::string address = "127.0.0.1";
  int statusPort = 0;   // the accessory's is 9101
  int videoPort = 0;    // 8007
  int qualityPort = 0;  // 8041
};

struct VideoOptions {
  EncoderOptions encoder;
  int skipFirst = 0;      // frames encoded but not sent: > 0 starts mid-GOP
  int frames = -1;        // frames to send; -1 without end
  int malformedEvery = 0; // every Nth message sent is cut short (0: none)
};

class CameraEmulator {
 public:
  explicit CameraEmulator(CameraEmulatorOptions options = {});
  ~CameraEmulator();
  CameraEmulator(const CameraEmulator&) = delete;
  CameraEmulator& operator=(const CameraEmulator&) = delete;

  int statusPort() const { return m_statusPort; }
  int videoPort() const { return m_videoPort; }
  int qualityPort() const { return m_qualityPort; }
  std::string endpoint(int port) const;

  // One status message, or any bytes in its place (wrong lengths).
  void publishStatus(const CameraStatus& status);
  void publishStatusBytes(Bytes message);
  // One message of several parts on the status socket.
  void publishStatusParts(const std::vector<Bytes>& parts);
  // A message of `size` zero bytes on the status or the video socket.
  void publishOversizedStatus(std::size_t size);
  void publishOversizedFrame(std::size_t size);
  // Publishes `status` every `period`, its up-time counting in seconds,
  // until stopStatus() (a pause) or destruction. Changes take effect from
  // the next message.
  void startStatus(const CameraStatus& status, std::chrono::milliseconds period);
  void setStatus(const CameraStatus& status);
  // Publishes the same bytes every `period` in place of a status (a
  // babbling accessory), until stopStatus() or destruction.
  void startStatusBytes(Bytes message, std::chrono::milliseconds period);
  void stopStatus();
  uint64_t statusSent() const { return m_statusSent.load(); }

  // One frame message as given (encoded, hand-made or malformed).
  void publishFrame(Bytes message);
  // One message of several parts on the video socket.
  void publishFrameParts(const std::vector<Bytes>& parts);
  // Encodes the moving test pattern and publishes it at the encoder's frame
  // rate on a thread of its own, until stopVideo() or `frames` are sent.
  void startVideo(const VideoOptions& options);
  void stopVideo();
  uint64_t framesSent() const { return m_framesSent.load(); }

  // Subscriptions the video socket holds now, and has seen in all.
  int videoSubscribers() const { return m_videoSubscribers.load(); }
  uint64_t videoSubscriptionsSeen() const { return m_subscriptionsSeen.load(); }
  // Connections the status and the video socket have accepted in all.
  uint64_t statusConnections() const { return m_statusConnections.load(); }
  uint64_t videoConnections() const { return m_videoConnections.load(); }

  // Closes the quality socket and binds a new one on the same port, as an
  // accessory that restarts its quality subscriber: connections to it end
  // and are made again. Returns once the new socket is bound.
  void restartQuality();

  // Quality messages received, in order.
  std::vector<Bytes> qualityMessages() const;
  // Waits until at least `count` quality messages have come.
  bool waitForQualityMessages(std::size_t count, std::chrono::milliseconds timeout);

  // Sends one announcement datagram (six header bytes, then the four bytes
  // of `announced`, an IPv4 address) to a loopback `host`:`port`.
  void announce(const std::string& host, int port, const std::string& announced);
  // Any bytes as an announcement.
  void announceBytes(const std::string& host, int port, const Bytes& datagram);

 private:
  void socketLoop();
  void rebindQuality();
  void send(char kind, Bytes message);
  void send(char kind, std::vector<zmq::message_t> parts);
  static zmq::message_t zeroes(std::size_t size);
  void stopStream(std::thread& thread, std::atomic<bool>& flag);
  void startStatusThread(std::chrono::milliseconds period);

  const CameraEmulatorOptions m_options;
  zmq::context_t m_context{1};
  const std::string m_controlEndpoint;
  zmq::socket_t m_status;
  zmq::socket_t m_video;
  zmq::socket_t m_quality;
  zmq::socket_t m_controlPull;
  zmq::socket_t m_statusEvents;
  zmq::socket_t m_videoEvents;
  std::mutex m_controlMutex;
  zmq::socket_t m_controlPush;
  int m_statusPort = 0, m_videoPort = 0, m_qualityPort = 0;

  std::atomic<int> m_videoSubscribers{0};
  std::atomic<uint64_t> m_subscriptionsSeen{0};
  std::atomic<uint64_t> m_statusSent{0};
  std::atomic<uint64_t> m_framesSent{0};
  std::atomic<uint64_t> m_statusConnections{0};
  std::atomic<uint64_t> m_videoConnections{0};

  mutable std::mutex m_mutex;  // guards the members below
  std::condition_variable m_changed;
  std::vector<Bytes> m_qualityMessages;
  uint64_t m_qualityRestarts = 0;
  CameraStatus m_currentStatus;
  std::optional<Bytes> m_statusBytes;  // sent in place of the status

  std::atomic<bool> m_statusRunning{false};
  std::atomic<bool> m_videoRunning{false};
  std::thread m_statusThread;
  std::thread m_videoThread;
  std::thread m_socketThread;
};

}  // namespace testsupport
