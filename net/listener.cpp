#include "net/listener.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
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

// The IP address of `address` (an IPv4 address mapped into IPv6 as IPv4),
// when it is one.
std::optional<asio::ip::address> ipOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return asio::ip::address(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
    const asio::ip::address_v6 six(bytes, in->sin6_scope_id);
    if (six.is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, six));
    return asio::ip::address(six);
  }
  return std::nullopt;
}

// The other family's loopback for a loopback address, its wildcard for a
// wildcard address.
std::optional<asio::ip::address> counterpartOf(const asio::ip::address& ip) {
  using asio::ip::address_v4;
  using asio::ip::address_v6;
  if (ip == asio::ip::address(address_v4::loopback())) return asio::ip::address(address_v6::loopback());
  if (ip == asio::ip::address(address_v6::loopback())) return asio::ip::address(address_v4::loopback());
  if (ip == asio::ip::address(address_v4::any())) return asio::ip::address(address_v6::any());
  if (ip == asio::ip::address(address_v6::any())) return asio::ip::address(address_v4::any());
  return std::nullopt;
}

// Why no listener could take `ip` at any port; empty when one could.
std::string whyNotListenable(const asio::ip::address& ip) {
  const tcp::endpoint endpoint(ip, 0);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int only = 1;
  const bool bound = (!ip.is_v6() || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0) &&
                     ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
  const int error = errno;
  ::close(fd);
  return bound ? std::string() : std::strerror(error);
}

std::string familyOf(const std::string& ip) { return ip.find(':') != std::string::npos ? "IPv6" : "IPv4"; }

// The port a decimal text names (0 included), if it names one.
std::optional<std::uint16_t> portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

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
    const tcp::endpoint endpoint(asio::ip::make_address(settings.address), settings.port);
    m_protocol = endpoint.protocol();
    m_acceptor.open(endpoint.protocol());
    closeOnExec(m_acceptor.native_handle());
    // IPv4 clients are the IPv4 listener's.
    if (endpoint.address().is_v6()) m_acceptor.set_option(asio::ip::v6_only(true));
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
    socket.assign(self->m_protocol, owned.fd, ec);
    if (ec) return fail(ec, "accept");
    owned.release();
    ConnectionBudget budget{self->m_gate, std::move(slot), nullptr, nullptr, std::move(share)};
    self->m_accepted(std::move(socket), std::move(budget));
  });
}

std::vector<ListenAddress> listeningAddresses(const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (resolved != 0) {
    throw AddressError(resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved));
  }
  std::vector<asio::ip::address> named;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (const auto ip = ipOf(a->ai_addr); ip && std::find(named.begin(), named.end(), *ip) == named.end()) {
      named.push_back(*ip);
    }
  }
  ::freeaddrinfo(found);

  std::vector<ListenAddress> addresses;
  const auto listed = [&](const asio::ip::address& ip) {
    return std::any_of(addresses.begin(), addresses.end(),
                       [text = ip.to_string()](const ListenAddress& a) { return a.ip == text; });
  };
  for (const auto& ip : named) addresses.push_back({ip.to_string(), false});
  for (const auto& ip : named) {
    const auto other = counterpartOf(ip);
    if (other && !listed(*other)) addresses.push_back({other->to_string(), true});
  }
  // Why the first address named cannot be listened on, when none can.
  std::string why;
  for (const auto& a : addresses) {
    const std::string error = whyNotListenable(asio::ip::make_address(a.ip));
    if (error.empty()) return addresses;
    if (why.empty()) why = error;
  }
  throw AddressError(why.empty() ? "no address" : why);
}

std::string endpointText(const std::string& ip, std::uint16_t port) {
  const bool six = ip.find(':') != std::string::npos;
  return (six ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

ListenerGroup::ListenerGroup(const std::string& address, std::uint16_t port, const Listen& listen) : m_port(port) {
  for (const auto& a : listeningAddresses(address)) {
    Result result{a, endpointText(a.ip, m_port), {}};
    try {
      auto listener = listen(a.ip, m_port);
      m_port = listener->port();  // the others take the one the first got
      result.where = endpointText(a.ip, m_port);
      m_listeners.push_back(std::move(listener));
    } catch (const ListenError& e) {
      result.error = e.reason();
    }
    m_results.push_back(std::move(result));
  }
}

void ListenerGroup::stop() {
  for (const auto& listener : m_listeners) listener->stop();
}

void warnOtherFamily(const std::string& name, const std::string& address, const ListenerGroup::Result& result) {
  spdlog::warn("{0} could not listen on {1} ({2} beside {3}): {4}.", name, result.where, familyOf(result.address.ip),
               address, result.error);
}

std::shared_ptr<ListenerGroup> listenAndLog(const std::string& name, const std::string& address,
                                            const std::string& port, const ListenerGroup::Listen& listen) {
  const auto cannotListen = [&name](const std::string& where, const std::string& reason) {
    // One entry of two lines, so that the log keeps each warning with the
    // listener it is about, however many fail.
    spdlog::warn("HTTP Server Error: could not bind to given port. \n{0} could not listen on {1}: {2}.", name, where,
                 reason);
  };
  const std::optional<std::uint16_t> number = portNumber(port);
  if (!number) {
    cannotListen(address + ":" + port, "no port number");
    return nullptr;
  }
  std::shared_ptr<ListenerGroup> group;
  try {
    group = std::make_shared<ListenerGroup>(address, *number, listen);
  } catch (const AddressError& e) {
    cannotListen(address + ":" + port, e.what());
    return nullptr;
  }
  for (const auto& result : group->results()) {
    if (result.error.empty()) {
      spdlog::info("{0} listening on {1}.", name, result.where);
    } else if (!result.address.counterpart) {
      cannotListen(result.where, result.error);
    } else {
      warnOtherFamily(name, address, result);
    }
  }
  if (group->empty()) return nullptr;
  return group;
}

}  // namespace net
