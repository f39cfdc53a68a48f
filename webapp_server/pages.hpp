#pragma once
// The stand-in web app's pages: what the program is, where its API listens
// (the ports the program gave the web-app server when it started it, or,
// for a port it did not give, the start page's query), the API reference and
// the firmware update page. Every link between the pages carries the query
// along.

#include <string>

namespace webapp {

struct Page {
  int status = 200;
  std::string body;  // HTML
};

// What the pages know beyond the request: the program's listeners, as it
// told them (empty: not known). A value that is no port number is not shown.
struct Site {
  std::string httpPort;
  std::string websocketPort;
  std::string visionPort;
};

// The page for a request target (path and query). Query values are shown
// (and carried along) only when they have the expected form, so nothing from
// the address ever reaches the page as markup.
Page pageFor(const std::string& target, const Site& site = {});

// The value of `key` in the target's query; empty when missing.
std::string queryValue(const std::string& target, const std::string& key);

// The API reference (docs/API.md as it was at build time).
const std::string& apiReferenceMarkdown();

}  // namespace webapp
