#pragma once
// AccessorySubscription: a SUB socket connected to one port of a camera
// tracking accessory, subscribed to everything, with the events of its
// connection beside it.
//
// Every message above `maxMessage` bytes is refused by the bus library
// before it is stored, and the library then drops the connection for good:
// unlike after a network failure it never connects again. The owner polls
// events() beside socket(); takeEvents() says whether the accessory has
// answered (its publisher took the connection) and whether the connection
// was dropped, after which the owner opens a fresh subscription (after a
// pause of its choice, so a peer that keeps sending such messages costs one
// connection per pause, not a loop).
//
// One thread only, like the socket it holds.

#include <cstdint>
#include <string>
#include <zmq.hpp>

class AccessorySubscription {
 public:
  struct Settings {
    std::int64_t maxMessage = -1;  // -1: no limit
    int highWaterMark = 0;         // messages waiting at most; 0: the library's
    bool conflate = false;         // keep only the newest message
  };
  struct Events {
    bool answered = false;  // the publisher took the connection
    bool dropped = false;   // the connection is gone
  };

  AccessorySubscription() = default;  // closed
  // Creates the socket and its event monitor and connects to `endpoint`;
  // throws zmq::error_t.
  AccessorySubscription(zmq::context_t& context, const std::string& endpoint, const Settings& settings);
  ~AccessorySubscription();
  AccessorySubscription(AccessorySubscription&& other) noexcept = default;
  AccessorySubscription& operator=(AccessorySubscription&& other) noexcept;

  bool isOpen() const { return m_socket.handle() != nullptr; }
  zmq::socket_t& socket() { return m_socket; }
  // Readable when the connection has changed.
  zmq::socket_t& events() { return m_events; }
  // Takes the events that are waiting, without blocking.
  Events takeEvents();
  void close();

 private:
  zmq::socket_t m_socket;
  zmq::socket_t m_events;
};
