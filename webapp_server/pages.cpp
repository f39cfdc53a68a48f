#include "webapp_server/pages.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/version.hpp"
#include "webapp_server/markdown.hpp"

namespace webapp {

// The reference text arrives as a character array with a separate size, and apiReferenceMarkdown
// joins the two.
extern const char kApiReference[];
extern const std::size_t kApiReferenceSize;

namespace {

bool isPort(const std::string& text) {
  // The length and digit checks run before stol, so stol never meets non-digits or overflow. "0"
  // and "65536" are rejected.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long value = std::stol(text);
  return value >= 1 && value <= 65535;
}

bool isVersion(const std::string& text) {
  // Only digits and dots, up to 16 characters, as in "1.4.2".
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

std::string shown(const std::string& value, bool valid) { return valid ? value : std::string("unknown"); }

// A port as the program told it, else as the query gives it; "unknown" when
// neither is a port number.
std::string portShown(const std::string& told, const std::string& target, const char* key) {
  if (isPort(told)) return told;
  const std::string queried = queryValue(target, key);
  return shown(queried, isPort(queried));
}

// The query values the pages know, each only when it has its form: what the
// links carry along ("" or "?port=...&...", escaped for an attribute).
std::string carriedQuery(const std::string& target) {
  std::string query;
  const auto add = [&](const char* key, bool (*valid)(const std::string&)) {
    const std::string value = queryValue(target, key);
    if (!valid(value)) return;
    query += (query.empty() ? "?" : "&amp;") + std::string(key) + "=" + value;
  };
  add("port", isPort);
  add("version", isVersion);
  add("vision_port", isPort);
  return query;
}

std::string page(const std::string& title, const std::string& content, const std::string& target,
                 const std::string& style = "max-width:40em") {
  // Title and content are inserted without escaping, so callers pass only fixed text or HTML they
  // have already built.
  const std::string query = carriedQuery(target);
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body style=\"font-family:sans-serif;" + style + ";margin:2em auto\">\n"
         "<p><a id=\"start-link\" href=\"/" + query + "\">Start</a> | <a id=\"docs-link\" href=\"/docs/index.html" +
         query + "\">Documentation</a> | <a id=\"firmware-link\" href=\"/firmware-update" + query +
         "\">Link firmware update</a></p>\n<h1>" + title + "</h1>\n" + content + "\n</body></html>\n";
}

std::string startPage(const std::string& target, const Site& site) {
  // The web-app server is built with the program: its own version stands in
  // when the page is opened without the program's query.
  const std::string queried = queryValue(target, "version");
  // Used when the query has no valid version.
  const std::string version = isVersion(queried) ? queried : std::string(version::kText);
  // The value is computed once because it appears twice, in the label and in the example URL.
  const std::string httpShown = portShown(site.httpPort, target, "port");
  return page("belvantor SDK",
              "<p>The belvantor SDK " + version +
                  " runs on this computer. It finds the Belvantor link dongles and camera-motion devices "
                  "on the USB ports and offers them to your software as a JSON API.</p>\n<ul>\n"
                  "<li>HTTP API port: <b id=\"http-port\">" + httpShown + "</b> (for example POST http://127.0.0.1:" +
                  httpShown + "/v1/device with {\"command\":\"linkStatus\"})</li>\n"
                  "<li>WebSocket API port: <b id=\"websocket-port\">" +
                  shown(site.websocketPort, isPort(site.websocketPort)) +
                  "</b></li>\n<li>Camera accessory port: <b id=\"vision-port\">" +
                  portShown(site.visionPort, target, "vision_port") +
                  "</b></li>\n</ul>\n<p>The documentation page holds the API reference: every endpoint and command. "
                  "The SDK's examples/ folder holds client programs to copy.</p>\n"
                  "<p>This page stands in for the belvantor web app.</p>",
              target);
}

}  // namespace

const std::string& apiReferenceMarkdown() {
  // Built on the first call and shared by every later call.
  static const std::string text(kApiReference, kApiReferenceSize);
  return text;
}

std::string queryValue(const std::string& target, const std::string& key) {
  // The fragment is cut off before the query is searched. Pairs are split on '&', and the first
  // pair whose name matches wins. No percent-decoding is done. For example, "/?a=1&port=80#x" with
  // key "port" gives "80", and a bare "port" with no '=' gives "".
  const std::string beforeFragment = target.substr(0, target.find('#'));
  const auto question = beforeFragment.find('?');
  if (question == std::string::npos) return {};
  const std::string query = beforeFragment.substr(question + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == key) return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    start = end + 1;
  }
  return {};
}

Page pageFor(const std::string& target, const Site& site) {
  // The path runs up to the first '?' or '#', so "/docs/index.html#x" still finds the
  // documentation.
  const std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/" || path == "/index.html") return {200, startPage(target, site)};
  if (path == "/docs/index.html") {
    // The Markdown is converted on the first documentation request and reused after that.
    // Initialization of a function-local static is thread-safe in C++.
    static const std::string reference = markdownToHtml(apiReferenceMarkdown());
    return {200, page("belvantor SDK documentation",
                      "<style>table{border-collapse:collapse}td,th{border:1px solid #aaa;padding:2px 6px;"
                      "vertical-align:top;text-align:left}pre{background:#f4f4f4;padding:6px;overflow-x:auto}"
                      "</style>\n" + reference,
                      target, "max-width:60em")};
  }
  if (path == "/firmware-update") {
    return {200, page("Link firmware update",
                      "<p>Firmware updates are started through the API: \"startLinkRadioFirmwareUpdate\" on "
                      "/v1/link/&lt;linkID&gt; for the dongle's radio, \"startLinkDeviceFirmwareUpdate\" on "
                      "/v1/device for a device.</p>",
                      target)};
  }
  // Any other path gets status 404, still as a full page with the navigation links.
  return {404, page("Not found", "<p>There is no such page.</p>", target)};
}

}  // namespace webapp
