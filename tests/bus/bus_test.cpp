// The serve loop, its stop signal and timer, and asking an endpoint.
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/message_queue_controller.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Binds an inproc endpoint with a unique name in the shared socket context, so tests do not
// collide. It uses a rep socket by default, which the Ask test uses as a peer that never answers.
// The destructor unbinds and closes it.
struct Endpoint {
  explicit Endpoint(zmq::socket_type type = zmq::socket_type::rep)
      : name("inproc://" + testsupport::uniqueName("bus-test")),
        socket(*MessageQueueController::getInstance().getSocketContext(), type) {
    socket.bind(name);
  }
  ~Endpoint() { bus::unbindAndClose(socket, name); }
  std::string name;
  zmq::socket_t socket;
};

TEST(ServeLoop, RunsTheFirstReadyWatchUntilStopEndsItAtOnce) {
  bus::Wakeup first;
  bus::Wakeup second;
  bus::StopSignal stop;
  std::mutex mutex;
  std::vector<std::string> runs;
  // Each watch drains its wakeup before recording its name. The "second" watch then throws, to
  // show that a failing watch does not end the loop.
  const auto watch = [&](bus::Wakeup& wakeup, const std::string& name, bool throws) {
    bus::Watch w;
    w.fd = wakeup.fd();
    w.onReadable = [&wakeup, &mutex, &runs, name, throws] {
      wakeup.drain();
      {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(name);
      }
      if (throws) throw std::runtime_error("bad");
    };
    return w;
  };
  const auto ran = [&](std::size_t n) {
    return testsupport::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return runs.size() >= n;
    }, 2s);
  };
  // Both ready before the loop starts: one per pass, in list order.
  second.notify();
  first.notify();
  std::thread loop([&] { bus::serveLoop({watch(first, "first", false), watch(second, "second", true)}, stop); });
  ASSERT_TRUE(ran(2));
  first.notify();
  ASSERT_TRUE(ran(3)) << "a watch that threw is logged and the loop goes on";
  {
    std::lock_guard<std::mutex> lock(mutex);
    // "second" was notified first, yet "first" ran first; the third entry comes from first's
    // second notify.
    EXPECT_EQ(runs, (std::vector<std::string>{"first", "second", "first"}));
  }
  const auto t0 = std::chrono::steady_clock::now();
  stop.raise();
  loop.join();
  // Raising stop must wake the blocked loop rather than let it wait out a poll. The join is
  // bounded to 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(stop.raised());
}

TEST(ServeLoop, TimerRunsWhenDueAndNotBefore) {
  bus::StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> runs{0};
  std::atomic<long> firstRunMs{-1};
  bus::Timer timer;
  // The due times are start plus 30 ms and start plus 60 ms, then none.
  timer.next = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (runs.load() >= 2) return std::nullopt;  // nothing more is due: the loop waits for the stop alone
    return start + (runs.load() + 1) * 30ms;
  };
  timer.run = [&] {
    if (runs.load() == 0) {
      firstRunMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    }
    ++runs;
  };
  bus::Wakeup idle;  // never notified
  bus::Watch quiet;
  quiet.fd = idle.fd();
  quiet.onReadable = [] {};
  std::thread loop([&] { bus::serveLoop({quiet}, stop, timer); });
  ASSERT_TRUE(testsupport::eventually([&] { return runs.load() == 2; }, 2s));
  // The timer must not fire before its first due time.
  EXPECT_GE(firstRunMs.load(), 30);
  stop.raise();
  loop.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(Ask, GivesUpAtItsTimeOrAtStop) {
  Endpoint silent;  // bound, never answers
  const auto t0 = std::chrono::steady_clock::now();
  // With no stop signal, the ask waits out its full 50 ms before giving up.
  EXPECT_FALSE(bus::ask(silent.name, "x", 50ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // The stop ends a 10 s ask: the bound covers starting and joining the
  // thread on a busy machine and stays far below the ask's own time.
  bus::StopSignal stop;
  auto asked = std::async(std::launch::async, [&] { return bus::ask(silent.name, "y", 10s, &stop); });
  const auto t1 = std::chrono::steady_clock::now();
  stop.raise();
  EXPECT_FALSE(asked.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
}

TEST(Wakeup, WakesAServeLoopWatchOnItsDescriptor) {
  bus::Wakeup wakeup;
  bus::StopSignal stop;
  std::atomic<int> woken{0};
  bus::Watch watch;
  watch.fd = wakeup.fd();
  watch.onReadable = [&] {
    wakeup.drain();
    ++woken;
  };
  std::thread loop([&] { bus::serveLoop({watch}, stop); });
  // Two notifies, each awaited in turn, check that the watch runs once per notify when it drains
  // each time.
  wakeup.notify();
  ASSERT_TRUE(testsupport::eventually([&] { return woken.load() == 1; }, 2s));
  wakeup.notify();
  ASSERT_TRUE(testsupport::eventually([&] { return woken.load() == 2; }, 2s));
  stop.raise();
  loop.join();
}

}  // namespace
