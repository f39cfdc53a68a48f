#include "net/listener.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <utility>

namespace net {

namespace {

// Asio opens sockets without close-on-exec; no child may hold one.
void closeOnExec(int fd) { ::ioctl(fd, FIOCLEX); }

// Connections taken in one go before the first worker's other work gets a
// turn.
constexpr int kAcceptsPerTurn = 32;

// An accepted descriptor on its way to a worker: closed if the worker never
// takes it (stopped meanwhile).
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

}  // namespace

std::shared_ptr<LoadGate> makeGate(const Limits& limits) {
  return std::make_shared<LoadGate>(limits.maxConnections, limits.maxBufferedBytes, limits.ownBytes,
                                    limits.evictionGrace, limits.maxWebSockets, limits.webSocketIdle);
}

Listener::Listener(TcpService& service, const ListenerSettings& settings, Accepted accepted)
    : m_service(service),
      m_context(service.context(0)),
      m_acceptor(asio::make_strand(m_context)),
      m_retry(m_acceptor.get_executor()),
      m_accepted(std::move(accepted)),
      m_gate(settings.gate ? settings.gate : makeGate(settings.limits)) {
  // Room owed once a grace ends is made on this worker.
  m_gate->setClock({{}, [&context = m_context](std::chrono::steady_clock::duration delay, std::function<void()> run) {
                      auto timer = std::make_shared<asio::steady_timer>(context, delay);
                      timer->async_wait([timer, run = std::move(run)](beast::error_code ec) {
                        if (!ec) run();
                      });
                    }});
  try {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(settings.address), settings.port);
    m_acceptor.open(endpoint.protocol());
    closeOnExec(m_acceptor.native_handle());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    // Accepted sockets take it over from the listening one.
    m_acceptor.set_option(tcp::no_delay(true));
    // Every protocol served here has the client speak first: the kernel
    // hands a connection over once its first bytes are in (or after about a
    // second without), so a worker never takes up one with nothing to read.
    const int firstBytesWait = 1;  // seconds
    if (::setsockopt(m_acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &firstBytesWait,
                     sizeof firstBytesWait) != 0) {
      throw beast::system_error(beast::error_code(errno, boost::system::system_category()), "TCP_DEFER_ACCEPT");
    }
    m_acceptor.bind(endpoint);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    m_acceptor.non_blocking(true);
    m_port = m_acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw ListenError(settings.address, settings.port, e.code().message());
  } catch (const std::exception& e) {
    throw ListenError(settings.address, settings.port, e.what());
  }
}

Listener::~Listener() { closeParked(); }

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
    self->closeParked();
    closed->set_value();
  });
  // From the acceptor's own worker the close runs after this returns:
  // waiting for it here would wait for ourselves.
  if (!m_context.get_executor().running_in_this_thread()) done.wait_for(std::chrono::seconds(2));
}

void Listener::closeParked() {
  if (m_parked >= 0) ::close(m_parked);
  m_parked = -1;
  m_handed.reset();
}

void Listener::do_accept() {
  if (!m_acceptor.is_open()) return closeParked();
  if (!admit()) return;
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    const int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;  // that one is gone: the next
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The listening socket signals edges: wait once every connection
        // that was there has been taken.
        m_acceptor.async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](beast::error_code ec) { self->on_ready(ec); });
        return;
      }
      // Out of descriptors and the like: try again shortly instead of spinning.
      fail(beast::error_code(errno, boost::system::system_category()), "accept");
      m_retry.expires_after(std::chrono::milliseconds(50));
      m_retry.async_wait([self = shared_from_this()](beast::error_code wait) {
        if (!wait) self->do_accept();
      });
      return;
    }
    m_parked = fd;
    if (!admit()) return;
  }
  // More may wait: the other work of this worker first.
  asio::post(m_acceptor.get_executor(), [self = shared_from_this()] { self->do_accept(); });
}

void Listener::on_ready(beast::error_code ec) {
  if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
  do_accept();
}

bool Listener::admit() {
  if (m_parked < 0) return true;
  if (!m_acceptor.is_open()) {
    closeParked();
    return false;
  }
  std::shared_ptr<LoadGate::Slot> slot = std::move(m_handed);
  if (!slot) slot = m_gate->tryConnection();
  if (!slot) {
    std::weak_ptr<Listener> weak = shared_from_this();
    m_gate->whenConnectionFree([weak](std::unique_ptr<LoadGate::Slot> place) {
      auto self = weak.lock();
      if (!self) return;  // the place goes back
      asio::post(self->m_acceptor.get_executor(),
                 [self, place = std::shared_ptr<LoadGate::Slot>(std::move(place))]() mutable {
                   self->m_handed = std::move(place);
                   self->do_accept();
                 });
    });
    return false;
  }
  handOver(std::exchange(m_parked, -1), std::move(slot));
  return true;
}

void Listener::handOver(int fd, std::shared_ptr<LoadGate::Slot> slot) {
  // The connection joins the event loop of the worker it runs on, from that
  // worker.
  const std::size_t index = m_service.workerForNewConnection(m_next++);
  asio::io_context& worker = m_service.context(index);
  asio::post(worker, [self = shared_from_this(), &worker, owned = OwnedFd(fd), slot = std::move(slot),
                      share = m_service.share(index)]() mutable {
    tcp::socket socket(asio::make_strand(worker));
    beast::error_code ec;
    socket.assign(tcp::v4(), owned.fd, ec);
    if (ec) return fail(ec, "accept");
    owned.release();
    ConnectionBudget budget{self->m_gate, std::move(slot), nullptr, nullptr, std::move(share)};
    self->m_accepted(std::move(socket), std::move(budget));
  });
}

std::shared_ptr<Listener> listenAndLog(const std::string& name, const std::string& address, const std::string& port,
                                       const std::function<std::shared_ptr<Listener>()>& listen) {
  std::string reason;
  try {
    auto listener = listen();
    spdlog::info("{0} listening on {1}:{2}.", name, address, listener->port());
    return listener;
  } catch (const ListenError& e) {
    reason = e.reason();
  } catch (const std::logic_error& e) {  // the port text is no port
    reason = e.what();
  }
  // One entry of two lines, so that the log keeps each warning with the
  // listener it is about, however many fail.
  spdlog::warn("HTTP Server Error: could not bind to given port. \n{0} could not listen on {1}:{2}: {3}.", name, address,
               port, reason);
  return nullptr;
}

}  // namespace net
