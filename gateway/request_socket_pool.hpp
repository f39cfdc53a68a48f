#pragma once
// Idle request (REQ) sockets of the gateways, kept per endpoint and per
// network worker so a request pays neither for creating, connecting and
// closing a socket nor for adding its notification descriptor to the
// worker's event loop and taking it out again. Only a socket that got the
// reply to its last request comes back (so no late reply can reach the next
// request); a socket whose endpoint went away fails to send at once and is
// replaced by a fresh one.
//
// A socket's descriptor is watched on the I/O context it was taken for: it
// goes back to that context's idle list only. clear() must run before the
// contexts are destroyed.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "net/common.hpp"

// A request socket and its notification descriptor, registered with one I/O
// context's event loop. close() takes the descriptor out of the loop, then
// closes the socket; the destructor does the same.
class BusRequestSocket {
 public:
  BusRequestSocket(net::asio::io_context& context, std::shared_ptr<zmq::socket_t> socket);
  ~BusRequestSocket();

  BusRequestSocket(const BusRequestSocket&) = delete;
  BusRequestSocket& operator=(const BusRequestSocket&) = delete;

  zmq::socket_t& socket() { return *m_socket; }
  // Readable when the socket may have a message (edges only: look at
  // ZMQ_EVENTS after queuing a wait).
  net::asio::posix::stream_descriptor& descriptor() { return m_descriptor; }
  net::asio::io_context& context() { return m_context; }
  void close();

 private:
  net::asio::io_context& m_context;
  std::shared_ptr<zmq::socket_t> m_socket;
  net::asio::posix::stream_descriptor m_descriptor;
};

class RequestSocketPool {
 public:
  using Factory = std::function<std::shared_ptr<zmq::socket_t>(const std::string& endpoint)>;
  using Socket = std::shared_ptr<BusRequestSocket>;

  RequestSocketPool(std::size_t capacity, Factory factory);
  ~RequestSocketPool();

  // An idle socket for `endpoint` on `context` (`reused` set), or a new one.
  Socket take(net::asio::io_context& context, const std::string& endpoint, bool& reused);
  // A new socket for `endpoint` on `context`, never an idle one.
  Socket open(net::asio::io_context& context, const std::string& endpoint);
  // Keeps a socket whose exchange ended with its reply; closes it when full.
  void giveBack(const std::string& endpoint, Socket socket);
  // Closes the idle sockets of an endpoint that is no longer open.
  void drop(const std::string& endpoint);
  // Closes every idle socket.
  void clear();
  std::size_t idle() const;

 private:
  using Key = std::pair<const net::asio::io_context*, std::string>;

  const std::size_t m_capacity;
  Factory m_factory;
  mutable std::mutex m_mutex;
  std::map<Key, std::vector<Socket>> m_idle;
  std::size_t m_count = 0;
};
