/*
 * Keeps idle request sockets in lists keyed by I/O context and endpoint. take pops the most
 * recently returned socket for its key, or opens a new one through the factory. giveBack keeps a
 * socket only while the total idle count across all keys is below capacity. drop and clear move
 * sockets out under the lock and close them after releasing it.
 */
#include "gateway/request_socket_pool.hpp"

// The descriptor wraps the socket's own fd on `context`, so waits on it run in that context's
// event loop.
BusRequestSocket::BusRequestSocket(net::asio::io_context& context, std::shared_ptr<zmq::socket_t> socket)
    : m_context(context), m_socket(std::move(socket)), m_descriptor(context, m_socket->get(zmq::sockopt::fd)) {}

BusRequestSocket::~BusRequestSocket() { close(); }

void BusRequestSocket::close() {
  // The descriptor belongs to the message socket: hand it back, never close it.
  if (m_descriptor.is_open()) m_descriptor.release();
  // The null-handle check lets close() run twice, from an explicit call and then the destructor.
  if (m_socket->handle() != nullptr) m_socket->close();
}

RequestSocketPool::RequestSocketPool(std::size_t capacity, Factory factory)
    : m_capacity(capacity), m_factory(std::move(factory)) {}

RequestSocketPool::~RequestSocketPool() { clear(); }

RequestSocketPool::Socket RequestSocketPool::take(net::asio::io_context& context, const std::string& endpoint,
                                                  bool& reused) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_idle.find(Key(&context, endpoint));
    // An emptied list stays in the map; only drop and clear erase entries.
    if (it != m_idle.end() && !it->second.empty()) {
      auto socket = std::move(it->second.back());
      it->second.pop_back();
      // m_count is the idle total over every key, which capacity bounds.
      --m_count;
      reused = true;
      return socket;
    }
  }
  reused = false;
  // A new socket is opened outside the lock.
  return open(context, endpoint);
}

RequestSocketPool::Socket RequestSocketPool::open(net::asio::io_context& context, const std::string& endpoint) {
  return std::make_shared<BusRequestSocket>(context, m_factory(endpoint));
}

void RequestSocketPool::giveBack(const std::string& endpoint, Socket socket) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count < m_capacity) {
      // Keyed by the socket's own context, so it can only be taken again on that context.
      m_idle[Key(&socket->context(), endpoint)].push_back(std::move(socket));
      ++m_count;
      return;
    }
  }
  // Over capacity, the socket is closed after the lock is released.
  socket->close();
}

void RequestSocketPool::drop(const std::string& endpoint) {
  std::vector<Socket> closing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_idle.begin(); it != m_idle.end();) {
      // Matches the endpoint on every context.
      if (it->first.second != endpoint) {
        ++it;
        continue;
      }
      m_count -= it->second.size();
      for (auto& socket : it->second) closing.push_back(std::move(socket));
      it = m_idle.erase(it);
    }
  }
  for (auto& socket : closing) socket->close();
}

void RequestSocketPool::clear() {
  std::map<Key, std::vector<Socket>> closing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closing.swap(m_idle);
    m_count = 0;
  }
  for (auto& [key, sockets] : closing) {
    for (auto& socket : sockets) socket->close();
  }
}

std::size_t RequestSocketPool::idle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}
