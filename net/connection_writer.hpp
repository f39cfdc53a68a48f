#pragma once
// ConnectionWriter: the write half of one TCP connection, shared by the API's
// HTTP sessions and the accessory listener's connections. It writes the
// buffers it is given in order, unchanged, one write in flight at a time, and
// counts them while unwritten so that a stream can skip pictures for a slow
// reader. A write that fails, or does not complete within the idle time-out,
// closes the connection.
//
// Closing happens once: the socket is shut down for sending and closed, the
// queue is dropped (the buffer being written stays until its write has
// completed), later buffers are dropped, and the closed handler runs. The
// connection owns its writer and the stream both use; every member but
// queued() and closed() runs on the connection's strand.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/listener.hpp"

namespace net {

class ConnectionWriter {
 public:
  using Buffer = std::shared_ptr<const std::string>;

  // `what` names the connection's writes in the debug log; `onClosed` runs
  // once, right after the socket is closed.
  ConnectionWriter(Stream& stream, std::chrono::seconds idleTimeout, const char* what,
                   std::function<void()> onClosed);

  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // Queues the bytes (dropped once closed); with closeAfter the connection
  // closes once everything queued is written. `owner` is held until the
  // writes it started have completed.
  void enqueue(Buffer bytes, bool closeAfter, std::shared_ptr<void> owner);
  // Closes once the queued writes are written; at once when none are queued.
  void closeAfterWrites();
  // Closes now.
  void close();

  // Thread-safe. Writes queued and not yet completed (0 once closed).
  std::size_t queued() const { return m_queued.load(); }
  // Thread-safe.
  bool closed() const { return m_closed.load(); }

 private:
  void do_write(std::shared_ptr<void> owner);
  void on_write(beast::error_code ec, std::shared_ptr<void> owner);

  Stream& m_stream;
  const std::chrono::seconds m_idleTimeout;
  const char* const m_what;
  std::function<void()> m_onClosed;
  std::deque<Buffer> m_writes;
  std::atomic<std::size_t> m_queued{0};
  bool m_closeAfterWrites = false;
  std::atomic<bool> m_closed{false};
};

}  // namespace net
