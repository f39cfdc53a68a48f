// The stand-in web app's pages, from the request target alone.
#include "webapp_server/pages.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WebAppPages, StartPageShowsThePortsOfTheQuery) {
  const auto page = webapp::pageFor("/?port=32222&version=0.9.10&vision_port=32225");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<b id=\"http-port\">32222</b>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<b id=\"vision-port\">32225</b>"), std::string::npos);
  EXPECT_NE(page.body.find("belvantor SDK 0.9.10 runs"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/docs/index.html\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/firmware-update\""), std::string::npos);
  const auto withWs = webapp::pageFor("/?port=1&websocket_port=32224");
  EXPECT_NE(withWs.body.find("<b id=\"websocket-port\">32224</b>"), std::string::npos);
}

TEST(WebAppPages, QueryValuesOfTheWrongFormAreNeverShown) {
  const std::vector<std::string> targets = {
      "/?port=<script>alert(1)</script>&vision_port=0&version=1<b>",
      "/?port=65536&vision_port=-1&version=",
      "/?port=&vision_port=123456",
      "/?port=1e3&vision_port=%33%32",
      "/",
  };
  for (const auto& target : targets) {
    const auto body = webapp::pageFor(target).body;
    EXPECT_EQ(body.find("<script"), std::string::npos) << target;
    EXPECT_EQ(body.find("<b>"), std::string::npos) << target;
    EXPECT_NE(body.find("<b id=\"http-port\">unknown</b>"), std::string::npos) << target;
    EXPECT_NE(body.find("<b id=\"vision-port\">unknown</b>"), std::string::npos) << target;
  }
}

TEST(WebAppPages, QueryValueTable) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/?port=1&vision_port=2", "port", "1"},
      {"/?vision_port=2&port=1", "port", "1"},
      {"/?xport=1&port=2", "port", "2"},
      {"/?port", "port", ""},
      {"/?port=1#port=2", "port", "1"},
      {"/#?port=2", "port", ""},
      {"/?a=1&", "port", ""},
      {"/?a=1&&port=3", "port", "3"},
      {"/path", "port", ""},
  };
  for (const auto& [target, key, value] : cases) EXPECT_EQ(webapp::queryValue(target, key), value) << target;
}

TEST(WebAppPages, ShortPagesAndUnknownPaths) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/docs/index.html", 200, "documentation"},
      {"/docs/index.html?x=1", 200, "documentation"},
      {"/firmware-update", 200, "startLinkRadioFirmwareUpdate"},
      {"/index.html", 200, "HTTP API port"},
      {"/docs/", 404, "Not found"},
      {"/../etc/passwd", 404, "Not found"},
  };
  for (const auto& [target, status, text] : cases) {
    const auto page = webapp::pageFor(target);
    EXPECT_EQ(page.status, status) << target;
    EXPECT_NE(page.body.find(text), std::string::npos) << target;
  }
}

}  // namespace
