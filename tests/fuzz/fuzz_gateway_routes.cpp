// Arbitrary request targets and bodies through the gateway's routing: the
// path taken from the target, the nesting bound and the body's forms. A
// forwarded request must be compact JSON that routes unchanged again, and
// nothing may recurse deeper than the bound allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/gateway_routes.hpp"
#include "net/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the request target, the rest the body.
  const auto newline = input.find('\n');
  const std::string target = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  const std::string path = net::requestPath(target);
  if (path.size() > target.size()) std::abort();
  const auto open = [](const std::string&) { return true; };
  const gateway::HttpRoute route = gateway::routeHttpRequest(path, body, open);
  if (route.endpoint != gateway::endpointFor(path)) std::abort();
  if (route.request) {
    if (!route.reply.empty() || !route.warning.empty()) std::abort();
    const gateway::HttpRoute again = gateway::routeHttpRequest(path, *route.request, open);
    if (again.request != route.request) std::abort();
  } else if (route.reply != gateway::kInvalidPath || route.warning.empty()) {
    std::abort();
  }
  const gateway::HttpRoute closed = gateway::routeHttpRequest(path, body, [](const std::string&) { return false; });
  if (closed.request || closed.reply != gateway::kOffline) std::abort();
  return 0;
}
