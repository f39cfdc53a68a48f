#pragma once
// Plumbing every component shares on the message bus: announcing and
// withdrawing endpoints, asking the configuration service, pushing without
// waiting, and serving a reply socket.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace bus {

// A request endpoint takes client requests (REP); a private endpoint is fed
// by its owner's own components (PULL) and must never be reached by a
// gateway, though it is announced like the others.
enum class EndpointKind { request, privatePull };

struct Endpoint {
  std::string name;
  EndpointKind kind = EndpointKind::request;
};

// Pushes each name, one message per name, to "inproc://opensocket" or
// "inproc://closedsocket" from a short-lived PUSH socket. A name that cannot
// be queued at once is skipped; other failures throw zmq::error_t.
void announceOpen(const std::vector<Endpoint>& endpoints);
void announceClosed(const std::vector<Endpoint>& endpoints);

// Sends {"command": key} to the configuration endpoint and waits for its
// reply, which is returned parsed. There is no time-out: the configuration
// service always answers.
nlohmann::json requestConfiguration(const std::string& endpoint, const std::string& key);

// Sends without waiting; a message that cannot be queued at once is dropped.
// Returns whether it was queued.
bool pushNoWait(zmq::socket_t& socket, const void* data, size_t size);
inline bool pushNoWait(zmq::socket_t& socket, const std::string& text) {
  return pushNoWait(socket, text.data(), text.size());
}

// Waits up to `timeout` for one request on a REP socket and answers it
// exactly once: with what `handle` returns, or, when it throws, with
// `errorReply` after logging the error's text at `failureLevel`. Returns
// whether a request was served.
using RequestHandler = std::function<std::string(const std::string& request)>;
bool serveOne(zmq::socket_t& socket, std::chrono::milliseconds timeout, const RequestHandler& handle,
              const std::string& errorReply, spdlog::level::level_enum failureLevel);

// Frees a bound name at once and closes the socket, so a successor can bind
// the same name right away (a closed socket may keep its inproc name for a
// while otherwise). A socket that is already closed is left alone.
void unbindAndClose(zmq::socket_t& socket, const std::string& endpoint);

// Reads a request envelope: parses the text, takes "command" out of it as a
// text and leaves the remaining members as the arguments. Throws the JSON
// library's errors on bad input.
struct Request {
  std::string command;
  nlohmann::json args;
};
Request parseRequest(const std::string& text);

}  // namespace bus
