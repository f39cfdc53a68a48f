#pragma once
// Intake: how every component takes requests. A request endpoint is taken
// apart from the loop that carries its requests out: the intake's own thread
// takes each request off the socket the moment it arrives and notes the
// time, so nothing waits inside the message library, where it could be
// neither counted nor dropped; the owner's loop takes the requests in
// arrival order (next()) and answers each through the intake (answer()).
//
// What waits is bounded, in count and in bytes: at most `requests` requests
// and `bytes` bytes of them (one is let in whatever its size when none
// waits). A request beyond them is answered at once with kTooManyRequests.
//
// A request may carry when its client stops waiting (requestDeadline in
// bus.hpp; the gateways and ask() send one). next() never hands out a request
// whose client has stopped waiting: it is dropped unstarted and unanswered
// (nobody is left to read an answer), so a client told that no reply came
// never has its request carried out afterwards. A request that carries none
// waits for its turn: its client waits as long as it takes.
//
// The socket is a ROUTER: request sockets (REQ, or a DEALER that puts an
// empty part after its own envelope) talk to it as to a reply socket, one
// answer per request, while it holds many at once. An answer goes back with
// the request's envelope; one to a client that has gone is dropped.
//
// Threads: the intake thread, started through the owner's lifecycle under the
// given name, ends with the lifecycle's stop; the lifecycle binds,
// announces, and at its stop unbinds and closes the socket. next() and
// answer() are for the owner's one loop. The socket is used under a mutex:
// by the intake thread to take requests, by answer() to send and then to
// take what came meanwhile (a send may use up the signal that wakes the
// intake thread).

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/lifecycle.hpp"

namespace bus {

struct IntakeOptions {
  std::size_t requests = 128;
  std::size_t bytes = 8 * 1024 * 1024;
  // False: never announced, reached only by name (by a WebSocket, by the
  // owner's own components).
  bool announced = true;
};

class Intake {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string text;
    Clock::time_point arrived;
    // When its client stops waiting; nothing: never.
    std::optional<Clock::time_point> deadline;
    std::vector<std::string> envelope;  // what the answer goes back with
  };

  // Binds `endpoint` through `lifecycle` (throws zmq::error_t) and starts
  // the intake thread under `threadName`, a name no other thread of the
  // lifecycle has. The intake outlives the lifecycle's stop: an owner
  // declares it before its lifecycle.
  Intake(Lifecycle& lifecycle, std::string endpoint, const std::string& threadName, IntakeOptions options = {});

  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  const std::string& endpoint() const { return m_endpoint; }
  // Readable while a request waits: a serve loop watches it.
  int readyFd() const { return m_ready.fd(); }
  // The oldest waiting request whose client still waits, or nothing.
  std::optional<Request> next();
  // Sends the answer to `request`.
  void answer(const Request& request, const std::string& text);

  // What waits now (tests).
  std::size_t waitingRequests() const;
  std::size_t waitingBytes() const;

 private:
  void run();
  // The two below with m_socketMutex held.
  void takeArrived();
  void send(const std::vector<std::string>& envelope, const std::string& text);

  Lifecycle& m_lifecycle;
  const std::string m_endpoint;
  const IntakeOptions m_options;
  std::mutex m_socketMutex;
  // Shared with the lifecycle, which closes it: a bind that fails leaves it
  // recorded there, and the intake is gone.
  std::shared_ptr<zmq::socket_t> m_socket;
  int m_socketFd = -1;

  mutable std::mutex m_mutex;  // guards the queue and its byte count
  std::deque<Request> m_waiting;
  std::size_t m_bytes = 0;
  Wakeup m_ready;  // readable while m_waiting is not empty
};

// A Watch that answers the requests `intake` hands out, at most `perPass`
// of them before the loop looks at its other sockets and the stop again.
// Each is answered exactly once: with what `handle` returns, or, when it
// throws, with `errorReply` after logging the error's text at
// `failureLevel`. More than one only where each answer is quick: a busy
// endpoint then answers a run of requests per wake-up.
Watch replier(Intake& intake, RequestHandler handle, std::string errorReply, spdlog::level::level_enum failureLevel,
              int perPass = 1);

}  // namespace bus
