// The intake every request endpoint is served through: answers in turn,
// bounds on what waits, and requests whose clients stopped waiting.
#include "bus/intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/message_queue_controller.hpp"
#include "tests/support/bus_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

zmq::context_t& context() { return *MessageQueueController::getInstance().getSocketContext(); }

// An intake on an endpoint of its own, and the loop its test gives it.
class Served {
 public:
  explicit Served(bus::IntakeOptions options = {})
      : m_name("inproc://" + testsupport::uniqueName("intake")),
        m_intake(std::make_unique<bus::Intake>(m_lifecycle, m_name, "t-intake", options)) {}
  ~Served() { m_lifecycle.stop(); }

  const std::string& name() const { return m_name; }
  bus::Intake& intake() { return *m_intake; }
  // Serves with `watches` until the end of the test.
  void serve(std::vector<bus::Watch> watches) {
    m_lifecycle.start("t-loop", [this, watches] { bus::serveLoop(watches, m_lifecycle.stopSignal()); });
  }

 private:
  bus::Lifecycle m_lifecycle;
  std::string m_name;
  std::unique_ptr<bus::Intake> m_intake;
};

// A client that sends as the gateway's sockets do, an envelope of its own
// before the empty part, and takes answers whenever the test asks.
class Dealer {
 public:
  explicit Dealer(const std::string& endpoint) : m_socket(context(), zmq::socket_type::dealer) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.connect(endpoint);
  }
  void send(const std::string& tag, const std::string& text) {
    m_socket.send(zmq::buffer(tag), zmq::send_flags::sndmore);
    m_socket.send(zmq::message_t(), zmq::send_flags::sndmore);
    m_socket.send(zmq::buffer(text), zmq::send_flags::none);
  }
  // The answers that came within `wait`, each as "tag: text"; no more
  // than `count` are waited for.
  std::vector<std::string> answers(std::chrono::milliseconds wait, std::size_t count = SIZE_MAX) {
    std::vector<std::string> out;
    zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + wait;
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)));
    };
    while (out.size() < count && zmq::poll(&item, 1, left()) > 0) {
      std::vector<std::string> parts;
      zmq::message_t part;
      do {
        if (!m_socket.recv(part, zmq::recv_flags::dontwait)) break;
        parts.push_back(part.to_string());
      } while (part.more());
      EXPECT_EQ(parts.size(), 3u) << "the envelope, the empty part, the answer";
      if (parts.size() == 3) out.push_back(parts[0] + ": " + parts[2]);
    }
    return out;
  }

 private:
  zmq::socket_t m_socket;
};

TEST(Intake, AnswersEachRequestOnceWithItsEnvelope) {
  Served served;
  served.serve({bus::replier(
      served.intake(),
      [](const std::string& text) -> std::string {
        if (text == "throw") throw std::runtime_error("bad");
        return "answer:" + text;
      },
      "err", spdlog::level::warn)});
  // A request socket, with the end of its wait and without.
  EXPECT_EQ(testsupport::busRequest(served.name(), "a", 5s), "answer:a");
  EXPECT_EQ(testsupport::busRequest(served.name(), "throw", 5s), "err");
  zmq::socket_t req(context(), zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.set(zmq::sockopt::rcvtimeo, 5000);
  req.connect(served.name());
  req.send(zmq::buffer(std::string("b")), zmq::send_flags::none);
  zmq::message_t reply;
  ASSERT_TRUE(req.recv(reply, zmq::recv_flags::none));
  EXPECT_EQ(reply.to_string(), "answer:b");
  // Sockets with envelopes of their own, several requests at once.
  Dealer one(served.name());
  Dealer two(served.name());
  one.send("one", "c");
  two.send("two", "d");
  one.send("one", "e");
  EXPECT_EQ(one.answers(5s, 2), (std::vector<std::string>{"one: answer:c", "one: answer:e"}));
  EXPECT_EQ(two.answers(5s, 1), (std::vector<std::string>{"two: answer:d"}));
}

TEST(Intake, AReplierAnswersAtMostItsRunOfWaitingRequestsPerPass) {
  Served served;
  Dealer client(served.name());
  for (int i = 0; i < 5; ++i) client.send("c", "r" + std::to_string(i));
  ASSERT_TRUE(testsupport::eventually([&] { return served.intake().waitingRequests() == 5; }, 5s));
  const bus::Watch watch = bus::replier(
      served.intake(), [](const std::string& r) { return "answer:" + r; }, "err", spdlog::level::warn, 3);
  watch.onReadable();
  EXPECT_EQ(client.answers(500ms, 4), (std::vector<std::string>{"c: answer:r0", "c: answer:r1", "c: answer:r2"}));
  watch.onReadable();
  EXPECT_EQ(client.answers(500ms, 3), (std::vector<std::string>{"c: answer:r3", "c: answer:r4"}));
  watch.onReadable();
  EXPECT_TRUE(client.answers(100ms).empty());
}

// Nothing serves the endpoint: what waits is bounded, and what does not fit
// is refused at once.
TEST(Intake, WhatWaitsIsBoundedInCountAndBytesTheRestIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::size_t requests;
    std::size_t bytes;
    std::vector<std::size_t> sizes;
    std::vector<bool> waits;
  };
  const std::vector<Case> cases = {
      {"count", 3, 1 << 20, {10, 10, 10, 10, 10, 10}, {true, true, true, false, false, false}},
      {"bytes", 100, 1000, {400, 400, 400, 10}, {true, true, false, true}},
      {"one alone whatever its size", 100, 1000, {5000, 10}, {true, false}},
  };
  for (const auto& c : cases) {
    bus::IntakeOptions options;
    options.requests = c.requests;
    options.bytes = c.bytes;
    Served served(options);
    Dealer client(served.name());
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string tag = "r" + std::to_string(i);
      client.send(tag, std::string(c.sizes[i], 'x'));
      // Each in turn, so that the order is the sending order.
      ASSERT_TRUE(testsupport::eventually([&] {
        const auto answers = client.answers(0ms);
        refused.insert(refused.end(), answers.begin(), answers.end());
        return served.intake().waitingRequests() + refused.size() == i + 1;
      }, 5s)) << c.name << " request " << i;
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (!c.waits[i]) expected.push_back("r" + std::to_string(i) + ": " + bus::kTooManyRequests);
    }
    EXPECT_EQ(refused, expected) << c.name;
    EXPECT_LE(served.intake().waitingRequests(), c.requests) << c.name;
    EXPECT_TRUE(served.intake().waitingRequests() == 1 || served.intake().waitingBytes() <= c.bytes) << c.name;
  }
}

// The loop is held by a request while a client that waits 100 ms asks: its
// request is never started, whatever comes after it is.
TEST(Intake, ARequestWhoseClientHasStoppedWaitingIsDroppedUnstarted) {
  testsupport::LogCapture log;
  Served served;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> started;
  served.serve({bus::replier(
      served.intake(),
      [&](const std::string& text) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          started.push_back(text);
        }
        if (text == "hold") {
          holding.set_value();
          released.wait();
        }
        return "answer:" + text;
      },
      "err", spdlog::level::warn)});
  auto held = std::async(std::launch::async, [&] { return testsupport::busRequest(served.name(), "hold", 10s); });
  ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(testsupport::busRequest(served.name(), "given up", 100ms).has_value());
  auto patient = std::async(std::launch::async, [&] { return testsupport::busRequest(served.name(), "patient", 10s); });
  ASSERT_TRUE(testsupport::eventually([&] { return served.intake().waitingRequests() == 2; }, 5s));
  Dealer noDeadline(served.name());
  noDeadline.send("n", "no deadline");
  ASSERT_TRUE(testsupport::eventually([&] { return served.intake().waitingRequests() == 3; }, 5s));
  release.set_value();
  EXPECT_EQ(held.get(), "answer:hold");
  EXPECT_EQ(patient.get(), "answer:patient");
  EXPECT_EQ(noDeadline.answers(5s, 1), (std::vector<std::string>{"n: answer:no deadline"}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(started, (std::vector<std::string>{"hold", "patient", "no deadline"}));
  }
  EXPECT_TRUE(log.contains("Request to " + served.name() + " dropped unstarted: its client has stopped waiting."));
}

// The loop is held by another endpoint's request: what comes to this one
// meanwhile is still taken, counted and bounded, and served once the loop
// is free.
TEST(Intake, WhileItsLoopIsBusyElsewhereRequestsAreStillTakenAndBounded) {
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Declared so that each goes after what uses it: the loop, then the
  // holder's lifecycle, then the holder.
  std::optional<bus::Intake> holder;
  bus::Lifecycle lifecycle;
  holder.emplace(lifecycle, "inproc://" + testsupport::uniqueName("holder"), "t-holder");
  bus::IntakeOptions options;
  options.requests = 2;
  Served other(options);
  other.serve({bus::replier(
                   *holder,
                   [&](const std::string&) {
                     holding.set_value();
                     released.wait();
                     return std::string("held");
                   },
                   "err", spdlog::level::warn),
               bus::replier(
                   other.intake(), [](const std::string& r) { return "answer:" + r; }, "err", spdlog::level::warn)});
  auto held = std::async(std::launch::async, [&] { return testsupport::busRequest(holder->endpoint(), "hold", 10s); });
  ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
  Dealer client(other.name());
  for (int i = 0; i < 3; ++i) client.send("c", "r" + std::to_string(i));
  EXPECT_EQ(client.answers(5s, 1), (std::vector<std::string>{"c: " + bus::kTooManyRequests}));
  EXPECT_EQ(other.intake().waitingRequests(), 2u);
  release.set_value();
  EXPECT_EQ(held.get(), "held");
  EXPECT_EQ(client.answers(5s, 2), (std::vector<std::string>{"c: answer:r0", "c: answer:r1"}));
}

}  // namespace
