#pragma once
// Plumbing every component shares on the message bus: announcing and
// withdrawing endpoints, asking the configuration service, pushing without
// waiting, serving sockets until a stop signal, and asking an endpoint with a
// bounded wait. Request endpoints are served through an Intake (intake.hpp).

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace bus {

// A request endpoint takes client requests (an Intake); a private endpoint is fed
// by its owner's own components (PULL) and must never be reached by a
// gateway, though it is announced like the others.
enum class EndpointKind { request, privatePull };

struct Endpoint {
  std::string name;
  EndpointKind kind = EndpointKind::request;
};

// Pushes each name, one message per name, to "inproc://opensocket" or
// "inproc://closedsocket" from a short-lived PUSH socket. A name that cannot
// be queued at once is skipped; other failures throw zmq::error_t.
void announceOpen(const std::vector<Endpoint>& endpoints);
void announceClosed(const std::vector<Endpoint>& endpoints);

// Sends {"command": key} to the configuration endpoint and waits for its
// reply, which is returned parsed. There is no time-out: the configuration
// service always answers.
nlohmann::json requestConfiguration(const std::string& endpoint, const std::string& key);

// Sends without waiting; a message that cannot be queued at once is dropped.
// Returns whether it was queued.
bool pushNoWait(zmq::socket_t& socket, const void* data, size_t size);
inline bool pushNoWait(zmq::socket_t& socket, const std::string& text) {
  return pushNoWait(socket, text.data(), text.size());
}

// What answers one request (see replier() in intake.hpp).
using RequestHandler = std::function<std::string(const std::string& request)>;

// The answer of an endpoint whose requests wait in their greatest number
// or bytes already (see intake.hpp).
inline const std::string kTooManyRequests = R"({"result":"too many requests"})";

// When a request's client stops waiting for its answer travels with the
// request, as a part of its own just before the request's text:
//
//   [envelope ...][empty][deadline: 8 bytes][request text]
//
// the steady clock's count, in this process's byte order (the bus never
// leaves the process). A request without it has a client that waits as long
// as it takes.
std::string deadlinePart(std::chrono::steady_clock::time_point deadline);
// The deadline a part carries; nothing for a part of another size.
std::optional<std::chrono::steady_clock::time_point> readDeadlinePart(const std::string& part);

// A wake-up that other threads give a serve loop (work finished elsewhere):
// an eventfd counter; the loop's watch on it drains it.
class Wakeup {
 public:
  Wakeup();  // throws std::system_error when no eventfd can be made
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  void drain();
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// A stop that wakes every wait on it at once, now and later: an eventfd that
// becomes readable for good when raised (nobody drains it). Waits put its
// descriptor beside their sockets, so no loop needs a time-out to notice a
// stop.
class StopSignal {
 public:
  void raise() {  // idempotent
    m_raised.store(true);
    m_event.notify();
  }
  bool raised() const { return m_raised.load(); }
  int fd() const { return m_event.fd(); }

 private:
  std::atomic<bool> m_raised{false};
  Wakeup m_event;
};

// One socket (or descriptor, when `socket` is null) of a serve loop and what
// to do when it is readable (serve one request, take pushed messages). An
// exception from `onReadable` is logged at `failureLevel` and the loop goes
// on.
struct Watch {
  zmq::socket_t* socket = nullptr;
  int fd = -1;
  std::function<void()> onReadable;
  spdlog::level::level_enum failureLevel = spdlog::level::warn;
  // Told true just before the loop blocks and false once it has woken (an
  // intake takes its own requests while its loop is busy; see intake.hpp).
  std::function<void(bool waiting)> onLoopWaits;
  // Work the loop already holds (an intake's requests it took itself):
  // while true the loop does not block, and serves this watch.
  std::function<bool()> pending;
};

// Timed work of a serve loop: `next` says when `run` is due (no value:
// nothing is due, the loop waits for sockets and the stop alone).
struct Timer {
  std::function<std::optional<std::chrono::steady_clock::time_point>()> next;
  std::function<void()> run;
};

// Serves `watches` until `stop` is raised. Each pass blocks until a socket is
// readable, the timer is due or the stop is raised; then it runs the
// `onReadable` of the first readable socket in list order (one per pass, so
// an earlier socket goes first) or the timer.
void serveLoop(const std::vector<Watch>& watches, const StopSignal& stop, const Timer& timer = {});

// Asks an endpoint: sends `request` from a short-lived REQ socket and waits at
// most `timeout` for the reply, less when `stop` is raised. No value when no
// reply came. The request carries the end of that wait, so the endpoint
// never starts it once the wait is over.
std::optional<std::string> ask(const std::string& endpoint, const std::string& request,
                               std::chrono::milliseconds timeout, const StopSignal* stop = nullptr);

// Frees a bound name at once and closes the socket, so a successor can bind
// the same name right away (a closed socket may keep its inproc name for a
// while otherwise). A socket that is already closed is left alone.
void unbindAndClose(zmq::socket_t& socket, const std::string& endpoint);

// Reads a request envelope: parses the text, takes "command" out of it as a
// text and leaves the remaining members as the arguments. Throws the JSON
// library's errors on bad input.
struct Request {
  std::string command;
  nlohmann::json args;
};
Request parseRequest(const std::string& text);

}  // namespace bus
