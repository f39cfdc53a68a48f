#include "gateway/bus_exchanger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using Outcome = BusExchanger::Outcome;

struct Result {
  Outcome outcome;
  std::string text;
  std::chrono::steady_clock::time_point at;  // when it ended
};

// One network worker: an I/O context on a thread of its own, as the
// gateway's workers are, with the exchanger used from it.
class Worker {
 public:
  explicit Worker(BusExchanger::Settings settings)
      : m_exchanger(*MessageQueueController::getInstance().getSocketContext(), std::move(settings)),
        m_work(net::asio::make_work_guard(m_context)),
        m_thread([this] { m_context.run(); }) {}
  ~Worker() {
    m_work.reset();
    m_context.stop();
    m_thread.join();
    m_exchanger.clear();
  }

  // Starts an exchange on the worker; the future holds how it ended, or
  // nothing when it could not be sent.
  std::future<std::optional<Result>> exchange(const std::string& endpoint, const std::string& text,
                                              bool watchOpen = false) {
    return exchangeAfter(nullptr, endpoint, text, watchOpen);
  }

  // An exchange started on the worker's thread once `go` is ready; `started`
  // is set when the thread has begun to wait for it, held up meanwhile.
  std::future<std::optional<Result>> exchangeOnceReady(std::promise<void>& started, std::shared_future<void> go,
                                                       const std::string& endpoint, const std::string& text) {
    return exchangeAfter(
        [&started, go] {
          started.set_value();
          go.wait();
        },
        endpoint, text, false);
  }

  std::size_t openSockets() const { return m_exchanger.openSockets(); }

 private:
  // Starts an exchange on the worker's thread, after `before` if there is one.
  std::future<std::optional<Result>> exchangeAfter(std::function<void()> before, const std::string& endpoint,
                                                   const std::string& text, bool watchOpen) {
    auto promise = std::make_shared<std::promise<std::optional<Result>>>();
    auto future = promise->get_future();
    auto strand = net::asio::make_strand(m_context);
    net::asio::post(strand, [this, strand, before = std::move(before), endpoint, text, watchOpen, promise] {
      if (before) before();
      const bool sent = m_exchanger.exchange(strand, endpoint, text, watchOpen, [promise](Outcome o, std::string t) {
        promise->set_value(Result{o, std::move(t), std::chrono::steady_clock::now()});
      });
      if (!sent) promise->set_value(std::nullopt);
    });
    return future;
  }

  BusExchanger m_exchanger;
  net::asio::io_context m_context{1};
  net::asio::executor_work_guard<net::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

// A reply endpoint the test drives by hand: a ROUTER that hands out each
// request with its envelope and sends replies whenever the test says.
class ManualEndpoint {
 public:
  struct Request {
    std::vector<std::string> envelope;  // up to the empty part
    std::string deadline;               // the part before the text, if any
    std::string text;
  };

  explicit ManualEndpoint(const std::string& name)
      : m_socket(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::router) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::rcvtimeo, 5000);
    m_socket.bind(name);
  }

  Request take() {
    Request request;
    zmq::message_t part;
    EXPECT_TRUE(m_socket.recv(part, zmq::recv_flags::none)) << "no request within 5 s";
    std::vector<std::string> parts{part.to_string()};
    while (part.more() && m_socket.recv(part, zmq::recv_flags::none)) parts.push_back(part.to_string());
    request.text = parts.back();
    parts.pop_back();
    size_t empty = 1;
    while (empty < parts.size() && !parts[empty].empty()) ++empty;
    if (empty + 1 < parts.size()) request.deadline = parts[empty + 1];
    parts.resize(std::min(empty + 1, parts.size()));
    request.envelope = parts;
    return request;
  }

  void reply(const Request& request, const std::string& text) {
    for (const auto& part : request.envelope) m_socket.send(zmq::buffer(part), zmq::send_flags::sndmore);
    m_socket.send(zmq::buffer(text), zmq::send_flags::none);
  }

 private:
  zmq::socket_t m_socket;
};

// How an exchange ended; a failure of the test when it did not end within
// 2 s or was never sent.
Result endOf(std::future<std::optional<Result>>& exchange) {
  if (exchange.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not end within 2 s";
    return {Outcome::failed, "<still waiting>", {}};
  }
  const auto result = exchange.get();
  if (!result) {
    ADD_FAILURE() << "the exchange was not sent";
    return {Outcome::failed, "<not sent>", {}};
  }
  return *result;
}

BusExchanger::Settings quickSettings() {
  BusExchanger::Settings settings;
  settings.wait = 100ms;
  settings.period = 5ms;
  return settings;
}

TEST(BusExchanger, RepliesFindTheirOwnExchangesInWhateverOrderTheyCome) {
  Worker worker(quickSettings());
  ManualEndpoint endpoint("inproc://test/exchanger/order");
  auto first = worker.exchange("inproc://test/exchanger/order", "one");
  auto second = worker.exchange("inproc://test/exchanger/order", "two");
  const auto a = endpoint.take();
  const auto b = endpoint.take();
  ASSERT_EQ(a.text, "one");
  ASSERT_EQ(b.text, "two");
  ASSERT_EQ(a.envelope.size(), 3u) << "peer, exchange id, empty part";
  EXPECT_EQ(a.envelope[1].size(), 8u);
  EXPECT_TRUE(a.envelope[2].empty());
  EXPECT_NE(a.envelope[1], b.envelope[1]);

  endpoint.reply(b, "reply to two");
  endpoint.reply(a, "reply to one");
  const Result two = endOf(second);
  const Result one = endOf(first);
  EXPECT_EQ(one.outcome, Outcome::reply);
  EXPECT_EQ(one.text, "reply to one");
  EXPECT_EQ(two.outcome, Outcome::reply);
  EXPECT_EQ(two.text, "reply to two");
  EXPECT_EQ(worker.openSockets(), 1u) << "both went over the worker's one socket for the endpoint";
}

TEST(BusExchanger, AReplyWhoseSignalASendUsedUpIsStillTakenAtOnce) {
  BusExchanger::Settings settings;
  settings.wait = 10s;
  settings.period = 10s;  // only its reply can end an exchange in time
  Worker worker(settings);
  const std::string name = "inproc://test/exchanger/signal";
  ManualEndpoint endpoint(name);
  auto warmUp = worker.exchange(name, "zero");
  endpoint.reply(endpoint.take(), "reply to zero");
  ASSERT_EQ(endOf(warmUp).text, "reply to zero");

  auto first = worker.exchange(name, "one");
  const auto a = endpoint.take();
  // The reply to "one" comes while the worker's thread is busy; the send of
  // "two" after it takes in the socket's news that the reply came.
  std::promise<void> started;
  std::promise<void> go;
  auto second = worker.exchangeOnceReady(started, go.get_future().share(), name, "two");
  started.get_future().wait();
  endpoint.reply(a, "reply to one");
  std::this_thread::sleep_for(20ms);
  go.set_value();
  EXPECT_EQ(endOf(first).text, "reply to one");
  endpoint.reply(endpoint.take(), "reply to two");
  EXPECT_EQ(endOf(second).text, "reply to two");
}

TEST(BusExchanger, ALateReplyIsDroppedAndNeverAnswersTheNextExchange) {
  Worker worker(quickSettings());
  ManualEndpoint endpoint("inproc://test/exchanger/late");
  auto first = worker.exchange("inproc://test/exchanger/late", "one");
  const auto a = endpoint.take();
  EXPECT_EQ(endOf(first).outcome, Outcome::timedOut);

  auto second = worker.exchange("inproc://test/exchanger/late", "two");
  const auto b = endpoint.take();
  endpoint.reply(a, "late reply to one");
  endpoint.reply(b, "reply to two");
  const Result two = endOf(second);
  EXPECT_EQ(two.outcome, Outcome::reply);
  EXPECT_EQ(two.text, "reply to two");
}

// The request says when its client stops waiting, and the exchange times
// out no sooner: until then the endpoint may still start it.
TEST(BusExchanger, ARequestCarriesTheEndOfItsWaitAndTimesOutNoSooner) {
  Worker worker(quickSettings());
  ManualEndpoint endpoint("inproc://test/exchanger/deadline");
  const auto before = std::chrono::steady_clock::now();
  auto exchange = worker.exchange("inproc://test/exchanger/deadline", "one");
  const auto request = endpoint.take();
  const auto after = std::chrono::steady_clock::now();
  const auto deadline = bus::readDeadlinePart(request.deadline);
  ASSERT_TRUE(deadline.has_value()) << "a deadline part of " << request.deadline.size() << " bytes";
  EXPECT_GE(*deadline, before + 100ms);
  EXPECT_LE(*deadline, after + 100ms);
  const Result result = endOf(exchange);
  EXPECT_EQ(result.outcome, Outcome::timedOut);
  EXPECT_GE(result.at, *deadline);
}

TEST(BusExchanger, MalformedRepliesAreIgnored) {
  Worker worker(quickSettings());
  ManualEndpoint endpoint("inproc://test/exchanger/malformed");
  auto exchange = worker.exchange("inproc://test/exchanger/malformed", "one");
  const auto a = endpoint.take();
  ManualEndpoint::Request noId = a;
  noId.envelope.erase(noId.envelope.begin() + 1);
  endpoint.reply(noId, "no id");
  ManualEndpoint::Request shortId = a;
  shortId.envelope[1].resize(4);
  endpoint.reply(shortId, "short id");
  ManualEndpoint::Request extra = a;
  extra.envelope.push_back("extra");
  endpoint.reply(extra, "one part too many");
  endpoint.reply(a, "the reply");
  const Result result = endOf(exchange);
  EXPECT_EQ(result.outcome, Outcome::reply);
  EXPECT_EQ(result.text, "the reply");
}

TEST(BusExchanger, AWithdrawnEndpointEndsItsWatchingExchangesAndClosesItsSocket) {
  std::atomic<bool> open{true};
  auto settings = quickSettings();
  settings.wait = 10s;  // only the withdrawal can end the wait in time
  settings.isOpen = [&open](const std::string&) { return open.load(); };
  Worker worker(settings);
  ManualEndpoint endpoint("inproc://test/exchanger/withdrawn");
  auto watching = worker.exchange("inproc://test/exchanger/withdrawn", "one", true);
  endpoint.take();
  EXPECT_EQ(watching.wait_for(100ms), std::future_status::timeout);
  open = false;
  EXPECT_EQ(endOf(watching).outcome, Outcome::withdrawn);
  EXPECT_TRUE(testsupport::eventually([&] { return worker.openSockets() == 0; }, 2s));
}

TEST(BusExchanger, SocketsStayBoundedAsEndpointsComeAndGo) {
  auto settings = quickSettings();
  settings.socketsPerWorker = 4;
  Worker worker(settings);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "inproc://test/exchanger/many/" + std::to_string(i);
    ManualEndpoint endpoint(name);
    auto exchange = worker.exchange(name, "hello");
    endpoint.reply(endpoint.take(), "hi " + std::to_string(i));
    const Result result = endOf(exchange);
    EXPECT_EQ(result.outcome, Outcome::reply) << name;
    EXPECT_EQ(result.text, "hi " + std::to_string(i)) << name;
    EXPECT_LE(worker.openSockets(), 4u) << name;
  }
}

}  // namespace
