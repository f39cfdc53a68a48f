#include "core/net_tcp_service.hpp"

namespace net {

unsigned TcpService::defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

TcpService::TcpService(unsigned threads)
    : m_context(static_cast<int>(threads == 0 ? defaultThreadCount() : threads)),
      m_work(asio::make_work_guard(m_context)) {
  const unsigned count = threads == 0 ? defaultThreadCount() : threads;
  m_threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) m_threads.emplace_back([this] { m_context.run(); });
}

TcpService::~TcpService() { stop(); }

void TcpService::stop() {
  m_work.reset();
  m_context.stop();
  for (auto& thread : m_threads) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  m_threads.clear();
}

}  // namespace net
