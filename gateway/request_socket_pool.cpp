#include "gateway/request_socket_pool.hpp"

RequestSocketPool::RequestSocketPool(std::size_t capacity, Factory factory)
    : m_capacity(capacity), m_factory(std::move(factory)) {}

std::shared_ptr<zmq::socket_t> RequestSocketPool::take(const std::string& endpoint, bool& reused) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_idle.find(endpoint);
    if (it != m_idle.end() && !it->second.empty()) {
      auto socket = std::move(it->second.back());
      it->second.pop_back();
      --m_count;
      reused = true;
      return socket;
    }
  }
  reused = false;
  return m_factory(endpoint);
}

void RequestSocketPool::giveBack(const std::string& endpoint, std::shared_ptr<zmq::socket_t> socket) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count < m_capacity) {
      m_idle[endpoint].push_back(std::move(socket));
      ++m_count;
      return;
    }
  }
  socket->close();
}

void RequestSocketPool::drop(const std::string& endpoint) {
  std::vector<std::shared_ptr<zmq::socket_t>> closing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_idle.find(endpoint);
    if (it == m_idle.end()) return;
    closing = std::move(it->second);
    m_count -= closing.size();
    m_idle.erase(it);
  }
  for (auto& socket : closing) socket->close();
}

std::size_t RequestSocketPool::idle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}
