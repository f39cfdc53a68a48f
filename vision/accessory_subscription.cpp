/*
 * Subscribes to every message on one ZeroMQ endpoint and reports, without blocking, whether a peer
 * has completed a handshake or disconnected. It learns this from the library's socket monitor,
 * read through a paired inproc socket. The constructor sets all options before connecting,
 * takeEvents drains the queued monitor events, and close shuts both sockets, as move assignment
 * and destruction also do.
 */
#include "vision/accessory_subscription.hpp"

#include <atomic>
#include <cstring>

AccessorySubscription::AccessorySubscription(zmq::context_t& context, const std::string& endpoint,
                                             const Settings& settings)
    : m_socket(context, zmq::socket_type::sub), m_events(context, zmq::socket_type::pair) {
  m_socket.set(zmq::sockopt::linger, 0);
  m_events.set(zmq::sockopt::linger, 0);
  m_socket.set(zmq::sockopt::maxmsgsize, settings.maxMessage);
  if (settings.highWaterMark > 0) m_socket.set(zmq::sockopt::rcvhwm, settings.highWaterMark);
  if (settings.conflate) m_socket.set(zmq::sockopt::conflate, 1);
  m_socket.set(zmq::sockopt::subscribe, "");
  // The monitor is connected before the socket, so no event is missed.
  static std::atomic<unsigned> monitors{0};
  // The static counter gives every instance in the process its own inproc monitor name, so two
  // monitors never share an address.
  const std::string name = "inproc://accessory-subscription-" + std::to_string(++monitors);
  if (zmq_socket_monitor(m_socket.handle(), name.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) !=
      0) {
    throw zmq::error_t();
  }
  m_events.connect(name);
  m_socket.connect(endpoint);
}

AccessorySubscription::~AccessorySubscription() { close(); }

AccessorySubscription& AccessorySubscription::operator=(AccessorySubscription&& other) noexcept {
  if (this != &other) {
    // The current sockets are closed before the other's are taken, so none is left open.
    close();
    m_socket = std::move(other.m_socket);
    m_events = std::move(other.m_events);
  }
  return *this;
}

AccessorySubscription::Events AccessorySubscription::takeEvents() {
  Events events;
  if (m_events.handle() == nullptr) return events;
  // An event is two parts: its number (16 bits) and value (32 bits), then
  // the endpoint.
  zmq::message_t part;
  while (m_events.recv(part, zmq::recv_flags::dontwait)) {
    // Only an event's first frame has more set; the endpoint frames after it are skipped.
    if (!part.more() || part.size() < sizeof(uint16_t)) continue;
    uint16_t event = 0;
    std::memcpy(&event, part.data(), sizeof event);
    if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) events.answered = true;
    if (event == ZMQ_EVENT_DISCONNECTED) events.dropped = true;
  }
  return events;
}

void AccessorySubscription::close() {
  m_events.close();
  m_socket.close();
}
