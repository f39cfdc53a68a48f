#include "gateway/bus_reply_waiter.hpp"

BusReplyWaiter::BusReplyWaiter(net::asio::any_io_executor executor, std::shared_ptr<zmq::socket_t> socket,
                               Settings settings, Done done)
    : m_socket(std::move(socket)),
      m_settings(std::move(settings)),
      m_done(std::move(done)),
      m_descriptor(executor, m_socket->get(zmq::sockopt::fd)),
      m_timer(executor) {}

BusReplyWaiter::~BusReplyWaiter() {
  // The descriptor belongs to the message socket: hand it back, never close it.
  if (m_descriptor.is_open()) m_descriptor.release();
}

void BusReplyWaiter::start(net::asio::any_io_executor executor, std::shared_ptr<zmq::socket_t> socket,
                           Settings settings, Done done) {
  auto waiter = std::make_shared<BusReplyWaiter>(executor, std::move(socket), std::move(settings), std::move(done));
  net::asio::dispatch(executor, [waiter] { waiter->begin(); });
}

void BusReplyWaiter::begin() {
  if (tryReceive()) return;
  armTimer();
  armDescriptor();
}

bool BusReplyWaiter::tryReceive() {
  if (m_finished) return true;
  try {
    zmq::message_t reply;
    if (!m_socket->recv(reply, zmq::recv_flags::dontwait)) return false;
    finish(Outcome::reply, reply.to_string());
  } catch (const std::exception& e) {
    finish(Outcome::failed, e.what());
  }
  return true;
}

void BusReplyWaiter::armDescriptor() {
  if (m_finished || m_waitingDescriptor) return;
  m_waitingDescriptor = true;
  m_descriptor.async_wait(net::asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
  // The descriptor signals edges: one that came before the wait was queued
  // is found here.
  try {
    if (m_socket->get(zmq::sockopt::events) & ZMQ_POLLIN) tryReceive();
  } catch (const std::exception& e) {
    finish(Outcome::failed, e.what());
  }
}

void BusReplyWaiter::on_readable(const boost::system::error_code& ec) {
  m_waitingDescriptor = false;
  if (m_finished || ec) return;
  if (!tryReceive()) armDescriptor();
}

void BusReplyWaiter::armTimer() {
  m_timer.expires_after(m_settings.period);
  m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_tick(ec); });
}

void BusReplyWaiter::on_tick(const boost::system::error_code& ec) {
  if (m_finished || ec) return;
  ++m_attempts;
  if (tryReceive()) return;
  if (m_settings.stillOpen && !m_settings.stillOpen()) return finish(Outcome::withdrawn, {});
  if (m_attempts >= m_settings.attempts) return finish(Outcome::timedOut, {});
  armTimer();
}

void BusReplyWaiter::finish(Outcome outcome, std::string text) {
  if (m_finished) return;
  m_finished = true;
  m_timer.cancel();
  // Released at once (pending waits end as cancelled), so the next exchange
  // on the same socket can watch the descriptor again.
  m_descriptor.release();
  auto done = std::move(m_done);
  m_done = nullptr;
  if (done) done(outcome, std::move(text));
}
