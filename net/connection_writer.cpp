#include "net/connection_writer.hpp"

namespace net {

ConnectionWriter::ConnectionWriter(Stream& stream, std::chrono::seconds idleTimeout, const char* what,
                                   std::function<void()> onClosed)
    : m_stream(stream), m_idleTimeout(idleTimeout), m_what(what), m_onClosed(std::move(onClosed)) {}

void ConnectionWriter::enqueue(Buffer bytes, bool closeAfter, std::shared_ptr<void> owner) {
  if (m_closed) return;
  m_closeAfterWrites = m_closeAfterWrites || closeAfter;
  m_writes.push_back(std::move(bytes));
  ++m_queued;
  if (m_writes.size() == 1) do_write(std::move(owner));
}

void ConnectionWriter::closeAfterWrites() {
  m_closeAfterWrites = true;
  if (m_writes.empty()) close();
}

void ConnectionWriter::do_write(std::shared_ptr<void> owner) {
  // A reader that stops reading is closed once one write has waited for the
  // whole idle time-out.
  m_stream.expires_after(m_idleTimeout);
  asio::async_write(m_stream, asio::buffer(*m_writes.front()),
                    [this, owner = std::move(owner)](beast::error_code ec, std::size_t) mutable {
                      on_write(ec, std::move(owner));
                    });
}

void ConnectionWriter::on_write(beast::error_code ec, std::shared_ptr<void> owner) {
  if (m_closed) {
    m_writes.clear();
    return;
  }
  m_writes.pop_front();
  --m_queued;
  if (ec) {
    fail(ec, m_what);
    m_writes.clear();
    return close();
  }
  if (!m_writes.empty()) return do_write(std::move(owner));
  m_stream.expires_never();
  if (m_closeAfterWrites) close();
}

void ConnectionWriter::close() {
  if (m_closed) return;
  m_closed = true;
  // The buffer being written stays until its write has completed.
  if (m_writes.size() > 1) m_writes.erase(m_writes.begin() + 1, m_writes.end());
  m_queued = 0;
  // Closing sends the end of the stream after the bytes written: no
  // shutdown() of its own is needed first.
  beast::error_code ignored;
  m_stream.socket().close(ignored);
  if (m_onClosed) m_onClosed();
}

}  // namespace net
