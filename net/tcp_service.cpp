#include "net/tcp_service.hpp"

#include <cassert>

#include "bus/lifecycle.hpp"

namespace net {

// A handler waiting on one context may own objects of another (a listener has
// an acceptor on each). Every context must drop its handlers before any of
// them frees its services, so the service shuts them all down first.
class TcpService::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  using asio::io_context::shutdown;
  const std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);

 private:
  // Opens the context's reactor (its descriptors) now, not with the first
  // connection dealt to it.
  asio::steady_timer m_reactorOpened{*this};
};

unsigned TcpService::defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

TcpService::TcpService(unsigned threads, const std::string& name, int packed) : m_packed(packed) {
  const unsigned count = threads == 0 ? defaultThreadCount() : threads;
  m_contexts.reserve(count);
  m_work.reserve(count);
  m_threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    m_contexts.push_back(std::make_unique<Context>());
    m_work.push_back(asio::make_work_guard(*m_contexts.back()));
  }
  for (std::size_t i = 0; i < m_contexts.size(); ++i) {
    m_threads.push_back(bus::namedThread(name + "-" + std::to_string(i), [c = m_contexts[i].get()] { c->run(); }));
  }
}

TcpService::~TcpService() {
  stop();
  for (auto& context : m_contexts) context->shutdown();
  m_contexts.clear();
}

asio::io_context& TcpService::context(std::size_t index) { return *m_contexts.at(index); }

std::size_t TcpService::workerForNewConnection(std::size_t start) const {
  const std::size_t n = m_contexts.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (m_contexts[i]->connections->load(std::memory_order_relaxed) < m_packed) return i;
  }
  std::size_t best = start % n;
  int fewest = m_contexts[best]->connections->load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t index = (start + i) % n;
    const int count = m_contexts[index]->connections->load(std::memory_order_relaxed);
    if (count < fewest) {
      fewest = count;
      best = index;
    }
  }
  return best;
}

TcpService::Share TcpService::share(std::size_t index) { return Share(m_contexts.at(index)->connections); }

void TcpService::stop() {
  m_work.clear();
  for (auto& context : m_contexts) context->stop();
  for (auto& thread : m_threads) {
    assert(thread.get_id() != std::this_thread::get_id() && "a worker cannot stop its own service");
    if (thread.joinable()) thread.join();
  }
  m_threads.clear();
}

}  // namespace net
