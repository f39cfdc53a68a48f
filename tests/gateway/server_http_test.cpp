/*
 * Drives a running gateway over loopback sockets and checks, end to end, how it forwards HTTP
 * requests to bus endpoints and what it answers on its own. Each test builds a Gateway from the
 * support header, binds FakeEndpoint doubles under inproc names and announces them, so the
 * gateway's registry shows them open before any request goes out. The endpoints' recorded requests
 * then show what was forwarded. Requests go out as raw bytes through httpExchange or raw WebSocket
 * descriptors, and answers are compared byte for byte with net::httpResponse. Each test opens a
 * LogCapture just before the steps whose log lines it checks.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "gateway/gateway_routes.hpp"
#include "net/common.hpp"
#include "tests/gateway/gateway_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_port.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace gatewaytest;
using nlohmann::json;

// Builds the warning the gateway is expected to log for a body from the nlohmann parser's own
// exception message, so the expectations follow the library's wording instead of copying it. A
// body that does parse yields a text in angle brackets that cannot equal a parser message, so a
// case given valid JSON by mistake fails.
std::string parserText(const std::string& body) {
  try {
    return "<parsed: " + json::parse(body).dump() + ">";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Each case goes through the echo endpoint, so the reply bytes are exactly what the endpoint
// received, and both are compared with the normalised body.
TEST(HttpGateway, ForwardsTheBodyNormalisedAndReturnsTheReplyAsExactBytes) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/echo", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());

  struct Case {
    std::string name;
    std::string request;
    std::string expectedAtEndpoint;
  };
  // Requests paired with the JSON the endpoint should see. For example, {"b":1, "a": 2} arrives as
  // {"a":2,"b":1}, with keys in order and blanks removed, and an empty body arrives as {}.
  const std::vector<Case> cases = {
      {"empty body becomes {}", httpRequest("POST", "/v1/t/echo", ""), "{}"},
      {"keys re-ordered, blanks dropped", httpRequest("POST", "/v1/t/echo", "{\"b\":1, \"a\": 2}"), R"({"a":2,"b":1})"},
      {"query and fragment dropped", httpRequest("GET", "/v1/t/echo?x=1#f", R"({"command":"q"})"),
       R"({"command":"q"})"},
      {"PUT forwarded", httpRequest("PUT", "/v1/t/echo", "[1,2]"), "[1,2]"},
      {"DELETE forwarded", httpRequest("DELETE", "/v1/t/echo", "\"x\""), "\"x\""},
      {"HEAD forwarded and answered with the body", httpRequest("HEAD", "/v1/t/echo", ""), "{}"},
      {"OPTIONS forwarded", httpRequest("OPTIONS", "/v1/t/echo", "7"), "7"},
      {"non-ASCII kept as it is", httpRequest("POST", "/v1/t/echo", "{\"n\":\"\xc3\xa9\"}"), "{\"n\":\"\xc3\xa9\"}"},
      {"closed although the client asks for keep-alive",
       httpRequest("POST", "/v1/t/echo", "{}", "Connection: keep-alive\r\n"), "{}"},
  };
  // The index picks the i-th recorded request. The endpoint records under its mutex before it
  // replies, so waiting for i + 1 requests is bounded.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const HttpResult result = httpExchange(gateway.httpPort(), c.request);
    EXPECT_EQ(result.bytes, net::httpResponse(c.expectedAtEndpoint)) << c.name;
    // EOF must come from the gateway itself, even in the keep-alive case; otherwise httpExchange
    // would only stop at its 5 s deadline.
    EXPECT_TRUE(result.closedByServer) << c.name;
    ASSERT_TRUE(echo.waitForRequests(i + 1)) << c.name;
    EXPECT_EQ(echo.requests().at(i), c.expectedAtEndpoint) << c.name;
  }
  // Pins the full bytes of net::httpResponse, so every comparison above also checks the head: the
  // CORS and allow headers, Connection: close, and a Content-Length of 7 for {"a":1}.
  EXPECT_EQ(net::httpResponse(R"({"a":1})"),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 7\r\n"
            "Content-Type: application/json\r\nallow: GET, POST, HEAD\r\nConnection: close\r\n\r\n{\"a\":1}");
}

// Invalid bodies and names nobody serves get the gateway's own answer bodies and exactly one
// warning each, and nothing reaches an endpoint.
TEST(HttpGateway, AnswersItselfForOfflineAndBadRequests) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/own", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // A private PULL double; its empty Handler is never called, because serve() skips the handler
  // for any kind other than request.
  FakeEndpoint statusFeed("inproc://v1/t/own/update_status", {}, bus::EndpointKind::privatePull);
  ASSERT_TRUE(statusFeed.announce());

  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string expectedBody;
    std::string expectedWarning;
  };
  const std::vector<Case> cases = {
      {"plain words", "/v1/t/own", "plain words", gateway::kInvalidPath, parserText("plain words")},
      {"truncated object", "/v1/t/own", "{\"a\":", gateway::kInvalidPath, parserText("{\"a\":")},
      {"invalid UTF-8", "/v1/t/own", "\"\xff\xfe\"", gateway::kInvalidPath, parserText("\"\xff\xfe\"")},
      {"never announced", "/v1/t/never", "{}", gateway::kOffline, "inproc://v1/t/never is offline."},
      {"configuration is not announced", "/v1/configuration", R"({"command":"server"})", gateway::kOffline,
       "inproc://v1/configuration is offline."},
      {"private PULL endpoint", "/v1/t/own/update_status", R"({"x":1})", gateway::kOffline,
       "inproc://v1/t/own/update_status is offline."},
      {"trailing slash is another name", "/v1/t/own/", "{}", gateway::kOffline, "inproc://v1/t/own/ is offline."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the single-line check sees only this exchange.
    testsupport::LogCapture log;
    const HttpResult result = httpExchange(gateway.httpPort(), httpRequest("POST", c.target, c.body));
    EXPECT_EQ(result.bytes, net::httpResponse(c.expectedBody)) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].text, c.expectedWarning) << c.name;
    EXPECT_EQ(lines[0].level, spdlog::level::warn) << c.name;
  }
  EXPECT_TRUE(echo.requests().empty());
  EXPECT_TRUE(statusFeed.requests().empty()) << "a device status must never come from a client";
}

// The same inproc name is bound, announced, withdrawn and bound again; the gateway must reach the
// second binding and get its new reply.
TEST(HttpGateway, AnEndpointBoundAnewIsReachedAgain) {
  Gateway gateway;
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {{"first binding", R"({"n":1})"}, {"bound again", R"({"n":2})"}};
  for (const auto& c : cases) {
    {
      // The endpoint lives only in this block. Its destructor announces it closed and closes the
      // socket, and the next binding of the name retries for as long as the bus still holds it.
      FakeEndpoint endpoint("inproc://v1/t/rebound", FakeEndpoint::fixed(c.reply));
      ASSERT_TRUE(endpoint.announce()) << c.name;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/rebound", "{}")).bytes,
                  net::httpResponse(c.reply))
            << c.name << ", request " << i;
      }
    }
    // The registry has seen it go before it is bound again.
    ASSERT_TRUE(registrySettles("inproc://v1/t/rebound", false)) << c.name;
  }
}

// A zero-byte reply counts as an answer, not as silence. The 900 ms bound sits below the wait of
// about one second checked in the next test.
TEST(HttpGateway, AnEmptyReplyEndsTheWaitAtOnce) {
  Gateway gateway;
  FakeEndpoint empty("inproc://v1/t/empty", FakeEndpoint::fixed(""));
  ASSERT_TRUE(empty.announce());
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result = httpExchange(gateway.httpPort(), httpRequest("GET", "/v1/t/empty", ""));
  EXPECT_EQ(result.bytes, net::httpResponse(""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "must not wait for the time-out";
}

// hold() never replies. The expected result is an empty body only after at least 900 ms, with no
// log line at all.
TEST(HttpGateway, NoReplyGivesAnEmptyBodyAfterAboutOneSecond) {
  Gateway gateway;
  FakeEndpoint silent("inproc://v1/t/silent", FakeEndpoint::hold());
  ASSERT_TRUE(silent.announce());
  testsupport::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result = httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/silent", "{}"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(result.bytes, net::httpResponse(""));
  EXPECT_TRUE(log.texts().empty());
}

TEST(HttpGateway, AnEndpointWithdrawnDuringTheWaitAnswersOfflineEarly) {
  Gateway gateway;
  // Held by pointer; only the registry is told it is gone, while its socket stays bound. The test
  // therefore checks that the gateway reacts to the announcement alone.
  auto silent = std::make_unique<FakeEndpoint>("inproc://v1/t/leaving", FakeEndpoint::hold());
  ASSERT_TRUE(silent->announce());
  testsupport::LogCapture log;
  // launch::async puts the exchange on its own thread, so the main thread can withdraw the
  // endpoint while the request waits.
  auto pending = std::async(std::launch::async, [&] {
    return httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/leaving", "{}"));
  });
  // The forward must be in flight before the withdrawal. Otherwise an offline answer would only
  // show that the name was closed when the request came in.
  ASSERT_TRUE(silent->waitForRequests(1));
  const auto withdrawn = std::chrono::steady_clock::now();
  bus::announceClosed({{"inproc://v1/t/leaving"}});
  const HttpResult result = pending.get();
  EXPECT_EQ(result.bytes, net::httpResponse(gateway::kOffline));
  // The offline answer must come well before the roughly one-second no-reply wait would have
  // ended.
  EXPECT_LT(std::chrono::steady_clock::now() - withdrawn, 900ms);
  EXPECT_TRUE(log.contains("inproc://v1/t/leaving is offline."));
}

TEST(HttpGateway, SlowEndpointsDoNotHoldUpAFastOne) {
  ServerOptions options;
  options.workerThreads = 2;
  Gateway gateway(options);
  FakeEndpoint slow("inproc://v1/t/slow", FakeEndpoint::hold());
  FakeEndpoint fast("inproc://v1/t/fast", FakeEndpoint::fixed(R"({"result":"ok"})"));
  ASSERT_TRUE(slow.announce());
  ASSERT_TRUE(fast.announce());

  // With two workers and six held forwards, a design that kept a worker per waiting forward would
  // stall here, and neither the six forwards nor the fast reply would get through.
  constexpr int kSlow = 6;  // three times the workers
  std::vector<std::future<HttpResult>> slowClients;
  for (int i = 0; i < kSlow; ++i) {
    slowClients.push_back(std::async(std::launch::async, [&] {
      return httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/slow", "{}"));
    }));
  }
  ASSERT_TRUE(slow.waitForRequests(kSlow)) << "every slow request is forwarded at once";
  const HttpResult quick = httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/fast", "{}"));
  EXPECT_EQ(quick.bytes, net::httpResponse(R"({"result":"ok"})"));
  for (auto& client : slowClients) {
    // wait_for(0ms) checks, without blocking, that each slow client is still unanswered after the
    // fast one was served.
    EXPECT_EQ(client.wait_for(0ms), std::future_status::timeout) << "the fast reply came while slow ones wait";
  }
  // Each slow request then ends with the empty body, once the no-reply wait has run out.
  for (auto& client : slowClients) EXPECT_EQ(client.get().bytes, net::httpResponse(""));
}

TEST(HttpGateway, ForwardsInFlightAreCapped) {
  ServerOptions options;
  // A single place for forwards in flight: the held first request takes it.
  options.maxInFlight = 1;
  Gateway gateway(options);
  FakeEndpoint silent("inproc://v1/t/capped", FakeEndpoint::hold());
  ASSERT_TRUE(silent.announce());
  auto first = std::async(std::launch::async, [&] {
    return httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/capped", "{}"));
  });
  ASSERT_TRUE(silent.waitForRequests(1));
  // Opened after the first request reached the endpoint, so it sees only the refusal.
  testsupport::LogCapture log;
  const HttpResult second = httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/capped", "{}"));
  EXPECT_EQ(second.bytes, net::httpResponse(gateway::kTooManyRequests));
  EXPECT_TRUE(log.contains("Too many requests in flight: inproc://v1/t/capped refused."));
  EXPECT_EQ(first.get().bytes, net::httpResponse(""));
  // The refused request was answered by the gateway and never forwarded.
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(HttpGateway, RequestsOverTheLimitsAreRefused) {
  ServerOptions options;
  // A body of "[" plus 100 ones plus "]" is 102 bytes, over this 64-byte cap. The header case
  // sends an X-Big line of over 9000 bytes.
  options.limits.bodyLimit = 64;
  Gateway gateway(options);
  FakeEndpoint echo("inproc://v1/t/limits", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"body over the cap", httpRequest("POST", "/v1/t/limits", "[" + std::string(100, '1') + "]"),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"headers over 8 KiB", httpRequest("POST", "/v1/t/limits", "{}", "X-Big: " + std::string(9000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    const HttpResult result = httpExchange(gateway.httpPort(), c.request);
    // Only the status line is pinned; the rest of the refusal is left open.
    EXPECT_EQ(result.bytes.substr(0, c.statusLine.size()), c.statusLine) << c.name;
    EXPECT_TRUE(result.closedByServer) << c.name;
  }
  EXPECT_TRUE(echo.requests().empty());
}

// Each listener starts on its own: a port another program holds leaves the
// other API serving, and the log says which listener could not take what.
TEST(HttpGateway, APortTakenByAnotherProgramLeavesTheOtherApiServing) {
  // One echo endpoint serves both rounds: in the first the HTTP port is taken, in the second the
  // WebSocket port.
  FakeEndpoint echo("inproc://v1/t/taken", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  for (const bool httpTaken : {true, false}) {
    const std::string listener = httpTaken ? "HTTP API" : "WebSocket API";
    // Held for the whole round, so the gateway's bind on that port fails while the other port, 0,
    // becomes a free one.
    testsupport::HeldLoopbackPort held;  // a listener without port reuse
    ASSERT_NE(held.port(), 0);
    const auto taken = static_cast<std::uint16_t>(held.port());

    testsupport::LogCapture log;
    Gateway gateway({}, httpTaken ? taken : 0, httpTaken ? 0 : taken);
    const auto lines = log.lines();
    // First finds the generic bind error; the line right after it must name the listener and the
    // address and port it could not take.
    const auto error = std::find_if(lines.begin(), lines.end(), [](const testsupport::LogCapture::Line& line) {
      return line.text == "HTTP Server Error: could not bind to given port. ";
    });
    ASSERT_NE(error, lines.end()) << listener;
    ASSERT_NE(std::next(error), lines.end()) << listener << ": nothing after the error";
    const auto& named = *std::next(error);
    EXPECT_EQ(named.level, spdlog::level::warn) << named.text;
    // rfind at position 0 is a prefix test; the system's reason after the colon is not pinned.
    EXPECT_EQ(named.text.rfind(listener + " could not listen on 127.0.0.1:" + std::to_string(taken) + ": ", 0), 0u)
        << named.text;

    if (httpTaken) {
      WsClient client;
      ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/taken")) << "the WebSocket API serves";
      ASSERT_TRUE(client.write(R"({"a":1})"));
      const auto frame = client.read();
      EXPECT_TRUE(frame.ok) << frame.error.message();
      EXPECT_EQ(frame.text, R"({"a":1})");
      client.close();
    } else {
      EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/taken", R"({"a":1})")).bytes,
                net::httpResponse(R"({"a":1})"))
          << "the HTTP API serves";
    }
    // The listener thread goes on with the key check; a key still ends it.
    gateway.pressKey();
    // listenerEnds polls the watcher's keyPressed before joining, so a listener thread that
    // ignored the key makes it return false instead of hanging on join.
    EXPECT_TRUE(gateway.listenerEnds(5000ms)) << listener;
  }
}

TEST(HttpGateway, AKeyOnStandardInputStopsBothListeners) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/key", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  ASSERT_EQ(httpExchange(gateway.httpPort(), httpRequest("GET", "/v1/t/key", "")).bytes, net::httpResponse("{}"));
  gateway.pressKey();
  ASSERT_TRUE(gateway.listenerEnds(5000ms));
  // connectLoopback returns -1 when connect fails, which is what connectionRefused reports.
  EXPECT_TRUE(connectionRefused(gateway.httpPort()));
  EXPECT_TRUE(connectionRefused(gateway.wsPort()));
}

TEST(HttpGateway, ReadsItsConfiguration) {
  // Opened before the Gateway exists, because the configuration is logged while the gateway
  // starts.
  testsupport::LogCapture log;
  Gateway gateway;
  // The values come from the config.ini that Gateway writes; ports are compared as strings.
  EXPECT_EQ(gateway.server().httpServerConfig().address, "127.0.0.1");
  EXPECT_EQ(gateway.server().httpServerConfig().port, std::to_string(gateway.httpPort()));
  EXPECT_EQ(gateway.server().httpServerConfig().vision_port, "32225");
  EXPECT_EQ(gateway.server().webServerConfig().port, "32223");
  EXPECT_EQ(gateway.server().webSocketConfig().port, std::to_string(gateway.wsPort()));
  // The HTTP section as compact JSON, keys in alphabetical order, with the free port chosen for
  // this run.
  const std::string httpLine = R"({"address":"127.0.0.1","port":")" + std::to_string(gateway.httpPort()) +
                               R"(","vision_port":"32225"})";
  EXPECT_TRUE(log.contains(httpLine));
}

TEST(HttpGateway, DeeplyNestedBodiesAreInvalidAndTheGatewayLivesOn) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/deep", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // 100000 opening brackets and as many closing ones. The single logged line names a limit of 64
  // levels, and the shallow "[[1]]" sent next must still be echoed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  testsupport::LogCapture log;
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/deep", deep)).bytes,
            net::httpResponse(gateway::kInvalidPath));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"JSON text nested deeper than 64 levels"});
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/deep", "[[1]]")).bytes,
            net::httpResponse("[[1]]"));
  // Only the shallow body ever reached the endpoint.
  EXPECT_EQ(echo.requests(), std::vector<std::string>{"[[1]]"});
}

TEST(HttpGateway, ClientTextIsCutInTheLog) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/cut", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string reply;
  };
  // A 100002-byte number with a trailing x, which the parser rejects, and a 4004-byte path nobody
  // serves. Each must log one line of under 300 characters.
  const std::vector<Case> cases = {
      {"a 100 KB number", "/v1/t/cut", "1" + std::string(100000, '2') + "x", gateway::kInvalidPath},
      {"a long path nobody serves", "/v1/" + std::string(4000, 'p'), "{}", gateway::kOffline},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", c.target, c.body)).bytes,
              net::httpResponse(c.reply))
        << c.name;
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_LT(lines[0].size(), 300u) << c.name;
  }
}

TEST(HttpGateway, AnAbsoluteFormTargetReachesItsEndpoint) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/absolute", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // An absolute-form target with scheme, host, port and query; it must be routed by its path
  // alone, with the query dropped.
  const std::string target = "http://127.0.0.1:" + std::to_string(gateway.httpPort()) + "/v1/t/absolute?x=1";
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", target, R"({"b":1})")).bytes,
            net::httpResponse(R"({"b":1})"));
  EXPECT_EQ(echo.requests(), std::vector<std::string>{R"({"b":1})"});
}

TEST(HttpGateway, SilentConnectionsAtTheCapMakeRoomForANewClient) {
  Gateway gateway(cappedAt(8));
  FakeEndpoint echo("inproc://v1/t/turn", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // Counts this process's descriptors, which include the gateway's own ends, so the bound below
  // covers both sides.
  const size_t before = openDescriptors();
  // Upgraded WebSockets are clients at work: they keep their places.
  std::vector<int> working;
  // Paths nobody serves, so each frame sent later is answered offline.
  for (int i = 0; i < 3; ++i) {
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/turn/" + std::to_string(i));
    ASSERT_GE(fd, 0);
    working.push_back(fd);
  }
  // Clients that went quiet after their first byte (the kernel holds back a
  // connection that sent nothing), one that sent half a head and one that
  // never sent the body its head announced, on both ports: far more than
  // the cap.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    // Even i go to the WebSocket port and odd i to the HTTP port, so the half head (i = 11) and
    // the announced but unsent body (i = 13) both sit on the HTTP port.
    const int fd = connectLoopback(i % 2 ? gateway.httpPort() : gateway.wsPort());
    ASSERT_GE(fd, 0);
    if (i == 11) {
      sendAll(fd, "POST /v1/t/turn HTTP/1.1\r\nHo");
    } else if (i == 13) {
      sendAll(fd, "POST /v1/t/turn HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    } else {
      sendAll(fd, "G");
    }
    idle.push_back(fd);
  }
  // A new client is served while every one of them is still open here.
  for (int i = 0; i < 3; ++i) {
    // The 10 s window lets a new client wait while the gateway closes silent connections to make
    // room.
    EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/turn", "{}"), 10000ms).bytes,
              net::httpResponse("{}"))
        << "client " << i;
  }
  // The bound covers the test's own 43 client ends (3 WebSockets and 40 idle), the 8 gateway ends
  // the cap allows, and six descriptors of slack.
  EXPECT_LE(openDescriptors(), before + 43 + 8 + 6) << "the gateway holds no more than its cap";
  for (const int fd : working) {
    ASSERT_TRUE(sendAll(fd, clientFrame("[7]")));
    // readServerFrame returns nothing on close or time-out, so an upgraded connection closed to
    // make room would fail this comparison.
    EXPECT_EQ(readServerFrame(fd), gateway::kOffline) << "an upgraded client kept its place (and is answered)";
  }
  for (const int fd : idle) close(fd);
  for (const int fd : working) close(fd);
}

TEST(HttpGateway, AtTheCapASlowUploadIsKeptWhileSilentConnectionsMakeRoom) {
  Gateway gateway(cappedAt(8));
  FakeEndpoint echo("inproc://v1/t/upload", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // The first client sends its head, then its body a byte every 50 ms; the
  // next seven send half a head and go quiet. The cap is reached.
  const std::string body = "\"" + std::string(30, 'u') + "\"";
  const int upload = connectLoopback(gateway.httpPort());
  ASSERT_GE(upload, 0);
  ASSERT_TRUE(sendAll(upload, "POST /v1/t/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n"));
  std::vector<int> silent;
  // Seven half heads plus the upload fill the cap of 8.
  for (int i = 0; i < 7; ++i) {
    const int fd = connectLoopback(gateway.httpPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /v1/t/upload HTTP/1.1\r\nHo"));
    silent.push_back(fd);
  }
  std::thread uploader([&] {
    for (const char c : body) {
      std::this_thread::sleep_for(50ms);
      if (send(upload, &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  // Once the quiet ones have been silent for longer than the grace, new
  // clients come: room is made for each by closing a silent one.
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/upload", "{}"), 5000ms).bytes,
              net::httpResponse("{}"))
        << "client " << i;
  }
  uploader.join();
  std::string answer;
  char buffer[512];
  // Reads until the gateway closes, bounded by the 5 s receive time-out that connectLoopback sets.
  for (ssize_t n; (n = recv(upload, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(answer, net::httpResponse(body)) << "the upload, never silent for 250 ms, was kept";
  close(upload);
  for (const int fd : silent) close(fd);
}

TEST(HttpGateway, AtTheCapWithNobodyToCloseANewClientWaitsItsTurn) {
  ServerOptions options = cappedAt(4);
  // With four WebSockets allowed, all four places can be held by upgraded clients, leaving nothing
  // that may be closed.
  options.limits.maxWebSockets = 4;  // WebSockets at work may take every place here
  Gateway gateway(options);
  FakeEndpoint echo("inproc://v1/t/wait", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  std::vector<int> working;
  for (int i = 0; i < 4; ++i) {
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wait/" + std::to_string(i));
    ASSERT_GE(fd, 0);
    working.push_back(fd);
  }
  auto waiting = std::async(std::launch::async, [&] {
    return httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/wait", "{}"), 10000ms);
  });
  // After 300 ms the HTTP client must still be waiting, neither served nor refused.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "no upgraded client is closed for it";
  // Closing one WebSocket frees a place, and the waiting client must then get the echo.
  close(working.back());
  working.pop_back();
  EXPECT_EQ(waiting.get().bytes, net::httpResponse("{}")) << "a waiting client is served, not refused";
  for (const int fd : working) close(fd);
}

TEST(HttpGateway, BodiesAnnouncedButNotSentHoldNothingFromOthers) {
  Gateway gateway;  // 1 MiB bodies, 64 MiB for all
  FakeEndpoint echo("inproc://v1/t/announced", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  struct Case {
    std::string name;
    std::string head;
  };
  // A declared length of 1048576 bytes, exactly 1 MiB, and a chunked head with no chunks after it.
  const std::vector<Case> cases = {
      {"a declared length", "POST /v1/t/announced HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"},
      {"a chunked body", "POST /v1/t/announced HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // 64 clients send only the head, 4 KB in all, and go quiet.
    std::vector<int> quiet;
    // If each of these heads reserved its announced 1 MiB, 64 of them would take the whole budget
    // and the ten clients after them would be refused.
    for (int i = 0; i < 64; ++i) {
      const int fd = connectLoopback(gateway.httpPort());
      ASSERT_GE(fd, 0) << c.name;
      ASSERT_TRUE(sendAll(fd, c.head)) << c.name;
      quiet.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/announced", R"({"n":1})")).bytes,
                net::httpResponse(R"({"n":1})"))
          << c.name << ", client " << i;
    }
    for (const int fd : quiet) close(fd);
  }
}

TEST(HttpGateway, SlowBodiesAreHeldWithinOneBudget) {
  ServerOptions options;
  // A 4 MiB budget shared by all connections.
  options.limits.maxBufferedBytes = 4 * 1024 * 1024;
  // The test builds the gate itself and passes it in, so the watcher thread can read how many body
  // bytes are held.
  const auto gate = net::makeGate(options.limits);
  options.gate = gate;
  Gateway gateway(options);
  FakeEndpoint echo("inproc://v1/t/slow", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  // The most the connections hold of their bodies at any moment looked at.
  std::atomic<bool> looking{true};
  std::atomic<size_t> mostHeld{0};
  // Samples every millisecond and keeps the largest pieceBytes value seen.
  std::thread watch([&] {
    while (looking) {
      mostHeld = std::max(mostHeld.load(), gate->pieceBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Each declares a body of nearly 1 MiB and never sends its last bytes.
  const std::string head = "POST /v1/t/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n";
  // 900000 bytes out of a declared 1000000, so no body ever completes.
  const std::string most(900000, ' ');
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = connectLoopback(gateway.httpPort());
    ASSERT_GE(fd, 0);
    // The body goes out only if the head was sent; a connection refused meanwhile may fail either
    // write.
    if (sendAll(fd, head)) sendAll(fd, most);  // a refused one is closed under it
    clients.push_back(fd);
  }
  // The refusals come in as the machine lets them: all are waited for
  // against one deadline.
  constexpr int kRefusals = 56;  // at most four bodies of 1 MB fit in 4 MiB, and a few may pass meanwhile
  int refused = 0;
  std::vector<pollfd> waiting;
  for (const int fd : clients) waiting.push_back({fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Each descriptor that becomes readable is read once and removed; only answers that start with a
  // 503 status line count. The loop ends at 56 refusals, at the 20 s deadline, or when no
  // descriptor is left.
  while (refused < kRefusals && !waiting.empty()) {
    // Rounds up, so a remaining fraction of a millisecond is not taken as 0 and does not end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      std::string answer(64, '\0');
      const ssize_t n = recv(it->fd, &answer[0], answer.size(), 0);
      if (n > 0 && answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) ++refused;
      it = waiting.erase(it);
    }
  }
  looking = false;
  watch.join();
  for (const int fd : clients) close(fd);
  EXPECT_GE(refused, kRefusals);
  // The budget, each connection's own share and a read past it.
  EXPECT_LT(mostHeld.load(), 16u * 1024 * 1024) << "64 bodies of 1 MB would take 64 MB";
  // With every slow client closed, a small request must again be served.
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/slow", "{}")).bytes,
            net::httpResponse("{}"));
}

// The entries of /proc/self/fd are decimal descriptor numbers. The set includes the listing's own
// descriptor, which is already closed when the caller looks at it.
std::set<int> descriptorNumbers() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(HttpGateway, NoOtherListenerSharesItsPorts) {
  Gateway gateway;
  for (const std::uint16_t port : {gateway.httpPort(), gateway.wsPort()}) {
    // A socket that asks for port reuse, as a second copy of the program would.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    // Even with both reuse options the bind must fail with EADDRINUSE on each of the two ports.
    EXPECT_EQ(bound, -1) << "port " << port;
    EXPECT_EQ(error, EADDRINUSE) << "port " << port;
  }
}

TEST(HttpGateway, WarningsAboutPathsAndBodiesOfClientsAreOneKindEach) {
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/kinds", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  testsupport::LogCapture log;
  for (int i = 0; i < 10; ++i) {
    // Ten distinct names nobody serves, each refused as offline.
    httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/missing/" + std::to_string(i), "{}"));
    // One to ten opening braces, each an invalid body with its own parser message.
    httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/kinds", std::string(i + 1, '{')));
  }
  // The log folds lines by their call site: distinct texts from one place
  // are bound as one kind.
  const auto lines = log.lines();
  // Twenty exchanges, one warning each; with the offline and invalid-body warnings, the texts
  // differ from line to line.
  ASSERT_EQ(lines.size(), 20u);
  std::set<std::string> sites;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.callSite.empty()) << line.text;
    sites.insert(line.callSite);
  }
  EXPECT_EQ(sites.size(), 1u) << "both are the gateway's refusal of a request";
}

TEST(HttpGateway, EveryDescriptorTheGatewayOpensIsClosedOnExec) {
  // Descriptors open before the gateway exists are left out of every check below.
  const std::set<int> before = descriptorNumbers();
  Gateway gateway;
  FakeEndpoint echo("inproc://v1/t/cloexec", FakeEndpoint::echo());
  ASSERT_TRUE(echo.announce());
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/cloexec", "{}")).bytes,
            net::httpResponse("{}"));
  // Connections the gateway holds open: one idle after its first byte, one
  // WebSocket.
  const int idle = connectLoopback(gateway.httpPort());
  ASSERT_GE(idle, 0);
  // One byte is enough for the gateway to have accepted the connection and then hold it open while
  // idle.
  ASSERT_TRUE(sendAll(idle, "G"));
  const int ws = rawWebSocket(gateway.wsPort(), "/v1/t/cloexec");
  ASSERT_GE(ws, 0);
  ASSERT_TRUE(sendAll(ws, clientFrame("[]")));
  ASSERT_EQ(readServerFrame(ws), "[]");
  // The gateway's ends of both, once it has taken them.
  const auto connectedEnds = [&] {
    int n = 0;
    for (const int fd : descriptorNumbers()) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (before.count(fd) == 0 && fd != idle && fd != ws &&
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        ++n;
      }
    }
    return n;
  };
  // The gateway takes its connections on its own threads, so this waits up to 2 s for both of its
  // ends to appear.
  testsupport::eventuallyBy(std::chrono::steady_clock::now() + 2s, [&] { return connectedEnds() >= 2; }, 10ms);
  int acceptedSeen = 0;
  for (const int fd : descriptorNumbers()) {
    if (before.count(fd) != 0 || fd == idle || fd == ws) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1) continue;  // closed meanwhile (the directory listing's own)
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> "
                                    << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    // The gateway's side of a connection answers without waiting to
    // gather small writes.
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Descriptors without a peer address, such as listeners or pipes, skip the TCP_NODELAY check;
    // only connected sockets must have it set.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1) << "accepted descriptor " << fd;
    ++acceptedSeen;
  }
  // Exactly two connected gateway ends: the ones for the idle connection and the WebSocket.
  EXPECT_EQ(acceptedSeen, 2) << "the idle connection and the WebSocket";
  close(idle);
  close(ws);
}

}  // namespace
