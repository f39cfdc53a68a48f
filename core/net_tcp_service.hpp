#pragma once
// The network service: a fixed set of worker threads, each running an I/O
// context of its own, shared by every listener built on it. Acceptors live on
// the first context; each accepted connection is placed on the next context
// in turn and runs on a strand of its own, so its handlers never run at the
// same time. Separate contexts keep the workers from contending for one
// scheduler, which costs more than the work itself on short connections.

#include <atomic>
#include <cstddef>
#include <memory>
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

  // The context of the acceptors.
  asio::io_context& context() { return *m_contexts.front(); }
  // The context for the next accepted connection (round robin).
  asio::io_context& nextContext();
  std::size_t threadCount() const { return m_threads.size(); }

  // Stops the workers (pending handlers are not run) and joins them.
  void stop();

  static unsigned defaultThreadCount();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> m_contexts;
  std::vector<WorkGuard> m_work;
  std::atomic<std::size_t> m_next{0};
  std::vector<std::thread> m_threads;
};

}  // namespace net
