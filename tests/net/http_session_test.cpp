// One request read by an HTTP session: its idle time-out counts from the
// client's last byte, however long the whole request takes to come.
#include "net/http_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http_client.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HttpSession, TheIdleTimeOutCountsFromTheClientsLastByte) {
  net::TcpService service(1, "t-net");
  net::Limits limits;
  limits.idleTimeout = 1s;
  // The handler answers a complete request with its body's size, so "30 bytes" shows the whole
  // 30-byte body was read.
  const auto listener = net::listenHttp(
      service, {"127.0.0.1", 0, limits, nullptr},
      {[](const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
         session->sendAndClose(net::httpResponse(std::to_string(request.body().size()) + " bytes"));
       },
       {}});
  const std::string body(30, 'x');
  const std::string header =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string atOnce;  // sent first
    // Each case trickles 25 or more bytes, at least 2.5 s, more than twice the 1 s idle time-out,
    // so a time-out counted from the request's start would close the connection while bytes still
    // come.
    std::string slowly;  // then a byte every 100 ms (25 or more: well past the time-out)
    std::string rest;    // then at once
    bool answered;
  };
  // The header's last 25 bytes are trickled, so the second case stalls inside the header and not
  // the body.
  const std::size_t tail = 25;
  const std::vector<Case> cases = {
      {"a body a byte every 100 ms", header, body, "", true},
      {"a header a byte every 100 ms", header.substr(0, header.size() - tail), header.substr(header.size() - tail),
       body, true},
      {"silent half-way through the body", header + body.substr(0, 10), "", "", false},
  };
  for (const auto& c : cases) {
    testsupport::RawHttpClient client(listener->port());
    const auto start = std::chrono::steady_clock::now();
    // A send that throws means the server closed while the client was still sending; that case
    // fails and the next one still runs.
    try {
      client.send(c.atOnce);
      for (const char byte : c.slowly) {
        std::this_thread::sleep_for(100ms);
        client.send(std::string(1, byte));
      }
      client.send(c.rest);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": closed while the client was sending, "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count()
                    << " ms in (" << e.what() << ")";
      continue;
    }
    if (c.answered) {
      EXPECT_TRUE(client.readUntil("30 bytes", 5s)) << c.name << ": " << client.received();
    } else {
      // Timed from the client's last byte: the close must come no sooner than about the 1 s
      // time-out (900 ms leaves timer slack), and the partial request gets no answer.
      const auto silent = std::chrono::steady_clock::now();
      EXPECT_TRUE(client.waitForClose(10s)) << c.name;
      EXPECT_GE(std::chrono::steady_clock::now() - silent, 900ms) << c.name;
      EXPECT_EQ(client.received(), "") << c.name;
    }
  }
  listener->stop();
}

}  // namespace
