/*
 * Implements the helpers every component uses on the message bus. announce() pushes endpoint names
 * to the controller's inproc registry sockets. The other helpers send a configuration request and
 * wait for its reply, push without blocking, serve one request on a reply socket, free a bound
 * name, and split a request envelope into its command and arguments.
 */
#include "core/bus.hpp"

#include <spdlog/spdlog.h>

#include "core/message_queue_controller.hpp"

namespace bus {
namespace {

void announce(const std::vector<Endpoint>& endpoints, const char* registry, bool open) {
  auto& controller = MessageQueueController::getInstance();
  zmq::socket_t push(*controller.getSocketContext(), zmq::socket_type::push);
  // A one-second linger gives the queued names time to be delivered after close() on the next
  // line.
  push.set(zmq::sockopt::linger, 1000);
  push.connect(registry);
  for (const auto& endpoint : endpoints) {
    // The kind is stored before the name is pushed, so a reader who sees the endpoint open also
    // finds its kind.
    if (open) controller.noteEndpointKind(endpoint.name, endpoint.kind == EndpointKind::request);
    pushNoWait(push, endpoint.name);
  }
  push.close();
}

}  // namespace

void announceOpen(const std::vector<Endpoint>& endpoints) { announce(endpoints, "inproc://opensocket", true); }

void announceClosed(const std::vector<Endpoint>& endpoints) {
  announce(endpoints, "inproc://closedsocket", false);
}

nlohmann::json requestConfiguration(const std::string& endpoint, const std::string& key) {
  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t req(*context, zmq::socket_type::req);
  // A linger of 0 drops anything unsent when the socket is destroyed.
  req.set(zmq::sockopt::linger, 0);
  req.connect(endpoint);
  const std::string request = nlohmann::json{{"command", key}}.dump();
  try {
    req.send(zmq::buffer(request), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    if (e.num() != EAGAIN) throw;
  }
  zmq::message_t reply;
  for (;;) {
    if (req.recv(reply, zmq::recv_flags::none) && reply.size() > 0) break;
  }
  return nlohmann::json::parse(reply.to_string());
}

bool pushNoWait(zmq::socket_t& socket, const void* data, size_t size) {
  try {
    // With dontwait, a full queue gives an empty result instead of blocking.
    return socket.send(zmq::const_buffer(data, size), zmq::send_flags::dontwait).has_value();
  } catch (const zmq::error_t& e) {
    if (e.num() == EAGAIN) return false;
    throw;
  }
}

bool serveOne(zmq::socket_t& socket, std::chrono::milliseconds timeout, const RequestHandler& handle,
              const std::string& errorReply, spdlog::level::level_enum failureLevel) {
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  // A time-out with no request returns false without touching the socket.
  if (zmq::poll(&item, 1, timeout) == 0) return false;
  zmq::message_t request;
  if (!socket.recv(request, zmq::recv_flags::dontwait)) return false;
  std::string reply;
  try {
    reply = handle(request.to_string());
  } catch (const std::exception& e) {
    spdlog::log(failureLevel, "{0}", e.what());
    // A reply is sent even on failure, because a REP socket must answer before it can receive the
    // next request.
    reply = errorReply;
  }
  try {
    socket.send(zmq::buffer(reply), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    if (e.num() != EAGAIN) throw;
  }
  return true;
}

void unbindAndClose(zmq::socket_t& socket, const std::string& endpoint) {
  if (socket.handle() == nullptr) return;
  try {
    socket.unbind(endpoint);
  } catch (const zmq::error_t&) {
    // Never bound (a constructor that failed part-way): nothing to free.
  }
  // A linger of 0 drops pending messages, so close() does not wait on them.
  socket.set(zmq::sockopt::linger, 0);
  socket.close();
}

Request parseRequest(const std::string& text) {
  Request request;
  request.args = nlohmann::json::parse(text);
  // Missing or non-text "command" throws. Example: {"command":"get","id":3} gives command "get"
  // and args {"id":3}.
  request.command = request.args.at("command").get<std::string>();
  request.args.erase("command");
  return request;
}

}  // namespace bus
