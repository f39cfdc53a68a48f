/*
 * Helpers for the HTTP side: reduce a request target to its path, hand out connection numbers,
 * build whole responses with fixed headers that close the connection, and log socket errors other
 * than the usual ends of a connection.
 */
#include "net/common.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

namespace net {

std::string requestPath(beast::string_view target) {
  // Absolute form, as proxies send it: "http://host:port/path?query".
  const auto scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != beast::string_view::npos &&
      target.substr(0, scheme).find_first_of("/?#") == beast::string_view::npos) {
    const auto authority = target.substr(scheme + 3);
    const auto slash = authority.find_first_of("/?#");
    if (slash == beast::string_view::npos || authority[slash] != '/') return "/";
    target = authority.substr(slash);
  }
  const auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

// Relaxed ordering is enough because only distinct values matter; the first number handed out is
// 1.
std::uint64_t nextConnectionId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The length is counted in bytes of the body.
std::string httpResponse(const std::string& body) {
  std::string out;
  out.reserve(160 + body.size());
  out += "HTTP/1.1 200 OK\r\n";
  out += "Access-Control-Allow-Origin: *\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "allow: GET, POST, HEAD\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string statusResponse(const char* status) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Connection ends, aborts and timeouts are expected and stay silent; anything else is logged only
// at debug level.
void fail(const beast::error_code& ec, const char* what) {
  if (ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == beast::error::timeout ||
      ec == http::error::end_of_stream || ec == websocket::error::closed)
    return;
  spdlog::debug("{0}: {1}", what, ec.message());
}

}  // namespace net
