/*
 * Exercises the gateway's WebSocket port end to end. Each test starts a Gateway, announces fake
 * bus endpoints on inproc paths, and connects through WsClient or raw sockets. It then checks the
 * replies, closes, log lines and the requests each endpoint received. The tests cover one-to-one
 * forwarding, one client per path, offline and timeout replies, size and nesting caps, connection
 * and buffer budgets, back-pressure from a client that never reads, and how fast the log grows
 * under a flood of bad messages.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "bus/intake.hpp"
#include "bus/lifecycle.hpp"
#include "core/log_folding.hpp"
#include "core/process.hpp"
#include "gateway/gateway_routes.hpp"
#include "net/common.hpp"
#include "tests/gateway/gateway_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace gatewaytest;
using nlohmann::json;

TEST(WebSocketGateway, AnswersEveryMessageOnOneConnection) {
  Gateway gateway;
  int counter = 0;
  // The counter is shared across all cases, so each reply carries its position in the sequence.
  // The reply also embeds the raw request text, so the exact bytes the device received show up in
  // the reply.
  FakeEndpoint device("inproc://v1/t/wsdevice", [&counter](const std::string& request) {
    return std::optional<std::string>(R"({"n":)" + std::to_string(++counter) + R"(,"request":)" + request + "}");
  });
  ASSERT_TRUE(device.announce());
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsdevice"));
  struct Case {
    std::string name;
    std::string message;
    bool binary;
    std::string expectedReply;
  };
  // The expected numbers 1, 2 and 3 depend on the cases running in this order on one connection.
  // They show that every message got its own reply, with none merged or dropped.
  const std::vector<Case> cases = {
      {"first message", R"({"command":"linkStatus"})", false, R"({"n":1,"request":{"command":"linkStatus"}})"},
      {"second message", R"({"command":"linkStatus"})", false, R"({"n":2,"request":{"command":"linkStatus"}})"},
      {"binary frame, sent unchanged", "{ \"b\" : 1 }", true, R"({"n":3,"request":{ "b" : 1 }})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.write(c.message, c.binary)) << c.name;
    const auto frame = client.read();
    ASSERT_TRUE(frame.ok) << c.name << ": " << frame.error.message();
    EXPECT_TRUE(frame.isText) << c.name;
    EXPECT_EQ(frame.text, c.expectedReply) << c.name;
  }
  client.close();
}

// The configuration path answers over WebSocket, while the same request by HTTP POST gets the
// offline reply.
TEST(WebSocketGateway, ReachesTheConfigurationWhichHttpCallsOffline) {
  Gateway gateway;
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/configuration?from=test"));
  ASSERT_TRUE(client.write(R"({"command":"server"})"));
  const auto frame = client.read();
  ASSERT_TRUE(frame.ok) << frame.error.message();
  const json server = json::parse(frame.text);
  // Ports are compared as strings because the server reply carries them as JSON strings.
  EXPECT_EQ(server.at("websocket").at("port"), std::to_string(gateway.wsPort()));
  EXPECT_EQ(server.at("httpserver").at("port"), std::to_string(gateway.httpPort()));
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/configuration", R"({"command":"server"})")).bytes,
            net::httpResponse(gateway::kOffline));
}

TEST(WebSocketGateway, TheQueryIsNotPartOfThePath) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsquery", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient client;
  // The device must receive exactly "{}". The "?x=1" is dropped from the path lookup and never
  // forwarded.
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsquery?x=1"));
  ASSERT_TRUE(client.write("{}"));
  EXPECT_EQ(client.read().text, "{}");
  EXPECT_EQ(device.requests(), std::vector<std::string>{"{}"});
}

TEST(WebSocketGateway, ASecondClientOnAHeldPathIsShutDownAndTheFirstKeepsWorking) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsheld", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient first;
  ASSERT_TRUE(first.connect(gateway.wsPort(), "/v1/t/wsheld"));
  ASSERT_TRUE(first.write("1"));
  ASSERT_EQ(first.read().text, "1");

  testsupport::LogCapture log;
  {
    WsClient second;
    ASSERT_TRUE(second.connect(gateway.wsPort(), "/v1/t/wsheld")) << "the upgrade itself succeeds";
    second.write("2");  // may or may not reach the socket; it must not be forwarded
    const auto frame = second.read();
    EXPECT_FALSE(frame.ok) << "no frame for a refused client, got: " << frame.text;
    // A timeout would mean the server only kept silent. Any other error means it actually shut the
    // socket.
    EXPECT_NE(frame.error, boost::asio::error::timed_out) << "the connection is shut down";
    second.close();
  }
  // A plain HTTP request on the same path to the WebSocket port closes too.
  EXPECT_EQ(httpExchange(gateway.wsPort(), httpRequest("GET", "/v1/t/wsheld", "")).bytes, "");

  ASSERT_TRUE(first.write("3"));
  const auto frame = first.read();
  ASSERT_TRUE(frame.ok) << frame.error.message();
  EXPECT_EQ(frame.text, "3");
  // "2" is absent: nothing the refused client sent reached the device.
  EXPECT_EQ(device.requests(), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(log.texts().empty());
  first.close();
}

TEST(WebSocketGateway, TheNextClientGetsThePathAfterTheHolderCloses) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsnext", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  {
    WsClient first;
    ASSERT_TRUE(first.connect(gateway.wsPort(), "/v1/t/wsnext"));
    ASSERT_TRUE(first.write("a"));
    ASSERT_EQ(first.read().text, "a");
    first.close();
  }
  // The entry goes when the server sees the close; retry a few times.
  bool answered = false;
  // Up to 50 attempts. Each waits up to 2000 ms for the echo, then pauses 20 ms, to cover the
  // delay before the server notices the first client's close.
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    WsClient next;
    if (!next.connect(gateway.wsPort(), "/v1/t/wsnext") || !next.write("b")) continue;
    const auto frame = next.read(2000ms);
    answered = frame.ok && frame.text == "b";
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

TEST(WebSocketGateway, ASlowEndpointGivesTheErrorFrameAndACloseAndTheWarning) {
  Gateway gateway;
  // hold() never answers, so the gateway's own wait for a reply runs out.
  FakeEndpoint slow("inproc://v1/t/wsslow", FakeEndpoint::hold());
  ASSERT_TRUE(slow.announce());
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsslow"));
  // The capture starts after connecting, so only lines caused by this request are counted.
  testsupport::LogCapture log;
  ASSERT_TRUE(client.write(R"({"command":"wait"})"));
  const auto frame = client.read();
  ASSERT_TRUE(frame.ok) << frame.error.message();
  EXPECT_EQ(frame.text, gateway::kNotProcessed);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Could not get response from zmq socket."});
  EXPECT_EQ(log.lines().at(0).level, spdlog::level::warn);
  // After the error frame, a second read must fail by close, not by timeout.
  const auto after = client.read();
  EXPECT_FALSE(after.ok);
  EXPECT_NE(after.error, boost::asio::error::timed_out) << "the connection is shut down after the frame";
}

TEST(WebSocketGateway, EndpointsThatTakeNoRequestsAnswerOffline) {
  Gateway gateway;
  // Announced with no handler and as a private PULL kind, so it can never answer a request.
  FakeEndpoint statusFeed("inproc://v1/t/wsbundle/update_status", {}, bus::EndpointKind::privatePull);
  ASSERT_TRUE(statusFeed.announce());
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"private PULL endpoint", "/v1/t/wsbundle/update_status"},
      {"never announced", "/v1/t/wsnowhere"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    WsClient client;
    ASSERT_TRUE(client.connect(gateway.wsPort(), c.path)) << c.name;
    ASSERT_TRUE(client.write(R"({"status":1})")) << c.name;
    const auto frame = client.read();
    ASSERT_TRUE(frame.ok) << c.name << ": " << frame.error.message();
    EXPECT_EQ(frame.text, gateway::kOffline) << c.name;
    EXPECT_EQ(log.texts(), std::vector<std::string>{"inproc:/" + c.path + " is offline."}) << c.name;
    client.close();
  }
  EXPECT_TRUE(statusFeed.requests().empty()) << "a device status must never come from a client";
}

TEST(WebSocketGateway, PlainHttpGetsNoBytes) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsplain", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  // A plain request to the WebSocket port gets no response bytes, the server closes the socket,
  // and the device sees nothing.
  const HttpResult result = httpExchange(gateway.wsPort(), httpRequest("POST", "/v1/t/wsplain", "{}"));
  EXPECT_EQ(result.bytes, "");
  EXPECT_TRUE(result.closedByServer);
  EXPECT_TRUE(device.requests().empty());
}

TEST(WebSocketGateway, MessagesOverTheCapCloseTheConnection) {
  ServerOptions options;
  options.limits.messageLimit = 32;
  Gateway gateway(options);
  FakeEndpoint device("inproc://v1/t/wsbig", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsbig"));
  // The write result is ignored because the server may close while the frame is still being sent.
  client.write(std::string(100, 'x'));
  const auto frame = client.read();
  EXPECT_FALSE(frame.ok);
  EXPECT_NE(frame.error, boost::asio::error::timed_out);
  EXPECT_TRUE(device.requests().empty());
}

// nested(3) yields "[[[]]]", an array of depth 3.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(WebSocketGateway, DeeplyNestedMessagesAreAnsweredAsInvalidAndNeverForwarded) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsdeep", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsdeep"));
  struct Case {
    std::string name;
    std::string message;
    std::string expected;
  };
  // Depth 64 is the deepest that passes and 65 the shallowest refused. Brackets inside a JSON
  // string count as text, not nesting.
  const std::vector<Case> cases = {
      {"100,000 levels", nested(100000), gateway::kInvalidPath},
      {"65 levels", nested(65), gateway::kInvalidPath},
      {"64 levels pass unchanged", nested(64), nested(64)},
      {"brackets inside a string do not nest", "\"" + std::string(1000, '[') + "\"",
       "\"" + std::string(1000, '[') + "\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.write(c.message)) << c.name;
    const auto frame = client.read();
    ASSERT_TRUE(frame.ok) << c.name << ": " << frame.error.message();
    EXPECT_EQ(frame.text, c.expected) << c.name;
  }
  // Only the two accepted messages reached the device, in the order they were sent.
  EXPECT_EQ(device.requests(), (std::vector<std::string>{nested(64), "\"" + std::string(1000, '[') + "\""}));
}

TEST(WebSocketGateway, ClientsComingAndGoingOnAMissingPathLeaveNothingBehind) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsafter", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  const size_t before = openDescriptors();
  // A web page reconnecting, again and again, to a dongle that is unplugged.
  for (int i = 0; i < 1100; ++i) {
    // Every path is distinct and none is announced. Every 100th client (i = 0, 100, ..., 1000,
    // eleven in all) sends a frame and must get the offline reply.
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/link/unplugged" + std::to_string(i) + "/command");
    ASSERT_GE(fd, 0) << "client " << i;
    if (i % 100 == 0) {
      ASSERT_TRUE(sendAll(fd, clientFrame("{}"))) << "client " << i;
      EXPECT_EQ(readServerFrame(fd), gateway::kOffline) << "client " << i;
    }
    close(fd);
  }
  // After all the closes, the count of open descriptors must fall back to within 16 of the
  // starting count.
  EXPECT_TRUE(testsupport::eventually([&] { return openDescriptors() <= before + 16; }))
      << openDescriptors() << " descriptors open, " << before << " before";

  // The gateway must still serve announced paths over both HTTP and WebSocket afterwards.
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/wsafter", "{}")).bytes,
            net::httpResponse("{}"));
  WsClient client;
  ASSERT_TRUE(client.connect(gateway.wsPort(), "/v1/t/wsafter"));
  ASSERT_TRUE(client.write("[1]"));
  EXPECT_EQ(client.read().text, "[1]");
}

TEST(WebSocketGateway, IdleWebSocketsLeaveHttpAndNewClientsServed) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsidle", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  std::vector<int> idle;
  for (int i = 0; i < 520; ++i) {
    // 520 clients upgrade on distinct subpaths and then stay silent without closing.
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wsidle/" + std::to_string(i));
    ASSERT_GE(fd, 0) << "client " << i;
    idle.push_back(fd);
  }
  EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/wsidle", R"({"a":1})")).bytes,
            net::httpResponse(R"({"a":1})"));
  // The bare path is not held by any idle client, so the fresh client can take it.
  const int fresh = rawWebSocket(gateway.wsPort(), "/v1/t/wsidle");
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(sendAll(fresh, clientFrame("2")));
  EXPECT_EQ(readServerFrame(fresh), "2");
  close(fresh);
  for (const int fd : idle) close(fd);
}

TEST(WebSocketGateway, ThousandsOfIdleWebSocketsLeaveNewHttpClientsAndWorkingOnesServed) {
  Gateway gateway(cappedAt(64));
  FakeEndpoint device("inproc://v1/t/wscrowd", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient working;
  ASSERT_TRUE(working.connect(gateway.wsPort(), "/v1/t/wscrowd"));
  ASSERT_TRUE(working.write("[0]"));
  ASSERT_EQ(working.read().text, "[0]");
  // Thousands of clients upgrade on paths nobody serves and then send
  // nothing, far more than the cap of connections.
  const size_t crowdSize = std::min<size_t>(2000, static_cast<size_t>(process::raiseOpenFilesLimit()) / 4);
  std::vector<int> crowd;
  for (size_t i = 0; i < crowdSize; ++i) {
    const int fd = connectLoopback(gateway.wsPort());
    ASSERT_GE(fd, 0) << "client " << i;
    // Each sends a raw upgrade request on a path nobody serves and then nothing more.
    ASSERT_TRUE(sendAll(fd, upgradeRequest("/v1/t/made-up/" + std::to_string(i)))) << "client " << i;
    crowd.push_back(fd);
  }
  // While every one of them is open, a new HTTP client is answered at once
  // and the working client goes on being served.
  for (int i = 1; i <= 3; ++i) {
    // Each HTTP exchange must complete within 3000 ms while the whole crowd stays open.
    EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/wscrowd", "{}"), 3000ms).bytes,
              net::httpResponse("{}"))
        << "HTTP client " << i;
    ASSERT_TRUE(working.write("[" + std::to_string(i) + "]"));
    EXPECT_EQ(working.read().text, "[" + std::to_string(i) + "]");
  }
  for (const int fd : crowd) close(fd);
}

TEST(WebSocketGateway, BeyondTheirShareAnUpgradeClosesTheWebSocketIdleLongestOrIsRefused) {
  ServerOptions options = cappedAt(16);
  // Two WebSockets at most. An idle time of 1500 ms decides which one may be displaced.
  options.limits.maxWebSockets = 2;
  options.limits.webSocketIdle = 1500ms;
  Gateway gateway(options);
  FakeEndpoint device("inproc://v1/t/wsshare", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  WsClient talking;
  ASSERT_TRUE(talking.connect(gateway.wsPort(), "/v1/t/wsshare"));
  const int quiet = rawWebSocket(gateway.wsPort(), "/v1/t/wsshare/quiet");
  ASSERT_GE(quiet, 0);
  {
    // Both have just upgraded: a third is refused, with a status.
    const int refused = connectLoopback(gateway.wsPort());
    ASSERT_TRUE(sendAll(refused, upgradeRequest("/v1/t/wsshare/third")));
    std::string answer;
    char buffer[256];
    // Reads until the server closes or the read fails, so the whole refusal is collected.
    for (ssize_t n; (n = recv(refused, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(answer, net::statusResponse("503 Service Unavailable"));
    close(refused);
  }
  // One talks for 2 s, the other sends nothing: a new upgrade closes the
  // quiet one.
  for (int i = 0; i < 4; ++i) {
    // Four rounds of 500 ms keep the talking client active, while the quiet one stays silent for
    // about 2 s, past the 1500 ms idle limit.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(talking.write("[" + std::to_string(i) + "]"));
    EXPECT_EQ(talking.read().text, "[" + std::to_string(i) + "]");
  }
  const int fresh = rawWebSocket(gateway.wsPort(), "/v1/t/wsshare/fresh");
  EXPECT_GE(fresh, 0);
  char byte = 0;
  // recv returning 0 means an orderly close by the server.
  EXPECT_EQ(recv(quiet, &byte, 1, 0), 0) << "the quiet one is closed";
  ASSERT_TRUE(talking.write("[9]"));
  EXPECT_EQ(talking.read().text, "[9]") << "the one at work is kept";
  close(fresh);
  close(quiet);
}

TEST(WebSocketGateway, AHandfulOfUnfinishedMessagesLeaveOthersServed) {
  ServerOptions options;
  // 4 MiB is 4,194,304 bytes. Four holders at 900,000 bytes each buffer 3,600,000, and a fifth
  // would bring that to 4,500,000.
  options.limits.maxBufferedBytes = 4 * 1024 * 1024;  // 1 MiB messages: four and a bit fill it
  Gateway gateway(options);
  FakeEndpoint device("inproc://v1/t/wsheld", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  // Each announces a message of 1,000,000 bytes, sends 900,000 and stops.
  const std::string unfinished = clientFrame(std::string(1000000, 'x')).substr(0, 14 + 900000);
  std::vector<int> holders;
  for (int i = 0; i < 6; ++i) {
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wsheld/" + std::to_string(i));
    ASSERT_GE(fd, 0);
    // The send result is ignored because a holder closed mid-send fails here.
    sendAll(fd, unfinished);  // the one beyond the budget is closed under it
    holders.push_back(fd);
  }
  // Each client on a path of its own: a path is handed to the next client
  // only once the server has seen its holder close.
  std::vector<std::unique_ptr<FakeEndpoint>> own;
  for (int i = 0; i < 5; ++i) {
    own.push_back(std::make_unique<FakeEndpoint>("inproc://v1/t/wsfree/" + std::to_string(i), FakeEndpoint::echo()));
    ASSERT_TRUE(own.back()->announce());
  }
  for (int i = 0; i < 5; ++i) {
    const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wsfree/" + std::to_string(i));
    ASSERT_GE(fd, 0) << "client " << i;
    ASSERT_TRUE(sendAll(fd, clientFrame(R"({"n":2})"))) << "client " << i;
    EXPECT_EQ(readServerFrame(fd), R"({"n":2})") << "client " << i;
    close(fd);
    // Each round also checks that HTTP to the announced path still works while the holders keep
    // their partial messages.
    EXPECT_EQ(httpExchange(gateway.httpPort(), httpRequest("POST", "/v1/t/wsheld", R"({"n":3})")).bytes,
              net::httpResponse(R"({"n":3})"))
        << "client " << i;
  }
  for (const int fd : holders) close(fd);
}

TEST(WebSocketGateway, AClientThatNeverReadsIsNoLongerRead) {
  Gateway gateway;
  const std::string bigReply(64 * 1024, 'r');
  // Each reply is a 64 KiB JSON string plus its quotes.
  FakeEndpoint device("inproc://v1/t/wsdeaf", FakeEndpoint::fixed(R"(")" + bigReply + R"(")"));
  ASSERT_TRUE(device.announce());
  const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wsdeaf");
  ASSERT_GE(fd, 0);
  const int small = 64 * 1024;
  // A small receive buffer and a non-blocking socket make the client's inbound path fill quickly,
  // and let send report a full buffer instead of waiting.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Sends requests and never reads a reply: once its replies fill the way
  // back, the gateway stops taking its requests, and its sends block.
  const std::string frame = clientFrame("\"" + std::string(16 * 1024, 'q') + "\"");
  bool blocked = false;
  size_t offset = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int sent = 0; sent < 4000 && !blocked && std::chrono::steady_clock::now() < deadline;) {
    // Partial sends are tracked by offset. A frame counts as sent only once all its bytes are out.
    const ssize_t n = send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      if (offset == frame.size()) {
        offset = 0;
        ++sent;
      }
      continue;
    }
    // Any error other than a full buffer fails the test.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    // Full for now: blocked for good if it stays full while the gateway works.
    pollfd p{fd, POLLOUT, 0};
    // A one-second wait for writability with no progress counts as blocked.
    blocked = poll(&p, 1, 1000) == 0;
  }
  EXPECT_TRUE(blocked) << "the gateway kept reading a client that never reads";
  // Fewer than 1000 requests forwarded, which is under 64 MiB of replies, shows the gateway
  // stopped reading well short of the 4000 frames.
  EXPECT_LT(device.requests().size(), 1000u);
  close(fd);
}

TEST(WebSocketGateway, AFrameSentWithTheUpgradeRequestIsAnswered) {
  Gateway gateway;
  FakeEndpoint device("inproc://v1/t/wsfast", FakeEndpoint::echo());
  ASSERT_TRUE(device.announce());
  // The first frame travels together with the upgrade request. It must still be answered, and
  // before the second.
  const int fd = rawWebSocket(gateway.wsPort(), "/v1/t/wsfast", clientFrame(R"({"first":1})"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readServerFrame(fd), R"({"first":1})");
  ASSERT_TRUE(sendAll(fd, clientFrame(R"({"second":2})")));
  EXPECT_EQ(readServerFrame(fd), R"({"second":2})");
  close(fd);
  EXPECT_EQ(device.requests(), (std::vector<std::string>{R"({"first":1})", R"({"second":2})"}));
}

// A component's request endpoint, served as the registry serves its own:
// a request that does not parse is answered with the error reply, and the
// parser's error is logged at warn.
class ParsingComponent {
 public:
  // The reply returned for any request that does not parse.
  static constexpr const char* kErrorReply = R"({"result":"request could not be handled"})";

  explicit ParsingComponent(const std::string& name) {
    // The Intake is built in the body, not the initializer list, because it takes m_lifecycle.
    // m_lifecycle is declared after m_requests, so it is constructed only after the unique_ptr
    // member.
    m_requests = std::make_unique<bus::Intake>(m_lifecycle, name, "t-intake");
    m_lifecycle.announce();
    // The serving thread replies with the parsed command for a parseable request. It runs until
    // the lifecycle's stop signal is raised.
    m_lifecycle.start("t-parsing", [this] {
      bus::serveLoop({bus::replier(
                         *m_requests, [](const std::string& text) { return bus::parseRequest(text).command; },
                         kErrorReply, spdlog::level::warn)},
                     m_lifecycle.stopSignal());
    });
  }
  // Stopping first ends the serving thread before m_lifecycle and then m_requests are destroyed.
  ~ParsingComponent() { m_lifecycle.stop(); }

 private:
  std::unique_ptr<bus::Intake> m_requests;
  bus::Lifecycle m_lifecycle;
};

TEST(WebSocketGateway, DistinctLargeMessagesGrowTheLogByAFewKilobytesASecond) {
  Gateway gateway;
  ParsingComponent component("inproc://v1/t/wsflood");
  // Waits until the registry reports this endpoint as present, so the gateway routes to it and
  // does not answer offline.
  ASSERT_TRUE(registrySettles("inproc://v1/t/wsflood", true));
  WsClient toComponent;
  WsClient toConfiguration;
  ASSERT_TRUE(toComponent.connect(gateway.wsPort(), "/v1/t/wsflood"));
  ASSERT_TRUE(toConfiguration.connect(gateway.wsPort(), "/v1/configuration"));
  testsupport::LogCapture log;
  // Each message is distinct and 32 KiB, eighty times the longest line: a
  // text that is no JSON, to both, and to the configuration also a JSON
  // request whose unknown key quotes the message. Each must be answered
  // within the gateway's second, also on a busy machine, so none is larger.
  const std::string filler(32 * 1024, 'A');
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (int n = 0; n < 10; ++n) {
    // The opening quote is never closed, so this text is not JSON. Because n differs, each message
    // is distinct.
    const std::string noJson = R"({"command":")" + std::to_string(n) + filler;
    ASSERT_TRUE(toComponent.write(noJson)) << "message " << n;
    EXPECT_EQ(toComponent.read().text, ParsingComponent::kErrorReply) << "message " << n;
    // Odd n sends the broken text. Even n closes the string and object, giving valid JSON whose
    // command value is the digit followed by the filler. The configuration answers "null" to both.
    ASSERT_TRUE(toConfiguration.write(n % 2 ? noJson : noJson + R"("})")) << "message " << n;
    EXPECT_EQ(toConfiguration.read().text, "null") << "message " << n;
    sent += 2;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const size_t bytes = log.foldedBytes();
  // The budget is (whole seconds elapsed + 1) times (kCallSiteBytes + 2048). For example, 2 s
  // elapsed allows 3 × (kCallSiteBytes + 2048) bytes.
  EXPECT_LE(bytes, static_cast<size_t>(seconds.count() + 1) * (logging::FoldingSink::kCallSiteBytes + 2048))
      << sent << " messages of 32 KiB";
  const auto lines = log.texts();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 checks that the first captured line starts with the JSON library's parse
  // error text.
  EXPECT_EQ(lines.front().rfind("[json.exception.parse_error.101] parse error at line 1", 0), 0u)
      << lines.front().substr(0, 200);
}

}  // namespace
