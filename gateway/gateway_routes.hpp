#pragma once
// How the API gateways map a request to a message-bus endpoint and to the
// replies they give themselves. Free functions, no sockets.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace gateway {

// The gateway's own replies.
inline const std::string kOffline = R"({"result":"offline"})";
inline const std::string kNotProcessed = R"({"result":"request could not be processed"})";
inline const std::string kInvalidPath = R"({"result":"invalid path"})";
// The text an endpoint's intake answers when its own requests are too many
// (bus::kTooManyRequests).
inline const std::string kTooManyRequests = R"({"result":"too many requests"})";

// Deepest nesting of arrays and objects accepted in a JSON text from outside.
constexpr std::size_t kMaxJsonDepth = 64;

// Throws std::invalid_argument if `text`, read as JSON, nests arrays and
// objects deeper than kMaxJsonDepth. Looks at brackets only (strings
// skipped), so it bounds what any parser of the text will recurse into.
void requireNestingWithinLimit(const std::string& text);

// "inproc:/" followed by the URL path.
std::string endpointFor(const std::string& path);

// The request text an endpoint receives: {} for an empty body, otherwise the
// body as compact JSON with keys in ascending order. Throws the parser's
// error for anything that is not one JSON value (invalid UTF-8 included),
// and for nesting beyond kMaxJsonDepth.
std::string requestText(const std::string& body);

using EndpointCheck = std::function<bool(const std::string& endpoint)>;

// What the HTTP gateway does with one request: forward `request` to
// `endpoint`, or answer `reply` at once (and log `warning`, if any, at warn
// level). `isOpen` tells whether an endpoint is an open request endpoint.
struct HttpRoute {
  std::string endpoint;
  std::optional<std::string> request;
  std::string reply;
  std::string warning;
};
HttpRoute routeHttpRequest(const std::string& path, const std::string& body, const EndpointCheck& isOpen);

// The endpoints the WebSocket gateway reaches beside the announced request
// endpoints: never announced, but documented for clients.
bool isWebSocketOnlyEndpoint(const std::string& endpoint);
// Whether the WebSocket gateway may forward a message to `endpoint`.
bool webSocketMayForward(const std::string& endpoint, const EndpointCheck& isRequestEndpoint);

// "{0} is offline."
std::string offlineWarning(const std::string& endpoint);

}  // namespace gateway
