#include "core/net_listener.hpp"

#include <future>

namespace net {

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

Listener::Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted)
    : m_service(service),
      m_context(service.context()),
      m_acceptor(asio::make_strand(service.context())),
      m_retry(m_acceptor.get_executor()),
      m_accepted(std::move(accepted)) {
  try {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(settings.address), settings.port);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.set_option(reuse_port(true));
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
    closed->set_value();
  });
  if (!m_context.get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(2));
}

void Listener::do_accept() {
  m_acceptor.async_accept(asio::make_strand(m_service.nextContext()),
                          beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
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
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  m_accepted(std::move(socket));
  do_accept();
}

}  // namespace net
