#include "gateway/bus_reply_waiter.hpp"

#include <map>
#include <mutex>
#include <vector>

// The tick of the waits on one I/O context, one timer per period: it runs
// while a wait is in its list, and each tick hands every unfinished wait
// its on_tick on the wait's own executor. A wait is held by its descriptor
// wait until it finishes; once it is gone it leaves the list at the next
// tick.
class BusReplyTicks : public net::asio::execution_context::service {
 public:
  static net::asio::execution_context::id id;

  explicit BusReplyTicks(net::asio::execution_context& context)
      : net::asio::execution_context::service(context),
        m_context(static_cast<net::asio::io_context&>(context)) {}

  void join(const std::shared_ptr<BusReplyWaiter>& waiter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto period = waiter->m_settings.period;
    auto it = m_tickers.find(period);
    if (it == m_tickers.end()) it = m_tickers.emplace(period, std::make_shared<Ticker>(m_context, period)).first;
    Ticker& ticker = *it->second;
    ticker.waiters.push_back(waiter);
    if (!ticker.running) {
      ticker.running = true;
      arm(it->second);
    }
  }

 private:
  struct Ticker {
    Ticker(net::asio::io_context& context, std::chrono::milliseconds p) : timer(context), period(p) {}
    net::asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::vector<std::weak_ptr<BusReplyWaiter>> waiters;
    bool running = false;
  };

  void shutdown() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tickers.clear();
  }

  void arm(const std::shared_ptr<Ticker>& ticker) {
    ticker->timer.expires_after(ticker->period);
    ticker->timer.async_wait([this, weak = std::weak_ptr<Ticker>(ticker)](const boost::system::error_code& ec) {
      if (auto t = weak.lock(); t && !ec) tick(t);
    });
  }

  void tick(const std::shared_ptr<Ticker>& ticker) {
    std::vector<std::shared_ptr<BusReplyWaiter>> due;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto& waiters = ticker->waiters;
      for (auto it = waiters.begin(); it != waiters.end();) {
        auto waiter = it->lock();
        if (!waiter) {
          it = waiters.erase(it);
          continue;
        }
        due.push_back(std::move(waiter));
        ++it;
      }
      ticker->running = !waiters.empty();
      if (ticker->running) arm(ticker);
    }
    for (auto& waiter : due) net::asio::dispatch(waiter->m_executor, [waiter] { waiter->on_tick(); });
  }

  net::asio::io_context& m_context;
  std::mutex m_mutex;
  std::map<std::chrono::milliseconds, std::shared_ptr<Ticker>> m_tickers;
};

net::asio::execution_context::id BusReplyTicks::id;

BusReplyWaiter::BusReplyWaiter(net::asio::any_io_executor executor, RequestSocketPool::Socket socket,
                               Settings settings, Done done)
    : m_executor(executor), m_socket(std::move(socket)), m_settings(std::move(settings)), m_done(std::move(done)) {}

void BusReplyWaiter::start(net::asio::any_io_executor executor, RequestSocketPool::Socket socket,
                           Settings settings, Done done) {
  auto waiter = std::make_shared<BusReplyWaiter>(executor, std::move(socket), std::move(settings), std::move(done));
  net::asio::dispatch(executor, [waiter] { waiter->begin(); });
}

void BusReplyWaiter::begin() {
  net::asio::use_service<BusReplyTicks>(m_socket->context()).join(shared_from_this());
  // Looks at the socket once the wait is queued: a reply that is already
  // there is taken at once.
  armDescriptor();
}

bool BusReplyWaiter::tryReceive() {
  if (m_finished) return true;
  try {
    zmq::message_t reply;
    if (!m_socket->socket().recv(reply, zmq::recv_flags::dontwait)) return false;
    finish(Outcome::reply, reply.to_string());
  } catch (const std::exception& e) {
    finish(Outcome::failed, e.what());
  }
  return true;
}

void BusReplyWaiter::armDescriptor() {
  if (m_finished || m_waitingDescriptor) return;
  m_waitingDescriptor = true;
  m_socket->descriptor().async_wait(
      net::asio::posix::descriptor_base::wait_read,
      net::asio::bind_executor(m_executor, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_readable(ec);
      }));
  // The descriptor signals edges: one that came before the wait was queued
  // is found here.
  try {
    if (m_socket->socket().get(zmq::sockopt::events) & ZMQ_POLLIN) tryReceive();
  } catch (const std::exception& e) {
    finish(Outcome::failed, e.what());
  }
}

void BusReplyWaiter::on_readable(const boost::system::error_code& ec) {
  m_waitingDescriptor = false;
  if (m_finished || ec) return;
  if (!tryReceive()) armDescriptor();
}

void BusReplyWaiter::on_tick() {
  if (m_finished) return;
  ++m_attempts;
  if (tryReceive()) return;
  if (m_settings.stillOpen && !m_settings.stillOpen()) return finish(Outcome::withdrawn, {});
  if (m_attempts >= m_settings.attempts) return finish(Outcome::timedOut, {});
}

void BusReplyWaiter::finish(Outcome outcome, std::string text) {
  if (m_finished) return;
  m_finished = true;
  // The wait still queued ends as cancelled; the socket's next exchange
  // queues its own.
  if (m_waitingDescriptor) m_socket->descriptor().cancel();
  auto done = std::move(m_done);
  m_done = nullptr;
  if (done) done(outcome, std::move(text));
}
