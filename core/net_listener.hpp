#pragma once
// A TCP listener: IPv4 address, address and port reuse, TCP_NODELAY and
// close-on-exec on every accepted socket, each connection handed over on a
// strand of its own with its place in the gate. It accepts on every worker
// of its service (one socket each, sharing the port). While the gate is
// full, each acceptor holds the one connection it took and accepts no more
// until a place frees; the others wait in the kernel's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/net_load_gate.hpp"
#include "core/net_tcp_service.hpp"

namespace net {

struct ListenerSettings {
  std::string address;  // IPv4, dotted
  std::uint16_t port = 0;
  Limits limits;
  // Shared with other listeners; null: one of its own, from `limits`.
  std::shared_ptr<LoadGate> gate;
};

// What a connection holds of its listener's gate.
struct ConnectionBudget {
  std::shared_ptr<LoadGate> gate;
  std::shared_ptr<LoadGate::Slot> slot;  // the connection's only holder
};

// Binding or listening failed (address taken, bad address text, ...).
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Accepted = std::function<void(tcp::socket&& socket, ConnectionBudget budget)>;

  // Binds and listens at once; throws ListenError. Accepting starts with run().
  Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted);

  void run();
  // Closes the listening socket; waits until it is closed unless called from
  // a worker. Connections already accepted go on.
  void stop();
  // The bound port (useful when listening on port 0).
  std::uint16_t port() const { return m_port; }

 private:
  struct Acceptor {
    explicit Acceptor(asio::io_context& c)
        : context(c), acceptor(asio::make_strand(c)), retry(acceptor.get_executor()) {}
    asio::io_context& context;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::optional<tcp::socket> parked;  // accepted while the gate was full
  };

  static void open(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);
  void do_accept(Acceptor& a);
  void on_accept(Acceptor& a, beast::error_code ec, tcp::socket socket);
  // Hands the parked connection over once the gate has room, then accepts on.
  void admit(Acceptor& a);

  std::vector<std::unique_ptr<Acceptor>> m_acceptors;
  Accepted m_accepted;
  std::shared_ptr<LoadGate> m_gate;
  std::uint16_t m_port = 0;
};

}  // namespace net
