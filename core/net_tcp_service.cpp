/*
 * Starts one io_context per worker, each with concurrency hint 1 and a work guard so run() keeps
 * waiting while idle, and one thread running each.
 */
#include "core/net_tcp_service.hpp"

namespace net {

unsigned TcpService::defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

TcpService::TcpService(unsigned threads) {
  const unsigned count = threads == 0 ? defaultThreadCount() : threads;
  m_contexts.reserve(count);
  m_work.reserve(count);
  m_threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    m_contexts.push_back(std::make_unique<asio::io_context>(1));
    m_work.push_back(asio::make_work_guard(*m_contexts.back()));
  }
  for (auto& context : m_contexts) m_threads.emplace_back([c = context.get()] { c->run(); });
}

TcpService::~TcpService() { stop(); }

asio::io_context& TcpService::nextContext() {
  // With four contexts, successive calls return contexts 0, 1, 2, 3, 0; relaxed order is enough
  // because only the counter's own value matters.
  return *m_contexts[m_next.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

void TcpService::stop() {
  m_work.clear();
  for (auto& context : m_contexts) context->stop();
  for (auto& thread : m_threads) {
    // A worker that calls stop is not joined, since a thread cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  m_threads.clear();
}

}  // namespace net
