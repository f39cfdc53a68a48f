#pragma once
// Waits for the reply to a request already sent on a REQ socket without
// holding a thread: it wakes when the socket signals a message (its
// notification descriptor) and on a periodic tick, which re-checks whether
// the endpoint is still open and counts the attempts. Runs on the executor
// it is given (a connection's strand), so the socket is used by one thread at
// a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "net/common.hpp"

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

  static void start(net::asio::any_io_executor executor, std::shared_ptr<zmq::socket_t> socket, Settings settings,
                    Done done);

  BusReplyWaiter(net::asio::any_io_executor executor, std::shared_ptr<zmq::socket_t> socket, Settings settings,
                 Done done);
  ~BusReplyWaiter();

  BusReplyWaiter(const BusReplyWaiter&) = delete;
  BusReplyWaiter& operator=(const BusReplyWaiter&) = delete;

 private:
  void begin();
  bool tryReceive();
  void armDescriptor();
  void on_readable(const boost::system::error_code& ec);
  void armTimer();
  void on_tick(const boost::system::error_code& ec);
  void finish(Outcome outcome, std::string text);

  std::shared_ptr<zmq::socket_t> m_socket;
  Settings m_settings;
  Done m_done;
  net::asio::posix::stream_descriptor m_descriptor;
  net::asio::steady_timer m_timer;
  int m_attempts = 0;
  bool m_waitingDescriptor = false;
  bool m_finished = false;
};
