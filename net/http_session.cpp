// GCC reports Beast's request parser (its optional content length) as maybe
// uninitialised once inlined here; a known false positive of the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "net/http_session.hpp"

namespace net {

namespace {

// Bytes read from the socket ahead of the parser: the longest header and
// one read's worth.
constexpr std::size_t kReadBuffer = 16 * 1024;

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, const Limits& limits, ConnectionBudget budget,
                         RequestHandler onRequest, ClosedHandler onClosed)
    : m_id(nextConnectionId()),
      m_limits(limits),
      m_budget(std::move(budget)),
      m_bodyBytes(m_budget.gate),
      m_stream(std::move(socket)),
      m_idle(m_stream.get_executor()),
      m_buffer(kReadBuffer),
      m_onRequest(std::move(onRequest)),
      m_onClosed(std::move(onClosed)),
      m_writer(m_stream, limits.idleTimeout, "http write", [this] { on_closed(); }) {}

HttpSession::~HttpSession() { closeOnce(); }

void HttpSession::run() {
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
    self->m_budget.listAsEvictable(self, self->m_stream, &HttpSession::closeOnce);
    self->do_read();
  });
}

void HttpSession::do_read() {
  m_parser.emplace();
  m_parser->get().body().gate = m_budget.gate;
  m_parser->header_limit(static_cast<std::uint32_t>(m_limits.headerLimit));
  m_parser->body_limit(m_limits.bodyLimit);
  m_reading = true;
  m_readingSince = std::chrono::steady_clock::now();
  watchIdle(m_readingSince + m_limits.idleTimeout);
  http::async_read_header(m_stream, m_buffer, *m_parser,
                          beast::bind_front_handler(&HttpSession::on_read_header, shared_from_this()));
}

// One timer for the whole request, not one per read: it wakes when the
// time-out would be over if no byte came since, and then looks when the
// last one came.
void HttpSession::watchIdle(std::chrono::steady_clock::time_point due) {
  m_idle.expires_at(due);
  m_idle.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->m_reading) return;
    const auto heard = std::max(self->m_readingSince, self->m_stream.rate_policy().lastHeard());
    const auto next = heard + self->m_limits.idleTimeout;
    if (std::chrono::steady_clock::now() < next) return self->watchIdle(next);
    self->closeOnce();
  });
}

void HttpSession::stopReading() {
  m_reading = false;
  m_idle.cancel();
}

bool HttpSession::refusedForLimit(const beast::error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit) stopReading();
  if (ec == http::error::body_limit) {
    enqueue(statusResponse("413 Payload Too Large"), true);
  } else if (ec == http::error::header_limit) {
    enqueue(statusResponse("431 Request Header Fields Too Large"), true);
  } else {
    return false;
  }
  return true;
}

void HttpSession::on_read_header(beast::error_code ec, std::size_t) {
  if (refusedForLimit(ec)) return;
  if (ec) {
    fail(ec, "http read");
    return closeOnce();
  }
  // A body announced larger than the budget has left could not be held:
  // refused now rather than read in vain. Nothing is set aside for it.
  const auto announced = m_parser->content_length();
  if (announced && !m_bodyBytes.fits(static_cast<std::size_t>(*announced))) {
    stopReading();
    return enqueue(statusResponse("503 Service Unavailable"), true);
  }
  // A body is read a whole buffer at a time (the header, a few hundred
  // bytes at a time: an idle connection holds little).
  if (!m_parser->is_done()) m_buffer.reserve(kReadBuffer);
  do_read_body();
}

void HttpSession::do_read_body() {
  if (m_parser->is_done()) return on_request();
  http::async_read_some(m_stream, m_buffer, *m_parser,
                        beast::bind_front_handler(&HttpSession::on_read_body, shared_from_this()));
}

void HttpSession::on_read_body(beast::error_code ec, std::size_t) {
  if (refusedForLimit(ec)) return;
  if (ec) {
    fail(ec, "http read");
    return closeOnce();
  }
  // The whole body is held until the request is handled; what it holds
  // beyond the connection's own share comes out of the budget all share.
  if (!m_bodyBytes.hold(m_parser->get().body().held())) {
    stopReading();
    return enqueue(statusResponse("503 Service Unavailable"), true);
  }
  do_read_body();
}

void HttpSession::on_request() {
  stopReading();
  m_budget.evictable.reset();
  auto parsed = m_parser->release();
  m_parser.reset();
  Request request(std::move(parsed.base()), parsed.body().joined());
  m_path = requestPath(request.target());
  if (m_onRequest) m_onRequest(shared_from_this(), request);
  m_bodyBytes.reset();  // the handler keeps what it needs of the body
}

void HttpSession::send(std::string bytes) {
  asio::dispatch(m_stream.get_executor(),
                 [self = shared_from_this(), b = std::move(bytes)]() mutable { self->enqueue(std::move(b), false); });
}

void HttpSession::sendAndClose(std::string bytes) {
  asio::dispatch(m_stream.get_executor(),
                 [self = shared_from_this(), b = std::move(bytes)]() mutable { self->enqueue(std::move(b), true); });
}

void HttpSession::close() {
  asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->m_writer.closeAfterWrites(); });
}

void HttpSession::enqueue(std::string bytes, bool closeAfter) {
  m_writer.enqueue(std::make_shared<const std::string>(std::move(bytes)), closeAfter, shared_from_this());
}

void HttpSession::closeOnce() { m_writer.close(); }

// Runs once, from the writer, after the socket has closed.
void HttpSession::on_closed() {
  stopReading();
  m_bodyBytes.reset();
  m_budget.evictable.reset();
  m_budget.slot.reset();
  if (m_onClosed) m_onClosed(m_id, m_path);
}

std::shared_ptr<Listener> listenHttp(TcpService& service, const ListenerSettings& settings, HttpHandlers handlers) {
  const Limits limits = settings.limits;
  auto listener = std::make_shared<Listener>(
      service, settings, [limits, handlers](tcp::socket&& socket, ConnectionBudget budget) {
        std::make_shared<HttpSession>(std::move(socket), limits, std::move(budget), handlers.request,
                                      handlers.closed)
            ->run();
      });
  listener->run();
  return listener;
}

}  // namespace net
