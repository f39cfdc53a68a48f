#pragma once
// A TCP listener: one IP address (an IPv6 one takes IPv6 clients only; see
// ListenerGroup for the addresses a configured address stands for),
// address reuse (for a port in TIME_WAIT;
// never port reuse, so a port another program listens on is refused),
// TCP_NODELAY (set on the listening socket, which the accepted ones take
// over), close-on-exec on every accepted socket, and connections handed
// over once the client's first bytes are in (TCP_DEFER_ACCEPT), each on a
// strand of its own with its place in the gate. One socket accepts, on the
// first worker, taking every connection that waits; each connection goes
// to the worker the service picks for it (see tcp_service.hpp), which adds
// it to its own event loop. While the gate is full, it holds the one
// connection it took, makes room for it (see load_gate.hpp) and accepts no
// more until the gate hands it a place (in turn with the other listeners
// waiting); the others wait in the kernel's queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/load_gate.hpp"
#include "net/tcp_service.hpp"

namespace net {

struct ListenerSettings {
  std::string address;  // an IP address: IPv4 dotted, or IPv6
  std::uint16_t port = 0;
  Limits limits;
  // Shared with other listeners; null: one of its own, from `limits`.
  std::shared_ptr<LoadGate> gate;
};

// The gate `limits` describe, for listeners to share.
std::shared_ptr<LoadGate> makeGate(const Limits& limits);

// The rate policy of every connection's stream: no limit; and each read that
// brought bytes is told to the connection's listing in the gate, while it
// has one, so that its silence counts from its last byte, however its
// request is read, and noted for the connection's own idle time-out.
class HeardPolicy {
 public:
  // Reads are told to `*listing` whenever it is set (strand only).
  void tell(const std::unique_ptr<LoadGate::Listing>* listing) { m_listing = listing; }
  // When a read last brought bytes (strand only).
  std::chrono::steady_clock::time_point lastHeard() const { return m_lastHeard; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) {
    if (n == 0) return;
    m_lastHeard = std::chrono::steady_clock::now();
    if (m_listing != nullptr && *m_listing) (*m_listing)->heard();
  }
  void transfer_write_bytes(std::size_t) noexcept {}
  void on_timer() noexcept {}

  const std::unique_ptr<LoadGate::Listing>* m_listing = nullptr;
  std::chrono::steady_clock::time_point m_lastHeard{};
};

// The TCP stream of a connection.
using Stream = beast::basic_stream<tcp, asio::any_io_executor, HeardPolicy>;

// What a connection holds of its listener's gate.
struct ConnectionBudget {
  std::shared_ptr<LoadGate> gate;
  std::shared_ptr<LoadGate::Slot> slot;  // the connection's only holder
  // Set while the connection may be closed to make room.
  std::unique_ptr<LoadGate::Listing> evictable;
  // Set while it is an upgraded WebSocket at work.
  std::unique_ptr<LoadGate::Listing> webSocket;
  TcpService::Share worker;  // its place on its worker

  // Lists the connection that owns this budget (as a member) as one that
  // may be closed to make room, the bytes read on `stream` telling it when
  // the client was last heard: `close` then runs on the stream's strand,
  // unless the connection has left the list meanwhile, in which case it
  // makes room in its stead. The listing keeps the connection alive no
  // longer than it would be.
  template <class Connection>
  void listAsEvictable(const std::shared_ptr<Connection>& connection, Stream& stream, void (Connection::*close)()) {
    std::weak_ptr<Connection> weak = connection;
    ConnectionBudget* const budget = this;
    asio::any_io_executor strand = stream.get_executor();
    stream.rate_policy().tell(&evictable);
    evictable = gate->evictable([weak, strand, budget, close] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(strand, [self, budget, close] {
        if (budget->evictable) return ((*self).*close)();
        budget->gate->makeRoom();
      });
    });
  }

  // Takes a place among the upgraded WebSockets for the connection that
  // owns this budget; false when it is refused. Closed to make room for
  // another, it runs `close` on `strand`.
  template <class Connection>
  bool listAsWebSocket(const std::shared_ptr<Connection>& connection, asio::any_io_executor strand,
                       void (Connection::*close)()) {
    std::weak_ptr<Connection> weak = connection;
    webSocket = gate->webSocket([weak, strand, close] {
      if (auto self = weak.lock()) asio::post(strand, [self, close] { ((*self).*close)(); });
    });
    return webSocket != nullptr;
  }
};

// Binding or listening failed (address taken, bad address text, ...):
// what() is "<address>:<port>: <reason>".
class ListenError : public std::runtime_error {
 public:
  ListenError(std::string address, std::uint16_t port, std::string reason)
      : std::runtime_error(address + ":" + std::to_string(port) + ": " + reason),
        m_address(std::move(address)),
        m_port(port),
        m_reason(std::move(reason)) {}
  const std::string& address() const { return m_address; }
  std::uint16_t port() const { return m_port; }
  const std::string& reason() const { return m_reason; }

 private:
  std::string m_address;
  std::uint16_t m_port;
  std::string m_reason;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Accepted = std::function<void(tcp::socket&& socket, ConnectionBudget budget)>;

  // Binds and listens at once; throws ListenError. Accepting starts with run().
  Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted);
  ~Listener();

  void run();
  // Closes the listening socket; waits until it is closed unless called from
  // a worker. Connections already accepted go on.
  void stop();
  // The bound port (useful when listening on port 0).
  std::uint16_t port() const { return m_port; }

 private:
  // Takes the connections that wait, then waits for more.
  void do_accept();
  void on_ready(beast::error_code ec);
  // Hands the parked connection over once the gate has room; false while
  // it waits for room.
  bool admit();
  void handOver(int fd, std::shared_ptr<LoadGate::Slot> slot);
  void closeParked();

  TcpService& m_service;
  asio::io_context& m_context;  // the acceptor's
  tcp::acceptor m_acceptor;
  asio::steady_timer m_retry;
  int m_parked = -1;                    // accepted while the gate was full
  std::shared_ptr<LoadGate::Slot> m_handed;  // a place the gate handed over for it
  std::size_t m_next = 0;               // the worker the next connection goes to
  Accepted m_accepted;
  std::shared_ptr<LoadGate> m_gate;
  std::uint16_t m_port = 0;
  tcp m_protocol = tcp::v4();  // the acceptor's, which accepted sockets share
};

// A configured address that no listener can take: no such address or host
// name, or none of its addresses belongs to this computer. what() says why.
class AddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One address a configured address is listened on.
struct ListenAddress {
  std::string ip;            // as ListenerSettings takes it
  bool counterpart = false;  // added for the other family, not named by the configured address
};

// The addresses a configured address stands for: an IP address itself, or
// each address a host name resolves to; and beside the loopback or the
// wildcard address of one family that of the other (127.0.0.1 and ::1,
// 0.0.0.0 and ::), so that a client of "localhost" reaches this program
// whichever family it tries first, and no other program can take the other
// family's address at this program's port. Throws AddressError when none of
// them can be listened on (the port aside).
std::vector<ListenAddress> listeningAddresses(const std::string& address);

// "127.0.0.1:32222", "[::1]:32222".
std::string endpointText(const std::string& ip, std::uint16_t port);

// The listeners of one configured address: one per address it stands for,
// all on one port.
class ListenerGroup {
 public:
  // Makes the listener on `ip` and `port`; throws ListenError.
  using Listen = std::function<std::shared_ptr<Listener>(const std::string& ip, std::uint16_t port)>;
  // What came of one address.
  struct Result {
    ListenAddress address;
    std::string where;  // endpointText of the address and the port
    std::string error;  // empty: listening
  };

  // Listens on each of listeningAddresses(address), in its order, on `port`
  // (0: the port the first one gets, for all of them); an address that
  // cannot be listened on is a Result with its error. Throws AddressError.
  ListenerGroup(const std::string& address, std::uint16_t port, const Listen& listen);

  bool empty() const { return m_listeners.empty(); }
  const std::vector<Result>& results() const { return m_results; }
  // The port listened on.
  std::uint16_t port() const { return m_port; }
  // Stops each listener (see Listener::stop).
  void stop();

 private:
  std::vector<std::shared_ptr<Listener>> m_listeners;
  std::vector<Result> m_results;
  std::uint16_t m_port = 0;
};

// The warning for an address added for the other family (`result`, not
// listening) beside the configured `address`: "<name> could not listen on
// <where> (<IPv4 or IPv6> beside <address>): <reason>."
void warnOtherFamily(const std::string& name, const std::string& address, const ListenerGroup::Result& result);

// Starts the listeners of one configured `address` and `port` (a decimal
// text) with `listen` (see ListenerGroup), and logs what came of each under
// the listener's `name` ("HTTP API"): "<name> listening on <where>." (the
// port it got), or, when an address the configured one names cannot be
// listened on (ListenError, AddressError, a port text that is no port), the
// warning "HTTP Server Error: could not bind to given port. " and after it
// "<name> could not listen on <where>: <reason>.". An address added for the
// other family that cannot be listened on is one warning naming the family.
// Null when nothing could listen. Each listener is started on its own, so
// one that fails leaves the others.
std::shared_ptr<ListenerGroup> listenAndLog(const std::string& name, const std::string& address,
                                            const std::string& port, const ListenerGroup::Listen& listen);

}  // namespace net
