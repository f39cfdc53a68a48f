// The stand-in web app's pages, from the request target and the ports the
// program told the web-app server.
#include "webapp_server/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "webapp_server/markdown.hpp"

namespace {

// With no Site given, the query alone supplies the HTTP port, the vision port and the version. No
// query key fills the WebSocket slot, so it reads "unknown". Links repeat the query with each &
// written as &amp; so it is valid inside an HTML attribute.
TEST(WebAppPages, StartPageShowsThePortsOfTheQuery) {
  const auto page = webapp::pageFor("/?port=32222&version=0.9.10&vision_port=32225");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<b id=\"http-port\">32222</b>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<b id=\"vision-port\">32225</b>"), std::string::npos);
  EXPECT_NE(page.body.find("belvantor SDK 0.9.10 runs"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/docs/index.html?port=32222&amp;version=0.9.10&amp;vision_port=32225\""),
            std::string::npos);
  EXPECT_NE(page.body.find("href=\"/firmware-update?port=32222&amp;version=0.9.10&amp;vision_port=32225\""),
            std::string::npos);
  EXPECT_NE(page.body.find("<b id=\"websocket-port\">unknown</b>"), std::string::npos)
      << "a query does not give the WebSocket port";
}

// The ports the program told the web-app server are shown however the page
// is opened, before any the query gives; a value that is no port number is
// never shown.
TEST(WebAppPages, StartPageShowsThePortsTheProgramTold) {
  // The Site takes the told ports in the order HTTP, WebSocket, vision, as the expectations below
  // show: 32222 for HTTP, 32224 for WebSocket and 32225 for vision.
  const webapp::Site site{"32222", "32224", "32225"};
  // The bare root, the named index page, a query naming different ports for all three, and a query
  // whose value is markup must all show the told ports unchanged.
  const std::vector<std::string> targets = {"/", "/index.html", "/?port=1&vision_port=2&websocket_port=3",
                                            "/?port=<b>"};
  for (const auto& target : targets) {
    const auto body = webapp::pageFor(target, site).body;
    EXPECT_NE(body.find("<b id=\"http-port\">32222</b>"), std::string::npos) << target << "\n" << body;
    // The told HTTP port also fills the example request address, not only the port badge.
    EXPECT_NE(body.find("POST http://127.0.0.1:32222/v1/device"), std::string::npos) << target;
    EXPECT_NE(body.find("<b id=\"websocket-port\">32224</b>"), std::string::npos) << target;
    // The version appears even for targets whose query names none, so with a Site the version
    // shown does not come from the query.
    EXPECT_NE(body.find("belvantor SDK 0.9.10 runs"), std::string::npos) << target;
    EXPECT_NE(body.find("<b id=\"vision-port\">32225</b>"), std::string::npos) << target;
  }
  // Only the HTTP port told: the others come from the query, or are unknown.
  const auto partly = webapp::pageFor("/?vision_port=32300", webapp::Site{"32222", "", ""}).body;
  EXPECT_NE(partly.find("<b id=\"vision-port\">32300</b>"), std::string::npos) << partly;
  EXPECT_NE(partly.find("<b id=\"websocket-port\">unknown</b>"), std::string::npos) << partly;
  // Every told value fails validation: 99999 lies above the TCP port range, "<b>" is markup, and
  // "0" is refused as well. None of them may appear anywhere in the body, and the slots read
  // unknown.
  const auto bad = webapp::pageFor("/", webapp::Site{"99999", "<b>", "0"}).body;
  EXPECT_EQ(bad.find("99999"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("<b>"), std::string::npos) << bad;
  EXPECT_NE(bad.find("<b id=\"http-port\">unknown</b>"), std::string::npos) << bad;
  EXPECT_NE(bad.find("<b id=\"vision-port\">unknown</b>"), std::string::npos) << bad;
}

// Every page links to the others with the query's valid values, so the
// ports stay shown wherever one goes.
TEST(WebAppPages, LinksCarryTheValidQueryAlong) {
  // Each pair is a target and the query string every link must carry. Keys come out in one fixed
  // order (port, version, vision_port) whatever order the target used. Each invalid value is
  // dropped on its own, and when nothing valid is left there is no '?' at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs/index.html?port=32222&version=0.9.10&vision_port=32225",
       "?port=32222&amp;version=0.9.10&amp;vision_port=32225"},
      {"/firmware-update?vision_port=32225&port=32222", "?port=32222&amp;vision_port=32225"},
      {"/?port=<b>&version=0.9.10&vision_port=99999", "?version=0.9.10"},
      {"/docs/index.html", ""},
  };
  for (const auto& [target, query] : cases) {
    const auto body = webapp::pageFor(target).body;
    // The expected href is the path with the query appended, so an empty query expects a bare "/"
    // here.
    EXPECT_NE(body.find("id=\"start-link\" href=\"/" + query + "\""), std::string::npos) << target << "\n" << body;
    EXPECT_NE(body.find("id=\"docs-link\" href=\"/docs/index.html" + query + "\""), std::string::npos) << target;
    EXPECT_NE(body.find("id=\"firmware-link\" href=\"/firmware-update" + query + "\""), std::string::npos) << target;
  }
  // The start page reached through a carried query shows the same HTTP port again.
  const auto back = webapp::pageFor("/?port=32222&version=0.9.10&vision_port=32225").body;
  EXPECT_NE(back.find("<b id=\"http-port\">32222</b>"), std::string::npos);
}

// The reference's text reaches the page only as escaped text; only the few
// Markdown constructs become markup, and links only to harmless targets.
TEST(WebAppPages, MarkdownIsEscapedAndLinksAreSafe) {
  // Each tuple holds Markdown input, HTML the output must contain, and a string that must appear
  // nowhere in it. Headings get an id slug that is lowercased, with punctuation turned into
  // hyphens ("/v1/link/<linkID>" becomes "v1-link-linkid"). A javascript: link keeps only its text
  // plus the ')' after the first closing parenthesis. A pipe inside backticks does not split a
  // table cell. An indented line continues its list item.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>", "<script"},
      {"## `/v1/link/<linkID>`", "<h2 id=\"v1-link-linkid\"><code>/v1/link/&lt;linkID&gt;</code></h2>", "<linkID>"},
      {"[x](javascript:alert(1))", "<p>x)</p>", "javascript"},
      {"[docs](API.md) and [site](https://example.org/a?b=1&c=2)",
       "<p><a href=\"API.md\">docs</a> and <a href=\"https://example.org/a?b=1&amp;c=2\">site</a></p>", "&c="},
      {"| a | `b|c` |\n|---|---|\n| <i> | **x** |",
       "<table>\n<tr><th>a</th><th><code>b|c</code></th></tr>\n<tr><td>&lt;i&gt;</td><td><b>x</b></td></tr>\n</table>",
       "<i>"},
      {"```\n<b>\\\n```", "<pre><code>&lt;b&gt;\\\n</code></pre>", "<b>"},
      {"- one\n  more\n- two", "<ul>\n<li>one more</li>\n<li>two</li>\n</ul>", "<li>-"},
      {"\"quoted\" 'text'", "<p>&quot;quoted&quot; &#39;text&#39;</p>", "\"quoted"},
  };
  for (const auto& [markdown, html, absent] : cases) {
    const std::string out = webapp::markdownToHtml(markdown);
    EXPECT_NE(out.find(html), std::string::npos) << markdown << "\n" << out;
    EXPECT_EQ(out.find(absent), std::string::npos) << markdown << "\n" << out;
  }
}

// Each target's port values break a rule: markup, 0, above 65535, negative, empty, six digits,
// exponent form, or percent-encoded. The version "1<b>" and the empty version are not shown
// either.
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

// Each tuple holds a target, a key and the expected queryValue. Keys must match whole, the first
// occurrence wins, and a key without '=' gives empty. Anything after '#' is ignored, even a '?'
// inside it. Empty pairs are skipped, and a path without a query gives empty.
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

// Only exact known paths are served, and the query does not change which page is chosen. A bare
// directory and a path containing ".." both give 404.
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
