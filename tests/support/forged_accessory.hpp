#pragma once
// A forged camera accessory port on loopback: it speaks the ZeroMQ wire
// framing (ZMTP 3.0, NULL security) by hand, as a misbehaving accessory
// would, and sends what its script says as fast as each connection takes it:
// messages of many parts, parts that never end, a part larger than anything
// the port carries, or nothing at all. It greets as a publisher (the status
// and video ports) or as a subscriber (the quality port).
//
// Each connection is sent at most `sendCap` bytes, at a pace or as fast as
// it takes them: a program that holds what
// it is sent takes the whole cap without closing the connection, one that
// bounds what it holds closes the connection long before. The port counts
// the connections it accepted and those the other side closed, and the most
// bytes sent on one connection before its close. What the other side sends
// is read and dropped.
//
// Its bytes are written here from the framing's layout, not with the
// program's own builders. One thread; every public operation is
// thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ForgedAccessory {
 public:
  enum class Script {
    silent,        // greets, then says nothing
    manyParts,     // messages of `parts` parts, each `payload`, one after another
    endlessParts,  // one message of `payload`-sized parts whose last part never comes
    oversized,     // one part announcing `oversize` bytes, sent as zeros
    subscriptions, // subscription messages, each for a prefix of its own
    hangUp,        // closes each connection as soon as it has taken it
  };
  struct Options {
    Script script = Script::silent;
    std::string socketType = "PUB";  // "SUB" for the quality port
    std::vector<uint8_t> payload;    // one part of manyParts and endlessParts
    std::size_t parts = 1000;        // parts of one manyParts message
    uint64_t oversize = 0;
    uint64_t sendCap = 128ull * 1024 * 1024;
    uint64_t bytesPerSecond = 0;  // a connection's pace; 0: as fast as it takes them
    uint8_t version = 3;          // the major version its greeting gives
    std::string mechanism = "NULL";
  };

  explicit ForgedAccessory(Options options);
  ~ForgedAccessory();
  ForgedAccessory(const ForgedAccessory&) = delete;
  ForgedAccessory& operator=(const ForgedAccessory&) = delete;

  int port() const { return m_port; }
  uint64_t connections() const { return m_connections.load(); }
  // Connections the other side closed (or reset).
  uint64_t closedByPeer() const { return m_closed.load(); }
  // Connections that took the whole cap and stayed open.
  uint64_t capped() const { return m_capped.load(); }
  // The most bytes sent on one connection before the other side closed it.
  uint64_t mostSentBeforeClose() const { return m_mostBeforeClose.load(); }
  // Waits until the other side has closed `count` connections, or one took
  // the whole cap (false then), at most `timeout`.
  bool waitForClosed(uint64_t count, std::chrono::milliseconds timeout);

 private:
  struct Connection;
  void run();
  bool pump(Connection& c);  // false when the connection has ended
  uint64_t allowance(const Connection& c) const;

  const Options m_options;
  int m_listener = -1;
  int m_wake = -1;  // an eventfd: ends the thread
  int m_port = 0;
  std::atomic<uint64_t> m_connections{0};
  std::atomic<uint64_t> m_closed{0};
  std::atomic<uint64_t> m_capped{0};
  std::atomic<uint64_t> m_mostBeforeClose{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
};

}  // namespace testsupport
