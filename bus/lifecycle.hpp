#pragma once
// The lifecycle every component runs on the bus, written once: a component
// owns one Lifecycle and does through it what each would otherwise write by
// hand.
//
//   start-up   bind()/bindPrivate() each endpoint (recorded), adopt() its
//              other sockets, announce() once all are bound, start() each
//              thread under a name that a thread list and a debugger show;
//   running    the loops wait on stopSignal() beside their sockets, sleep
//              with sleepFor() (ends at once when the stop is raised) and
//              look at stopping() between steps; the stop signal is the
//              component's only stop flag;
//   stop()     raise the signal, withdraw the announced endpoints once, join
//              every thread but the caller's, then unbind and close the
//              sockets in the reverse order of their recording, once.
//
// stop() may be called from any thread, also from one of the component's own
// (that thread is not joined: a later stop(), the destructor's, joins it), and
// any number of times. The sockets are closed by the call that finds every
// other thread of the component ended. The recorded sockets and resources
// must outlive the Lifecycle's stop: a component calls stop() first in its
// destructor (the Lifecycle's own destructor calls it too, for a component
// whose constructor failed part-way).

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"

namespace bus {

// Names the calling thread (at most 15 characters are kept, the kernel's
// limit), so `ps -T`, /proc/<pid>/task/*/comm and debuggers show it.
void nameThisThread(const std::string& name);

// A thread that runs `body` under `name`.
std::thread namedThread(std::string name, std::function<void()> body);

class Lifecycle {
 public:
  Lifecycle() = default;
  ~Lifecycle();  // stop()

  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // ---- Start-up (the constructing thread) ----
  // Binds `socket` to `name` and records it; announce() announces it as
  // `kind`.
  void bind(zmq::socket_t& socket, const std::string& name, EndpointKind kind = EndpointKind::request);
  // Binds and records a name that is never announced (reached only by its
  // owner's own components).
  void bindPrivate(zmq::socket_t& socket, const std::string& name);
  // Records a socket that is connected, not bound: closed with the others.
  void adopt(zmq::socket_t& socket);
  // Records any other resource to release with the sockets, in the same
  // reverse order (a serial port, a subscription).
  void atClose(std::function<void()> release);
  // Announces every endpoint bound so far with bind(); once. Call it when all
  // are bound.
  void announce();
  // Starts a thread under `name`. A thread of the same name that was started
  // before is joined first (a run that is restarted: its previous run must
  // have ended or be ending). Nothing is started once stopping; returns
  // whether the thread was started.
  bool start(const std::string& name, std::function<void()> body);
  // Runs `loop` on the calling thread (a loop its owner's caller runs, such
  // as the registry's command loop on a thread of main's) and counts it as
  // a thread of the component: stop() waits for it to return as it joins the
  // others. Does nothing once stopping.
  void run(const std::function<void()>& loop);
  // Joins the thread started under `name`, if there is one (a run that has
  // been told to end).
  void join(const std::string& name);

  // ---- Running (any thread) ----
  const StopSignal& stopSignal() const { return m_signal; }
  bool stopping() const { return m_signal.raised(); }
  // Raises the stop signal alone: every loop and sleep ends; the rest of the
  // stop is left to stop().
  void raise() { m_signal.raise(); }
  // Sleeps up to `d`, less when the stop is raised or `wakeFd` (when given)
  // becomes readable. Returns false when stopping (at once or meanwhile).
  bool sleepFor(std::chrono::milliseconds d, int wakeFd = -1) const;
  // Blocks until the stop is raised.
  void waitForStop() const;

  // The first two steps of the stop alone, for an owner that joins later on
  // another thread (the destructor then runs stop()).
  void raiseAndWithdraw();

  // Raise, withdraw once, join, unbind and close in reverse. Idempotent.
  // `onJoined` (when given) runs after each join this call makes, with the
  // thread's name.
  void stop(const std::function<void(const std::string& name)>& onJoined = {});

  // The announced endpoints have been withdrawn (tests).
  bool withdrawn() const;

 private:
  struct Closer {
    zmq::socket_t* socket = nullptr;
    std::string boundName;  // empty: connected only
    std::function<void()> release;
  };
  struct Thread {
    std::string name;
    std::thread thread;
  };

  void withdraw();
  void closeAll();

  StopSignal m_signal;
  mutable std::mutex m_mutex;  // guards everything below; never held while joining
  std::vector<Endpoint> m_announced;
  bool m_announcedOnce = false;
  bool m_withdrawn = false;
  std::vector<Closer> m_closers;
  bool m_closed = false;
  std::vector<Thread> m_threads;  // started and not yet taken for a join
  int m_unjoined = 0;             // started and not yet joined
  int m_running = 0;              // run() calls not yet returned
  std::condition_variable m_runEnded;
};

}  // namespace bus
