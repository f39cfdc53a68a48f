#pragma once
// Pieces shared by the network layer: names, limits, the request path, the
// connection ids and the one quiet error reporter.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Limits every listener applies to each of its connections.
struct Limits {
  std::size_t headerLimit = 8192;              // request line and headers
  std::size_t bodyLimit = 1024 * 1024;         // HTTP request body
  std::size_t messageLimit = 1024 * 1024;      // one WebSocket message
  std::chrono::seconds idleTimeout{30};        // reading a request, writing a reply
  // Shared by the listeners of one gate (see load_gate.hpp).
  std::size_t maxConnections = 0;              // 0: from the open-files limit
  std::size_t maxBufferedBytes = 64 * 1024 * 1024;  // request bytes of all connections
  std::size_t ownBytes = 16 * 1024;            // each connection's, outside that budget
  // A connection is closed to make room only after this long without a
  // byte of its request.
  std::chrono::milliseconds evictionGrace{250};
  // Upgraded WebSockets at once (0: half the connection cap), and how long
  // one goes without a message before it may be closed for a new one.
  std::size_t maxWebSockets = 0;
  std::chrono::milliseconds webSocketIdle{5000};
};

// Fires exactly once per connection, when it closes, with the path of the
// last request it read (empty if none).
using ClosedHandler = std::function<void(std::uint64_t connectionId, const std::string& lastPath)>;

// The path part of a request target: the query and the fragment are dropped,
// nothing is decoded. An absolute-form target ("http://host:port/path")
// gives its path ("/" when it has none).
std::string requestPath(beast::string_view target);

// A process-wide unique, never reused connection id.
std::uint64_t nextConnectionId();

// The exact bytes of an HTTP "200 OK" response carrying the JSON `body`, for
// a connection that closes after it.
std::string httpResponse(const std::string& body);

// The bytes of a response that is only its status ("503 Service
// Unavailable"), for a connection that closes after it.
std::string statusResponse(const char* status);

// Reports a failed operation. Ends of connections (closed, reset, timed out,
// cancelled) are normal and stay silent; anything else goes to the debug log.
void fail(const beast::error_code& ec, const char* what);

}  // namespace net
