#pragma once
// The network service: one I/O context run by a fixed set of worker threads,
// shared by every listener built on it. Each connection runs on a strand of
// its own, so its handlers never run at the same time.

#include <cstddef>
#include <thread>
#include <vector>

#include "core/net_common.hpp"

namespace net {

class TcpService {
 public:
  // `threads` 0 means one per processor core, at least one.
  explicit TcpService(unsigned threads = 0);
  ~TcpService();  // stops and joins the workers

  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  asio::io_context& context() { return m_context; }
  std::size_t threadCount() const { return m_threads.size(); }

  // Stops the workers (pending handlers are not run) and joins them.
  void stop();

  static unsigned defaultThreadCount();

 private:
  asio::io_context m_context;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::vector<std::thread> m_threads;
};

}  // namespace net
