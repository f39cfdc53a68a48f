#pragma once
// Intake: how every component takes requests. A request endpoint is taken
// apart from the loop that carries its requests out, so that what waits can
// be counted, bounded and dropped: nothing waits inside the message library
// for longer than a moment. While the owner's loop waits, the loop takes
// each request off the socket itself as it arrives (next()); once the loop
// has been busy for `takeOverAfter` (a long request, or other work of the
// loop), the intake's own thread takes what arrives meanwhile and notes
// the time, until the loop waits again. A quick endpoint thus costs no
// second thread per request. The owner's loop takes the requests in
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
// announces, and at its stop unbinds and closes the socket. next(),
// answer() and loopWaits() are for the owner's one loop, which watches the
// intake through watch() or replier(). The socket is used under a mutex: by
// either thread to take requests, by answer() to send and then to take what
// came meanwhile (a send may use up the signal that wakes a wait on the
// socket).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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
  // How long the owner's loop may be busy before the intake's thread takes
  // what arrives in its place.
  std::chrono::milliseconds takeOverAfter{10};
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

  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  const std::string& endpoint() const { return m_endpoint; }
  // Readable while the socket has news or requests the intake thread took
  // wait; what the loop took itself it finds through waitingRequests(). A
  // serve loop watches both, and tells loopWaits(), through watch() or
  // replier().
  int readyFd() const { return m_poller; }
  // Told by the owner's loop: true just before it blocks, false once it has
  // woken.
  void loopWaits(bool waiting);
  // The oldest waiting request whose client still waits, or nothing.
  std::optional<Request> next();
  // Sends the answer to `request`.
  void answer(const Request& request, const std::string& text);

  // What waits now (tests).
  std::size_t waitingRequests() const;
  std::size_t waitingBytes() const;

 private:
  void run();
  // Takes what the intake thread must while the owner's loop is busy;
  // returns once the loop waits again, or at the stop (false).
  bool takeWhileBusy(int stopFd);
  void armTakeOver(Clock::duration after);
  // The two below with m_socketMutex held. `signal`: make readyFd()
  // readable for what was taken (the intake thread's; what the owner's loop
  // takes, it finds pending).
  void takeArrived(bool signal);
  void send(const std::vector<std::string>& envelope, const std::string& text);
  // With m_mutex held: m_ready readable from a request the intake thread
  // took until none waits.
  void signalWaiting();
  void unsignalWhenEmpty();

  Lifecycle& m_lifecycle;
  const std::string m_endpoint;
  const IntakeOptions m_options;
  std::mutex m_socketMutex;
  // Shared with the lifecycle, which closes it: a bind that fails leaves it
  // recorded there, and the intake is gone.
  std::shared_ptr<zmq::socket_t> m_socket;
  int m_socketFd = -1;
  // Nothing has come since the socket was last found empty (m_socketMutex).
  bool m_drained = false;

  mutable std::mutex m_mutex;  // guards the queue, its byte count, m_signalled
  std::deque<Request> m_waiting;
  std::size_t m_bytes = 0;
  Wakeup m_ready;  // readable while m_signalled
  bool m_signalled = false;
  int m_poller = -1;  // epoll: the socket's descriptor and m_ready
  // Set once the loop has been busy for takeOverAfter.
  int m_takeOverTimer = -1;
  Wakeup m_loopWaits;  // the loop waits again (told while m_takingOver)
  std::atomic<bool> m_loopBusy{true};
  std::atomic<Clock::rep> m_busySince{0};  // when the loop last woke
  std::atomic<bool> m_timerSet{false};
  std::atomic<bool> m_takingOver{false};
};

// A Watch of the requests `intake` holds, which runs `onReadable` when one
// waits.
Watch watch(Intake& intake, std::function<void()> onReadable);

// A Watch that answers the requests `intake` hands out, at most `perPass`
// of them before the loop looks at its other sockets and the stop again.
// Each is answered exactly once: with what `handle` returns, or, when it
// throws, with `errorReply` after logging the error's text at
// `failureLevel`. More than one only where each answer is quick: a busy
// endpoint then answers a run of requests per wake-up.
Watch replier(Intake& intake, RequestHandler handle, std::string errorReply, spdlog::level::level_enum failureLevel,
              int perPass = 1);

}  // namespace bus
