// GCC reports Beast's request parser (its optional content length) as maybe
// uninitialised once inlined here; a known false positive of the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "vision/accessory_connection.hpp"

#include <algorithm>

namespace asio = net::asio;
namespace beast = net::beast;
namespace http = net::http;

AccessoryConnection::AccessoryConnection(net::tcp::socket&& socket, const net::Limits& limits,
                                         net::ConnectionBudget budget, RequestHandler onRequest,
                                         ClosedHandler onClosed)
    : m_limits(limits),
      m_budget(std::move(budget)),
      m_stream(std::move(socket)),
      m_onRequest(std::move(onRequest)),
      m_onClosed(std::move(onClosed)),
      m_writer(m_stream, limits.idleTimeout, "accessory write", [this] {
        // This close callback drops the connection from the evictable list and reports its path to
        // the closed handler. Since it uses shared_from_this, the object must be owned by a
        // shared_ptr, as listenAccessoryHttp arranges.
        m_budget.evictable.reset();
        if (m_onClosed) m_onClosed(shared_from_this(), m_path);
      }) {}

AccessoryConnection::~AccessoryConnection() {
  beast::error_code ignored;
  // Closing with an error_code means the destructor never throws, even when the socket is already
  // closed.
  m_stream.socket().close(ignored);
}

void AccessoryConnection::run() {
  // Dispatching onto the stream's executor runs the budget listing and the first read on the
  // connection's strand. The captured self keeps the object alive until then.
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
    // Until its request is read it may be closed to make room.
    self->m_budget.listAsEvictable(self, self->m_stream, &AccessoryConnection::closeOnce);
    self->do_read();
  });
}

// m_path is read only once m_haveRequest is true, and that flag is stored after m_path is
// assigned; before that an empty string is returned.
std::string AccessoryConnection::path() const { return m_haveRequest.load() ? m_path : std::string(); }

void AccessoryConnection::do_read() {
  // A new parser is created for the read, since a Beast request parser handles only one message.
  m_parser.emplace();
  m_parser->header_limit(static_cast<std::uint32_t>(m_limits.headerLimit));
  // Only GET requests come here: a body is never needed, so no more than a
  // header's worth of one is held.
  m_parser->body_limit(std::min<std::uint64_t>(m_limits.bodyLimit, m_limits.headerLimit));
  // One deadline covers the whole header and body read; when it expires the read fails and the
  // connection closes.
  m_stream.expires_after(m_limits.idleTimeout);
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void AccessoryConnection::on_read(beast::error_code ec, std::size_t) {
  // Only the two limit errors get a status reply before closing; any other error closes without
  // one.
  if (ec == http::error::body_limit) {
    return enqueue(std::make_shared<const std::string>(net::statusResponse("413 Payload Too Large")), true);
  }
  if (ec == http::error::header_limit) {
    return enqueue(std::make_shared<const std::string>(net::statusResponse("431 Request Header Fields Too Large")), true);
  }
  if (ec) {
    net::fail(ec, "accessory read");
    return closeOnce();
  }
  // The read deadline is cleared so that it does not end the open-ended drain read.
  m_stream.expires_never();
  // Once a request is in, the connection leaves the evictable list and is no longer closed to make
  // room.
  m_budget.evictable.reset();
  m_path = net::requestPath(m_parser->get().target());
  m_haveRequest = true;
  m_parser.reset();
  // No further request is read: bytes that follow (a pipelined request
  // included) are dropped, and reading only tells when the peer leaves.
  m_buffer.clear();
  // Draining starts before the handler runs, so a departing peer is noticed even if the handler
  // never sends anything.
  do_drain();
  if (m_onRequest) m_onRequest(shared_from_this(), m_path);
}

void AccessoryConnection::do_drain() {
  // The chain of reads stops once the writer has closed.
  if (m_writer.closed()) return;
  m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    // Any error, end of stream from a leaving peer included, closes the connection.
    if (ec) {
      net::fail(ec, "accessory drain");
      return self->closeOnce();
    }
    self->do_drain();
  });
}

void AccessoryConnection::send(Part part) {
  // Empty parts, and parts sent after closing, are dropped without being dispatched.
  if (!part || m_writer.closed()) return;
  asio::dispatch(m_stream.get_executor(),
                 [self = shared_from_this(), p = std::move(part)]() mutable { self->enqueue(std::move(p), false); });
}

void AccessoryConnection::sendAndClose(std::string bytes) {
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this(), b = std::move(bytes)]() mutable {
    self->enqueue(std::make_shared<const std::string>(std::move(b)), true);
  });
}

void AccessoryConnection::disconnect() {
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->closeOnce(); });
}

void AccessoryConnection::shutdown() {
  // Unlike disconnect, this lets queued writes finish before the connection closes.
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->m_writer.closeAfterWrites(); });
}

void AccessoryConnection::enqueue(Part part, bool closeAfter) {
  m_writer.enqueue(std::move(part), closeAfter, shared_from_this());
}

void AccessoryConnection::closeOnce() { m_writer.close(); }

std::shared_ptr<net::Listener> listenAccessoryHttp(net::TcpService& service, const net::ListenerSettings& settings,
                                                   AccessoryConnection::RequestHandler onRequest,
                                                   AccessoryConnection::ClosedHandler onClosed) {
  const net::Limits limits = settings.limits;
  // The limits and both handlers are copied into the accept callback and handed to each new
  // connection. After run(), only the connection's own pending handlers keep it alive.
  auto listener = std::make_shared<net::Listener>(
      service, settings, [limits, onRequest, onClosed](net::tcp::socket&& socket, net::ConnectionBudget budget) {
        std::make_shared<AccessoryConnection>(std::move(socket), limits, std::move(budget), onRequest, onClosed)
            ->run();
      });
  listener->run();
  return listener;
}
