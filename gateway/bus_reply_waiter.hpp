#pragma once
// Waits for the reply to a request already sent on a REQ socket without
// holding a thread: it wakes when the socket signals a message (its
// notification descriptor, kept in the event loop with the socket) and on a
// periodic tick, which re-checks whether the endpoint is still open and
// counts the attempts. Runs on the executor it is given (a connection's
// strand on the socket's I/O context), so the socket is used by one thread
// at a time. The waits of one I/O context share one tick timer, which runs
// only while a wait does: a wait arms and cancels no timer of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "net/common.hpp"
#include "gateway/request_socket_pool.hpp"

class BusReplyWaiter : public std::enable_shared_from_this<BusReplyWaiter> {
 public:
  enum class Outcome { reply, withdrawn, timedOut, failed };
  // `text` is the reply for Outcome::reply, the error's text for failed.
  using Done = std::function<void(Outcome outcome, std::string text)>;

  struct Settings {
    int attempts = 200;
    std::chrono::milliseconds period{5};
    std::function<bool()> stillOpen;  // empty: not checked
  };

  static void start(net::asio::any_io_executor executor, RequestSocketPool::Socket socket, Settings settings,
                    Done done);

  BusReplyWaiter(net::asio::any_io_executor executor, RequestSocketPool::Socket socket, Settings settings,
                 Done done);

  BusReplyWaiter(const BusReplyWaiter&) = delete;
  BusReplyWaiter& operator=(const BusReplyWaiter&) = delete;

 private:
  void begin();
  bool tryReceive();
  void armDescriptor();
  void on_readable(const boost::system::error_code& ec);
  void on_tick();
  void finish(Outcome outcome, std::string text);

  friend class BusReplyTicks;

  net::asio::any_io_executor m_executor;
  RequestSocketPool::Socket m_socket;
  Settings m_settings;
  Done m_done;
  int m_attempts = 0;
  bool m_waitingDescriptor = false;
  bool m_finished = false;
};
