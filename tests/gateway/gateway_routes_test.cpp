/*
 * Checks the gateway's routing helpers through tables of cases, streaming each case's name or
 * input on failure. A request target is cut down to its path, and the path becomes the endpoint
 * "inproc:/" plus the path. A request goes out only when the endpoint is open and the body reads
 * as one JSON value no deeper than 64 levels, rewritten compact with sorted keys. Otherwise the
 * route carries an offline or invalid-path reply and a warning. Separate cases cover which
 * endpoints a WebSocket may reach and the exact bytes of an HTTP response.
 */
#include "gateway/gateway_routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "net/common.hpp"

namespace {

TEST(GatewayRoutes, RequestPathDropsQueryAndFragmentAndTakesThePathOfAnAbsoluteTarget) {
  struct Case {
    std::string target;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/v1/device", "/v1/device"},        {"/v1/device?x=1", "/v1/device"}, {"/v1/device#top", "/v1/device"},
      {"/v1/a%20b?q#f", "/v1/a%20b"},      {"/v1/device/", "/v1/device/"},   {"", ""},
      {"?only", ""},
      {"http://127.0.0.1:32222/v1/device", "/v1/device"},
      {"http://host/v1/device?x=1", "/v1/device"},
      {"https://host:1/v1/a#f", "/v1/a"},
      {"http://host", "/"},
      {"http://host?x=1", "/"},
      {"/v1/a://b", "/v1/a://b"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::requestPath(c.target), c.path) << c.target;
}

TEST(GatewayRoutes, HttpRequestsGoOnlyToOpenRequestEndpoints) {
  const std::set<std::string> open = {"inproc://v1/device", "inproc://v1/bundle/7/status"};
  const auto isOpen = [&open](const std::string& e) { return open.count(e) != 0; };
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::optional<std::string> request;
    std::string reply;
    bool warns;
  };
  // The closed-endpoint cases show openness is decided before the body, so "{{" to a closed
  // endpoint is offline, not invalid. Objects and arrays share one depth count: an object holding
  // 64 arrays is 65 levels and is refused. Brackets inside strings, even after an escaped quote,
  // are not counted. Leading unmatched ']' cannot pull the count below zero and hide the 65 levels
  // that follow.
  const std::vector<Case> cases = {
      {"open, empty body", "/v1/device", "", "{}", "", false},
      {"open, sorted", "/v1/bundle/7/status", R"({"z":0, "a":[1, 2]})", R"({"a":[1,2],"z":0})", "", false},
      {"closed endpoint", "/v1/bundle/8/status", "{}", std::nullopt, gateway::kOffline, true},
      {"closed endpoint with a bad body is still offline", "/v1/x", "{{", std::nullopt, gateway::kOffline, true},
      {"bad body", "/v1/device", "{{", std::nullopt, gateway::kInvalidPath, true},
      {"invalid UTF-8", "/v1/device", "\"\xc3\x28\"", std::nullopt, gateway::kInvalidPath, true},
      {"two values", "/v1/device", "{} {}", std::nullopt, gateway::kInvalidPath, true},
      {"64 levels", "/v1/device", std::string(64, '[') + std::string(64, ']'),
       std::string(64, '[') + std::string(64, ']'), "", false},
      {"65 levels", "/v1/device", std::string(65, '{') + std::string(65, '}'), std::nullopt, gateway::kInvalidPath,
       true},
      {"objects and arrays count alike", "/v1/device", R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}",
       std::nullopt, gateway::kInvalidPath, true},
      {"brackets in strings and escaped quotes", "/v1/device",
       "[\"\\\"" + std::string(100, '[') + "\"]", "[\"\\\"" + std::string(100, '[') + "\"]", "", false},
      {"unbalanced closing brackets do not hide depth", "/v1/device",
       "]]]" + std::string(65, '[') + std::string(65, ']'), std::nullopt, gateway::kInvalidPath, true},
  };
  for (const auto& c : cases) {
    const auto route = gateway::routeHttpRequest(c.path, c.body, isOpen);
    EXPECT_EQ(route.endpoint, "inproc:/" + c.path) << c.name;
    EXPECT_EQ(route.request, c.request) << c.name;
    EXPECT_EQ(route.reply, c.reply) << c.name;
    EXPECT_EQ(!route.warning.empty(), c.warns) << c.name;
  }
  // The offline warning names the endpoint in full.
  EXPECT_EQ(gateway::routeHttpRequest("/v1/x", "", isOpen).warning, "inproc://v1/x is offline.");
}

// Forwarding is allowed where the predicate says the endpoint takes requests, and otherwise only
// for the three exact names listed as true. A trailing slash or any other name is refused.
TEST(GatewayRoutes, WebSocketsReachRequestEndpointsAndTheThreeDocumentedOnes) {
  const auto isRequest = [](const std::string& e) { return e == "inproc://v1/device"; };
  struct Case {
    std::string endpoint;
    bool forwards;
  };
  const std::vector<Case> cases = {
      {"inproc://v1/device", true},           {"inproc://v1/configuration", true},
      {"inproc://v1/link/scan", true},        {"inproc://v1/link/scan_stop", true},
      {"inproc://v1/bundle/1/update_status", false}, {"inproc://v1/link/1/pull_response", false},
      {"inproc://v1/configuration/", false},  {"inproc://opensocket", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::webSocketMayForward(c.endpoint, isRequest), c.forwards) << c.endpoint;
}

// The headers come in a fixed order. Content-Length counts bytes, so the two-byte UTF-8 "é" gives
// 2. Its header starts at offset 49: the 17-byte status line plus the 32-byte CORS line.
TEST(GatewayRoutes, ResponseBytes) {
  EXPECT_EQ(net::httpResponse(""),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n"
            "Content-Type: application/json\r\nallow: GET, POST, HEAD\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(net::httpResponse("\xc3\xa9").find("Content-Length: 2\r\n"), 49u) << "length in bytes";
}

}  // namespace
