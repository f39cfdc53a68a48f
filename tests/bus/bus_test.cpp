// The serve loop, its stop signal and timer, and asking an endpoint.
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bus/message_queue_controller.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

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

TEST(ServeLoop, AnswersEveryRequestUntilStopEndsItAtOnce) {
  Endpoint first;
  Endpoint second;
  bus::StopSignal stop;
  std::thread loop([&] {
    bus::serveLoop({bus::replier(
                        first.socket, [](const std::string& r) { return "first:" + r; }, "err",
                        spdlog::level::warn),
                    bus::replier(
                        second.socket,
                        [](const std::string& r) -> std::string {
                          if (r == "throw") throw std::runtime_error("bad");
                          return "second:" + r;
                        },
                        "err", spdlog::level::warn)},
                   stop);
  });
  EXPECT_EQ(testsupport::busRequest(first.name, "a", 2s), "first:a");
  EXPECT_EQ(testsupport::busRequest(second.name, "b", 2s), "second:b");
  EXPECT_EQ(testsupport::busRequest(second.name, "throw", 2s), "err");
  EXPECT_EQ(testsupport::busRequest(first.name, "c", 2s), "first:c");
  const auto t0 = std::chrono::steady_clock::now();
  stop.raise();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(stop.raised());
}

TEST(ServeLoop, AReplierAnswersAtMostItsRunOfWaitingRequestsPerPass) {
  Endpoint endpoint;
  auto& context = *MessageQueueController::getInstance().getSocketContext();
  std::vector<zmq::socket_t> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(context, zmq::socket_type::dealer);
    clients.back().set(zmq::sockopt::linger, 0);
    clients.back().set(zmq::sockopt::rcvtimeo, 0);
    clients.back().connect(endpoint.name);
    clients.back().send(zmq::message_t(), zmq::send_flags::sndmore);
    clients.back().send(zmq::buffer("r" + std::to_string(i)), zmq::send_flags::none);
  }
  const bus::Watch watch = bus::replier(
      endpoint.socket, [](const std::string& r) { return "answer:" + r; }, "err", spdlog::level::warn, 3);
  const auto answered = [&] {
    int n = 0;
    for (auto& client : clients) {
      zmq::message_t empty;
      zmq::message_t reply;
      if (!testsupport::eventually([&] { return client.recv(empty, zmq::recv_flags::dontwait).has_value(); }, 200ms))
        continue;
      EXPECT_TRUE(client.recv(reply, zmq::recv_flags::dontwait));
      EXPECT_EQ(reply.to_string().rfind("answer:r", 0), 0u) << reply.to_string();
      ++n;
    }
    return n;
  };
  watch.onReadable();
  EXPECT_EQ(answered(), 3);
  watch.onReadable();
  EXPECT_EQ(answered(), 2);
  watch.onReadable();
  EXPECT_EQ(answered(), 0);
}

TEST(ServeLoop, TimerRunsWhenDueAndNotBefore) {
  Endpoint idle;
  bus::StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> runs{0};
  std::atomic<long> firstRunMs{-1};
  bus::Timer timer;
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
  std::thread loop([&] { bus::serveLoop({bus::replier(idle.socket, [](auto&) { return ""; }, "", spdlog::level::warn)}, stop, timer); });
  ASSERT_TRUE(testsupport::eventually([&] { return runs.load() == 2; }, 2s));
  EXPECT_GE(firstRunMs.load(), 30);
  stop.raise();
  loop.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(Ask, GivesUpAtItsTimeOrAtStop) {
  Endpoint silent;  // bound, never answers
  const auto t0 = std::chrono::steady_clock::now();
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
  wakeup.notify();
  ASSERT_TRUE(testsupport::eventually([&] { return woken.load() == 1; }, 2s));
  wakeup.notify();
  ASSERT_TRUE(testsupport::eventually([&] { return woken.load() == 2; }, 2s));
  stop.raise();
  loop.join();
}

}  // namespace
