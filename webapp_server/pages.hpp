#pragma once
// The stand-in web app's pages: what the program is, where its API listens
// (the HTTP and camera accessory ports read from the start page's query, the
// WebSocket port from the configuration beside the web-app server), the API
// reference and the firmware update page. Every link between the pages
// carries the query along, so the ports stay shown wherever one goes.

#include <string>

namespace webapp {

struct Page {
  int status = 200;
  std::string body;  // HTML
};

// What the pages know beyond the request.
struct Site {
  std::string websocketPort;  // empty: not known
};

// The page for a request target (path and query). Query values are shown
// (and carried along) only when they have the expected form, so nothing from
// the address ever reaches the page as markup.
Page pageFor(const std::string& target, const Site& site = {});

// The value of `key` in the target's query; empty when missing.
std::string queryValue(const std::string& target, const std::string& key);

// The API reference (docs/API.md as it was at build time).
const std::string& apiReferenceMarkdown();

// The WebSocket port of the configuration file at `path` (its [websocket]
// section's port); empty when the file or the key is missing or the value
// is not a port number.
std::string websocketPortFromConfiguration(const std::string& path);

}  // namespace webapp
