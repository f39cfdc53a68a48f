/*
 * Turns a gateway path and body into a bus endpoint and request text, and wraps reply bodies in a
 * fixed HTTP response. routeHttpRequest checks the endpoint before it looks at the body. An
 * offline endpoint therefore gets kOffline even when its body is malformed. The WebSocket side may
 * also forward to the three endpoints isWebSocketOnlyEndpoint names, whatever the given check
 * says.
 */
#include "core/gateway_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/version.hpp"

namespace gateway {

std::string endpointFor(const std::string& path) { return "inproc:/" + path; }

std::string requestText(const std::string& body) {
  if (body.empty()) return "{}";
  // Parsing and dumping again drops the body's whitespace; a body that is not JSON throws here.
  return nlohmann::json::parse(body).dump();
}

HttpRoute routeHttpRequest(const std::string& path, const std::string& body, const EndpointCheck& isOpen) {
  HttpRoute route;
  route.endpoint = endpointFor(path);
  if (!isOpen(route.endpoint)) {
    route.reply = kOffline;
    route.warning = offlineWarning(route.endpoint);
    return route;
  }
  try {
    // On success `reply` stays empty and `request` holds the text to send.
    route.request = requestText(body);
  } catch (const std::exception& e) {
    route.reply = kInvalidPath;
    route.warning = e.what();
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

std::string offlineWarning(const std::string& endpoint) { return endpoint + " is offline."; }

std::string httpResponse(const std::string& body) {
  std::string out;
  out.reserve(160 + body.size());
  out += "HTTP/1.1 200 OK\r\n";
  out += "Access-Control-Allow-Origin: *\r\n";
  // The length counts bytes of the body, not characters.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "allow: GET, POST, HEAD\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string webAppUrl(const std::string& webPort, const std::string& httpPort, const std::string& visionPort) {
  return "http://127.0.0.1:" + webPort + "/?port=" + httpPort + "&version=" + version::kText +
         "&vision_port=" + visionPort;
}

}  // namespace gateway
