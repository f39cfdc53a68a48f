/*
 * Maps a URL path to an inproc bus endpoint and decides whether the gateway forwards a normalized
 * request or answers at once. routeHttpRequest asks the caller's check whether the endpoint is
 * open before it reads the body, and requestText runs the bracket-depth check before the JSON
 * parser, so a deeply nested text is rejected before any parsing.
 */
#include "gateway/gateway_routes.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/log_folding.hpp"

namespace gateway {

// Counts only brackets outside strings: in `{"a":"[[["}` the depth reaches 1, not 4.
void requireNestingWithinLimit(const std::string& text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // A backslash makes the next character plain, so `\"` does not end the string.
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth)
          throw std::invalid_argument("JSON text nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        break;
      case ']':
      case '}':
        // A stray closing bracket never takes the depth below zero; an unbalanced text is left to
        // the parser to reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

std::string endpointFor(const std::string& path) { return "inproc:/" + path; }

std::string requestText(const std::string& body) {
  // An empty body skips both the depth check and the parser.
  if (body.empty()) return "{}";
  requireNestingWithinLimit(body);
  return nlohmann::json::parse(body).dump();
}

HttpRoute routeHttpRequest(const std::string& path, const std::string& body, const EndpointCheck& isOpen) {
  HttpRoute route;
  route.endpoint = endpointFor(path);
  // A closed endpoint is answered before the body is looked at, so its body is never parsed.
  if (!isOpen(route.endpoint)) {
    route.reply = kOffline;
    route.warning = offlineWarning(route.endpoint);
    return route;
  }
  try {
    route.request = requestText(body);
  } catch (const std::exception& e) {
    route.reply = kInvalidPath;
    route.warning = logging::clipped(e.what());
  }
  return route;
}

bool isWebSocketOnlyEndpoint(const std::string& endpoint) {
  return endpoint == "inproc://v1/configuration" || endpoint == "inproc://v1/link/scan" ||
         endpoint == "inproc://v1/link/scan_stop";
}

bool webSocketMayForward(const std::string& endpoint, const EndpointCheck& isRequestEndpoint) {
  return isWebSocketOnlyEndpoint(endpoint) || isRequestEndpoint(endpoint);
}

std::string offlineWarning(const std::string& endpoint) { return logging::clipped(endpoint) + " is offline."; }

}  // namespace gateway
