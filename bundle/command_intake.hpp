#pragma once
// CommandIntake: the bundle's command endpoint, taken apart from the loop
// that carries the commands out. Its own thread takes every request off the
// socket the moment it arrives and notes the time; the command loop takes
// the requests in arrival order, one after another, and answers each exactly
// once through the intake. A command that waits for the devices therefore
// never hides when the requests behind it came: each request's age is
// measured from its own arrival.
//
// The socket is a ROUTER: request sockets (REQ, or the gateway's DEALERs
// with an id before the empty frame) talk to it as to a reply
// socket, one answer per request, while it holds several requests at once.
// At most `capacity` requests wait; a request beyond them is answered at
// once with `overflowReply`. Requests still waiting at stop get no answer
// (their clients time out, as with any endpoint that goes away).
//
// Threads: the intake thread ("bundle-intake", started by the owner's
// lifecycle, which also binds, announces, joins and closes the socket) owns
// the socket; `next` and `answer` are for the one command loop. Both block
// on descriptors and the lifecycle's stop signal.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/lifecycle.hpp"

class CommandIntake {
 public:
  struct Request {
    std::string text;
    std::chrono::steady_clock::time_point arrived;
    std::vector<std::string> route;  // the envelope the answer goes back with
  };

  // Binds `endpoint` through `lifecycle` (throws zmq::error_t), whose stop
  // ends the intake thread and every wait of `next`. The intake outlives the
  // lifecycle's stop.
  CommandIntake(zmq::context_t& context, bus::Lifecycle& lifecycle, std::string endpoint, size_t capacity,
                std::string overflowReply);

  CommandIntake(const CommandIntake&) = delete;
  CommandIntake& operator=(const CommandIntake&) = delete;

  void start();

  // Readable while a request waits: a command loop can serve on it.
  int readyFd() const { return m_ready.fd(); }
  // The oldest waiting request, or nothing.
  std::optional<Request> next();
  // Sends the answer to `request` (from the intake thread).
  void answer(const Request& request, std::string text);

 private:
  struct Answer {
    std::vector<std::string> route;
    std::string text;
  };

  void run();
  void takeRequests();
  void sendAnswers();
  void send(const std::vector<std::string>& route, const std::string& text);

  zmq::socket_t m_socket;
  const std::string m_endpoint;
  const size_t m_capacity;
  const std::string m_overflowReply;
  bus::Lifecycle& m_lifecycle;

  std::mutex m_mutex;  // guards the two queues
  std::deque<Request> m_waiting;
  std::deque<Answer> m_answers;
  bus::Wakeup m_ready;     // a request waits
  bus::Wakeup m_answered;  // an answer waits
};
