/*
 * Gives each component one object that records its bound, connected and other resources, announces
 * and withdraws its endpoints, and starts, counts and joins its threads. Start-up calls fill the
 * lists under m_mutex. stop() is the one path to shutdown: it raises the stop signal so every loop
 * and sleep ends, then joins the other threads, then waits for run() callers. Only the last stop()
 * to finish with the threads runs closeAll(), which releases the recorded resources in reverse
 * order. The mutex is released around announcing, joining and closing.
 */
#include "bus/lifecycle.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <spdlog/spdlog.h>

namespace bus {

void nameThisThread(const std::string& name) {
  // The kernel keeps 15 characters and the terminating zero.
  const std::string kept = name.substr(0, 15);
  // Names longer than 15 characters are cut, so "bus-registry-listener" shows as
  // "bus-registry-li".
  pthread_setname_np(pthread_self(), kept.c_str());
}

std::thread namedThread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // The name is set from inside the new thread, before body runs, because it applies only to the
    // calling thread.
    nameThisThread(name);
    body();
  });
}

Lifecycle::~Lifecycle() { stop(); }

void Lifecycle::bind(zmq::socket_t& socket, const std::string& name, EndpointKind kind) {
  // bindPrivate() records the socket first. The name is added to the announced list only if the
  // bind did not throw, so a failed bind is closed but never announced.
  bindPrivate(socket, name);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_announced.push_back({name, kind});
}

void Lifecycle::bindPrivate(zmq::socket_t& socket, const std::string& name) {
  {
    // Recorded first: a socket whose bind fails is still closed by stop().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closers.push_back({&socket, name, {}});
  }
  socket.bind(name);
}

void Lifecycle::adopt(zmq::socket_t& socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // There is no bound name, so closeAll() only sets linger to 0 and closes it.
  m_closers.push_back({&socket, {}, {}});
}

void Lifecycle::atClose(std::function<void()> release) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null socket marks a release-only entry.
  m_closers.push_back({nullptr, {}, std::move(release)});
}

void Lifecycle::announce() {
  std::vector<Endpoint> names;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list does not use up the single announcement, so announce() can be called again
    // after binding.
    if (m_announcedOnce || m_announced.empty()) return;
    m_announcedOnce = true;
    names = m_announced;
  }
  // The announcement is sent outside the lock; the names were copied under it.
  announceOpen(names);
}

void Lifecycle::run(const std::function<void()>& loop) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (stopping()) return;
    ++m_running;
  }
  try {
    loop();
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_running;
    m_runEnded.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_running;
  m_runEnded.notify_all();
}

void Lifecycle::join(const std::string& name) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it =
        std::find_if(m_threads.begin(), m_threads.end(), [&name](const Thread& t) { return t.name == name; });
    // A thread that joined itself would deadlock, so a start() of a thread's own name from inside
    // that thread leaves the thread alone.
    if (it == m_threads.end() || it->thread.get_id() == std::this_thread::get_id()) return;
    previous = std::move(it->thread);
    m_threads.erase(it);
  }
  // The thread is removed from the list under the lock but joined outside it, so a concurrent
  // stop() cannot take it too.
  if (previous.joinable()) previous.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_unjoined;
}

bool Lifecycle::start(const std::string& name, std::function<void()> body) {
  // This cheap early check avoids joining a previous run when nothing will be started anyway.
  if (stopping()) return false;
  join(name);
  // A stop raised before this lock is taken finds the thread below in the
  // list; a stop raised after it is seen here.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (stopping()) return false;
  m_threads.push_back({name, namedThread(name, std::move(body))});
  ++m_unjoined;
  return true;
}

bool Lifecycle::sleepFor(std::chrono::milliseconds d, int wakeFd) const {
  pollfd fds[2] = {{m_signal.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stopping()) return false;
    // Rounding up keeps 0.3 ms left as a 1 ms poll rather than a 0 ms busy loop. After an EINTR
    // the remainder is recomputed: d = 2500 ms interrupted at 1000 ms polls again for 1500 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
    // For any poll error other than EINTR, the sleep ends early and reports whether the stop was
    // raised.
    if (ready < 0 && errno != EINTR) return !stopping();
    if (fds[0].revents != 0) return false;
    if (wakeFd >= 0 && fds[1].revents != 0) return true;
  }
}

void Lifecycle::waitForStop() const {
  pollfd fd{m_signal.fd(), POLLIN, 0};
  while (!stopping()) {
    // An EINTR or spurious wake loops back and checks stopping() again.
    if (::poll(&fd, 1, -1) > 0 && fd.revents != 0) return;
  }
}

void Lifecycle::withdraw() {
  std::vector<Endpoint> names;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_announcedOnce || m_withdrawn) return;
    m_withdrawn = true;
    names = m_announced;
  }
  try {
    // A failure here is logged and not thrown, so stop() always goes on to join and close.
    announceClosed(names);
  } catch (const std::exception& e) {
    spdlog::warn("{0}", e.what());
  }
}

bool Lifecycle::withdrawn() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_withdrawn;
}

void Lifecycle::raiseAndWithdraw() {
  m_signal.raise();
  withdraw();
}

void Lifecycle::stop(const std::function<void(const std::string& name)>& onJoined) {
  // The signal is raised before joining, so the threads' loops see it and return.
  m_signal.raise();
  withdraw();
  const auto self = std::this_thread::get_id();
  std::vector<Thread> joining;
  bool callerIsOurs = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      // The calling thread stays listed and still counts in m_unjoined, so a later stop(), such as
      // the destructor's, joins it.
      if (it->thread.get_id() == self) {
        callerIsOurs = true;
        ++it;
      } else {
        joining.push_back(std::move(*it));
        it = m_threads.erase(it);
      }
    }
  }
  for (auto& t : joining) {
    if (t.thread.joinable()) t.thread.join();
    if (onJoined) onJoined(t.name);
  }
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A loop of run() ends on the raise as the threads do.
    m_runEnded.wait(lock, [this] { return m_running == 0; });
    m_unjoined -= static_cast<int>(joining.size());
    // Another stop() still joins a thread of ours: it closes after it.
    if (m_unjoined > (callerIsOurs ? 1 : 0) || m_closed) return;
    m_closed = true;
  }
  closeAll();
}

void Lifecycle::closeAll() {
  std::vector<Closer> closers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping the list out lets release functions run without m_mutex and leaves a second
    // closeAll() nothing to close.
    closers.swap(m_closers);
  }
  // Resources are released in reverse order of recording. Each entry's error is logged, and the
  // remaining entries are still released.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    try {
      if (it->socket != nullptr && !it->boundName.empty()) {
        unbindAndClose(*it->socket, it->boundName);
      } else if (it->socket != nullptr && it->socket->handle() != nullptr) {
        it->socket->set(zmq::sockopt::linger, 0);
        it->socket->close();
      }
      if (it->release) it->release();
    } catch (const std::exception& e) {
      spdlog::warn("{0}", e.what());
    }
  }
}

}  // namespace bus
