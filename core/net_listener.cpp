/*
 * Accepts TCP connections with one acceptor per worker context, all bound to one address and port
 * through SO_REUSEPORT, each working on a strand of its own. An accepted socket is parked by
 * on_accept, then admit asks the gate for a slot. With a slot, the socket and its budget go to the
 * accepted handler and accepting resumes. Without one, the gate is asked to call back when a place
 * frees, and that acceptor stays idle until then.
 */
#include "core/net_listener.hpp"

#include <sys/ioctl.h>

#include <future>

namespace net {

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Asio opens and accepts sockets without close-on-exec; no child may hold one.
// One call per connection (fcntl would need two: read the flags, write them).
void closeOnExec(int fd) { ::ioctl(fd, FIOCLEX); }

}  // namespace

// A null settings.gate gives this listener a gate of its own built from settings.limits; a shared
// gate makes the caps hold across every listener using it.
Listener::Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted)
    : m_accepted(std::move(accepted)),
      m_gate(settings.gate ? settings.gate
                           : std::make_shared<LoadGate>(settings.limits.maxConnections,
                                                        settings.limits.maxBufferedBytes)) {
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4(settings.address), settings.port);
    for (std::size_t i = 0; i < service.contextCount(); ++i) {
      m_acceptors.push_back(std::make_unique<Acceptor>(service.context(i)));
      open(m_acceptors.back()->acceptor, endpoint);
      // The others join the port the first was given (it may have asked for 0).
      if (i == 0) endpoint.port(m_acceptors.front()->acceptor.local_endpoint().port());
    }
    // With port 0 the first acceptor gets a port from the system, say 40123; the others bind 40123
    // too, which the reuse_port option set in open allows, and port() reports it.
    m_port = endpoint.port();
  } catch (const std::exception& e) {
    throw ListenError(settings.address + ":" + std::to_string(settings.port) + ": " + e.what());
  }
}

void Listener::open(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  acceptor.open(endpoint.protocol());
  closeOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.set_option(reuse_port(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

void Listener::run() {
  for (auto& a : m_acceptors) {
    // run needs the Listener to be owned by a shared_ptr, as each handler keeps it alive through
    // shared_from_this.
    asio::dispatch(a->acceptor.get_executor(), [self = shared_from_this(), a = a.get()] { self->do_accept(*a); });
  }
}

void Listener::stop() {
  std::vector<std::future<void>> closing;
  for (auto& a : m_acceptors) {
    auto closed = std::make_shared<std::promise<void>>();
    // From a worker, its own acceptor is closed after this returns: waiting
    // for it here would wait for ourselves.
    if (!a->context.get_executor().running_in_this_thread()) closing.push_back(closed->get_future());
    asio::post(a->acceptor.get_executor(), [self = shared_from_this(), a = a.get(), closed] {
      beast::error_code ec;
      a->retry.cancel();
      a->acceptor.close(ec);
      // A socket parked while the gate was full is closed here without ever being handed over; it
      // holds no slot.
      a->parked.reset();
      closed->set_value();
    });
  }
  // One deadline for all acceptors, so stop waits at most two seconds in total.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& c : closing) c.wait_until(deadline);
}

void Listener::do_accept(Acceptor& a) {
  if (!a.acceptor.is_open()) return;
  // Each accepted socket gets a new strand on this acceptor's context.
  a.acceptor.async_accept(asio::make_strand(a.context), [self = shared_from_this(), &a](beast::error_code ec,
                                                                                        tcp::socket socket) {
    self->on_accept(a, ec, std::move(socket));
  });
}

void Listener::on_accept(Acceptor& a, beast::error_code ec, tcp::socket socket) {
  // Closing the acceptor aborts the pending accept, which ends the loop here without a retry.
  if (ec == asio::error::operation_aborted || !a.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    fail(ec, "accept");
    a.retry.expires_after(std::chrono::milliseconds(50));
    a.retry.async_wait([self = shared_from_this(), &a](beast::error_code wait) {
      if (!wait) self->do_accept(a);
    });
    return;
  }
  closeOnExec(socket.native_handle());
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  a.parked.emplace(std::move(socket));
  admit(a);
}

void Listener::admit(Acceptor& a) {
  if (!a.parked || !a.acceptor.is_open()) return;
  std::shared_ptr<LoadGate::Slot> slot = m_gate->tryConnection();
  if (!slot) {
    std::weak_ptr<Listener> weak = shared_from_this();
    // The gate runs the callback on whatever thread frees a place, so admit is posted back to the
    // acceptor's strand; the weak pointer lets a destroyed listener drop it. admit asks the gate
    // again and waits again if another caller took the place first.
    return m_gate->whenConnectionFree([weak, &a] {
      if (auto self = weak.lock()) asio::post(a.acceptor.get_executor(), [self, &a] { self->admit(a); });
    });
  }
  tcp::socket socket = std::move(*a.parked);
  a.parked.reset();
  m_accepted(std::move(socket), ConnectionBudget{m_gate, std::move(slot)});
  do_accept(a);
}

}  // namespace net
