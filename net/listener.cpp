#include "net/listener.hpp"

#include <sys/ioctl.h>

#include <future>

namespace net {

namespace {

// Asio opens and accepts sockets without close-on-exec; no child may hold one.
// One call per connection (fcntl would need two: read the flags, write them).
void closeOnExec(int fd) { ::ioctl(fd, FIOCLEX); }

}  // namespace

Listener::Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted)
    : m_service(service),
      m_context(service.context(0)),
      m_acceptor(asio::make_strand(m_context)),
      m_retry(m_acceptor.get_executor()),
      m_accepted(std::move(accepted)),
      m_gate(settings.gate ? settings.gate
                           : std::make_shared<LoadGate>(settings.limits.maxConnections,
                                                        settings.limits.maxBufferedBytes, settings.limits.ownBytes)) {
  try {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(settings.address), settings.port);
    m_acceptor.open(endpoint.protocol());
    closeOnExec(m_acceptor.native_handle());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    m_port = m_acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw ListenError(settings.address + ":" + std::to_string(settings.port) + ": " + e.what());
  }
}

void Listener::run() {
  asio::dispatch(m_acceptor.get_executor(), [self = shared_from_this()] { self->do_accept(); });
}

void Listener::stop() {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(m_acceptor.get_executor(), [self = shared_from_this(), closed] {
    beast::error_code ec;
    self->m_retry.cancel();
    self->m_acceptor.close(ec);
    self->m_parked.reset();
    closed->set_value();
  });
  // From the acceptor's own worker the close runs after this returns:
  // waiting for it here would wait for ourselves.
  if (!m_context.get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(2));
}

void Listener::do_accept() {
  if (!m_acceptor.is_open()) return;
  asio::io_context& worker = m_service.context(m_next++ % m_service.contextCount());
  m_acceptor.async_accept(asio::make_strand(worker), [self = shared_from_this()](beast::error_code ec,
                                                                                 tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    fail(ec, "accept");
    m_retry.expires_after(std::chrono::milliseconds(50));
    m_retry.async_wait([self = shared_from_this()](beast::error_code wait) {
      if (!wait) self->do_accept();
    });
    return;
  }
  closeOnExec(socket.native_handle());
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  m_parked.emplace(std::move(socket));
  admit();
}

void Listener::admit() {
  if (!m_parked || !m_acceptor.is_open()) return;
  std::shared_ptr<LoadGate::Slot> slot = m_gate->tryConnection();
  if (!slot) {
    std::weak_ptr<Listener> weak = shared_from_this();
    return m_gate->whenConnectionFree([weak] {
      if (auto self = weak.lock()) asio::post(self->m_acceptor.get_executor(), [self] { self->admit(); });
    });
  }
  tcp::socket socket = std::move(*m_parked);
  m_parked.reset();
  m_accepted(std::move(socket), ConnectionBudget{m_gate, std::move(slot), nullptr});
  do_accept();
}

}  // namespace net
