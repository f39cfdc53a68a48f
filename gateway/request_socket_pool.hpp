#pragma once
// Idle request (REQ) sockets of the HTTP gateway, kept per endpoint so a
// request does not pay for creating, connecting and closing a socket. Only a
// socket that got the reply to its last request comes back (so no late reply
// can reach the next request); a socket whose endpoint went away fails to
// send at once and is replaced by a fresh one.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <zmq.hpp>

class RequestSocketPool {
 public:
  using Factory = std::function<std::shared_ptr<zmq::socket_t>(const std::string& endpoint)>;

  RequestSocketPool(std::size_t capacity, Factory factory);

  // An idle socket for `endpoint` (`reused` set), or a new one.
  std::shared_ptr<zmq::socket_t> take(const std::string& endpoint, bool& reused);
  // Keeps a socket whose exchange ended with its reply; closes it when full.
  void giveBack(const std::string& endpoint, std::shared_ptr<zmq::socket_t> socket);
  // Closes the idle sockets of an endpoint that is no longer open.
  void drop(const std::string& endpoint);
  std::size_t idle() const;

 private:
  const std::size_t m_capacity;
  Factory m_factory;
  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<std::shared_ptr<zmq::socket_t>>> m_idle;
  std::size_t m_count = 0;
};
