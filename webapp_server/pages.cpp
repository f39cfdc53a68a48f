#include "webapp_server/pages.hpp"

#include <algorithm>
#include <cctype>

namespace webapp {

namespace {

bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long value = std::stol(text);
  return value >= 1 && value <= 65535;
}

bool isVersion(const std::string& text) {
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

std::string shown(const std::string& value, bool valid) { return valid ? value : std::string("unknown"); }

std::string page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body style=\"font-family:sans-serif;max-width:40em;margin:2em auto\">\n<h1>" + title +
         "</h1>\n" + content + "\n<p><a href=\"/\">Start</a> | <a href=\"/docs/index.html\">Documentation</a> | "
         "<a href=\"/firmware-update\">Link firmware update</a></p>\n</body></html>\n";
}

std::string startPage(const std::string& target) {
  const std::string http = queryValue(target, "port");
  const std::string vision = queryValue(target, "vision_port");
  const std::string websocket = queryValue(target, "websocket_port");
  const std::string version = queryValue(target, "version");
  const std::string httpShown = shown(http, isPort(http));
  return page("belvantor SDK",
              "<p>The belvantor SDK " + shown(version, isVersion(version)) +
                  " runs on this computer. It finds the Belvantor link dongles and camera-motion devices "
                  "on the USB ports and offers them to your software as a JSON API.</p>\n<ul>\n"
                  "<li>HTTP API port: <b id=\"http-port\">" + httpShown + "</b> (for example POST http://127.0.0.1:" +
                  httpShown + "/v1/device with {\"command\":\"linkStatus\"})</li>\n"
                  "<li>WebSocket API port: <b id=\"websocket-port\">" +
                  (isPort(websocket) ? websocket : std::string("the websocket port of cfg/config.ini")) +
                  "</b></li>\n<li>Camera accessory port: <b id=\"vision-port\">" + shown(vision, isPort(vision)) +
                  "</b></li>\n</ul>\n<p>This page stands in for the belvantor web app.</p>");
}

}  // namespace

std::string queryValue(const std::string& target, const std::string& key) {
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

Page pageFor(const std::string& target) {
  const std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/" || path == "/index.html") return {200, startPage(target)};
  if (path == "/docs/index.html") {
    return {200, page("belvantor SDK documentation",
                      "<p>Every endpoint takes a JSON request and answers JSON: over HTTP the URL path names the "
                      "endpoint (POST /v1/device, /v1/link/&lt;linkID&gt;, /v1/bundle/&lt;linkID&gt; and "
                      "/v1/bundle/&lt;linkID&gt;/status); over WebSocket the path of the connection does. "
                      "The README of the SDK lists the commands.</p>")};
  }
  if (path == "/firmware-update") {
    return {200, page("Link firmware update",
                      "<p>Firmware updates are started through the API: \"startLinkRadioFirmwareUpdate\" on "
                      "/v1/link/&lt;linkID&gt; for the dongle's radio, \"startLinkDeviceFirmwareUpdate\" on "
                      "/v1/device for a device.</p>")};
  }
  return {404, page("Not found", "<p>There is no such page.</p>")};
}

}  // namespace webapp
