#include "net/websocket_session.hpp"

#include <sstream>

namespace net {

namespace {

// How long a shut-down connection may take to close from the client's side.
constexpr std::chrono::seconds kShutdownLinger{5};

// Most bytes of a message taken in one read.
constexpr std::size_t kReadChunk = 16 * 1024;

// Bytes read from the socket ahead of the request parser.
constexpr std::size_t kRequestBuffer = 16 * 1024;

}  // namespace

WebSocketSession::WebSocketSession(tcp::socket&& socket, const Limits& limits, ConnectionBudget budget,
                                   const WebSocketHandlers& handlers)
    : m_id(nextConnectionId()),
      m_limits(limits),
      m_budget(std::move(budget)),
      m_messageBytes(m_budget.gate),
      m_ws(std::move(socket)),
      m_buffer(kRequestBuffer),
      m_handlers(std::make_shared<const WebSocketHandlers>(handlers)),
      m_linger(m_ws.get_executor()) {}

WebSocketSession::~WebSocketSession() { closeOnce(); }

void WebSocketSession::run() {
  asio::dispatch(m_ws.get_executor(), [self = shared_from_this()] {
    self->m_budget.listAsEvictable(self, beast::get_lowest_layer(self->m_ws), &WebSocketSession::closeOnce);
    self->do_read_request();
  });
}

void WebSocketSession::do_read_request() {
  m_parser.emplace();
  m_parser->header_limit(static_cast<std::uint32_t>(m_limits.headerLimit));
  m_parser->body_limit(m_limits.headerLimit);
  beast::get_lowest_layer(m_ws).expires_after(m_limits.idleTimeout);
  http::async_read(beast::get_lowest_layer(m_ws), m_buffer, *m_parser,
                   beast::bind_front_handler(&WebSocketSession::on_read_request, shared_from_this()));
}

void WebSocketSession::on_read_request(beast::error_code ec, std::size_t) {
  if (ec) {
    fail(ec, "websocket request");
    return closeOnce();
  }
  auto request = m_parser->release();
  m_path = requestPath(request.target());
  if (!websocket::is_upgrade(request)) return closeOnce();  // no HTTP service on this port
  if (!m_budget.listAsWebSocket(shared_from_this(), m_ws.get_executor(), &WebSocketSession::closeOnce)) {
    return refuseUpgrade();
  }

  beast::get_lowest_layer(m_ws).expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = m_limits.idleTimeout;
  timeouts.idle_timeout = m_limits.idleTimeout;
  timeouts.keep_alive_pings = true;  // an idle but live client answers the pings
  m_ws.set_option(timeouts);
  m_ws.read_message_max(m_limits.messageLimit);
  m_ws.auto_fragment(false);
  m_ws.text(true);
  acceptUpgrade(request);
}

void WebSocketSession::acceptUpgrade(const http::request<http::string_body>& request) {
  // From here on the buffer holds one message (the stream limits its size)
  // and the read in progress.
  m_buffer.max_size(m_limits.messageLimit + kReadChunk);
  if (m_buffer.size() == 0) {
    return m_ws.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
  }
  // The client wrote frames behind its request: hand the stream the request
  // and those bytes together, so they are read as the first frames.
  std::ostringstream handshake;
  handshake << request;
  std::string bytes = handshake.str() + beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  m_ws.async_accept(asio::buffer(bytes), beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
}

void WebSocketSession::refuseUpgrade() {
  // Every place kept for WebSockets is at work: the client is told, and the
  // connection closes once it is.
  static const std::string refusal = statusResponse("503 Service Unavailable");
  auto& stream = beast::get_lowest_layer(m_ws);
  stream.expires_after(m_limits.idleTimeout);
  asio::async_write(stream, asio::buffer(refusal),
                    [self = shared_from_this()](beast::error_code, std::size_t) { self->closeOnce(); });
}

void WebSocketSession::on_accept(beast::error_code ec) {
  if (ec) {
    fail(ec, "websocket accept");
    return closeOnce();
  }
  m_upgraded = true;
  m_budget.evictable.reset();
  if (m_handlers->connected) m_handlers->connected(shared_from_this());
  if (!m_shutDown && !m_shutdownAfterWrites) do_read();
}

void WebSocketSession::do_read() {
  if (m_reading || m_closed) return;
  if (!m_writes.empty() && !m_shutDown) {
    m_readWanted = true;  // the reply to the last message is not written yet
    return;
  }
  m_readWanted = false;
  m_reading = true;
  m_ws.async_read_some(m_buffer, kReadChunk,
                       beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
}

void WebSocketSession::on_read(beast::error_code ec, std::size_t) {
  m_reading = false;
  if (ec) {
    fail(ec, "websocket read");
    return closeOnce();
  }
  if (m_budget.webSocket) m_budget.webSocket->heard();  // a message's bytes: at work
  if (!m_messageBytes.hold(m_buffer.size())) return closeOnce();  // beyond what all may buffer
  if (!m_ws.is_message_done()) return do_read();
  std::string payload = beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  m_messageBytes.reset();
  if (m_shutDown || m_shutdownAfterWrites || !m_handlers->message) return do_read();  // dropped
  m_handlers->message(shared_from_this(), std::move(payload), !m_ws.got_text());
}

void WebSocketSession::readNext() {
  asio::dispatch(m_ws.get_executor(), [self = shared_from_this()] { self->do_read(); });
}

void WebSocketSession::send(std::string text) {
  asio::dispatch(m_ws.get_executor(),
                 [self = shared_from_this(), t = std::move(text)]() mutable { self->enqueue(std::move(t)); });
}

void WebSocketSession::sendAndShutdown(std::string text) {
  asio::dispatch(m_ws.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
    self->m_shutdownAfterWrites = true;
    self->enqueue(std::move(t));
  });
}

void WebSocketSession::shutdown() {
  asio::dispatch(m_ws.get_executor(), [self = shared_from_this()] {
    self->m_shutdownAfterWrites = true;
    if (self->m_writes.empty()) self->startShutdown();
  });
}

void WebSocketSession::enqueue(std::string text) {
  if (m_closed || m_shutDown) return;
  m_writes.push_back(std::move(text));
  if (m_writes.size() == 1) do_write();
}

void WebSocketSession::do_write() {
  m_ws.async_write(asio::buffer(m_writes.front()),
                   beast::bind_front_handler(&WebSocketSession::on_write, shared_from_this()));
}

void WebSocketSession::on_write(beast::error_code ec, std::size_t) {
  m_writes.pop_front();
  if (ec) {
    fail(ec, "websocket write");
    m_writes.clear();
    return closeOnce();
  }
  if (!m_writes.empty()) return do_write();
  if (m_shutdownAfterWrites) return startShutdown();
  if (m_readWanted) do_read();
}

void WebSocketSession::startShutdown() {
  if (m_shutDown || m_closed) return;
  m_shutDown = true;
  // It only lingers for the client to close: room may be made with it.
  m_budget.webSocket.reset();
  m_budget.listAsEvictable(shared_from_this(), beast::get_lowest_layer(m_ws), &WebSocketSession::closeOnce);
  beast::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
  m_linger.expires_after(kShutdownLinger);
  m_linger.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->closeOnce();
  });
  do_read();  // until the client closes its side
}

void WebSocketSession::closeOnce() {
  if (m_closed) return;
  m_closed = true;
  m_linger.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(m_ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  m_messageBytes.reset();
  m_budget.evictable.reset();
  m_budget.webSocket.reset();
  m_budget.slot.reset();
  if (m_handlers->closed) m_handlers->closed(m_id, m_path);
}

std::shared_ptr<Listener> listenWebSocket(TcpService& service, const ListenerSettings& settings,
                                          WebSocketHandlers handlers) {
  const Limits limits = settings.limits;
  auto shared = std::make_shared<const WebSocketHandlers>(std::move(handlers));
  auto listener =
      std::make_shared<Listener>(service, settings, [limits, shared](tcp::socket&& socket, ConnectionBudget budget) {
        std::make_shared<WebSocketSession>(std::move(socket), limits, std::move(budget), *shared)->run();
      });
  listener->run();
  return listener;
}

}  // namespace net
