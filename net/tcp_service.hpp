#pragma once
// The network service: a fixed set of worker threads, each running an I/O
// context of its own, shared by every listener built on it. A listener
// accepts on the first context and deals each connection to the worker that
// serves the fewest at that moment (in turn among equals); a connection
// stays on its worker and runs on a strand of its own, so its handlers never
// run at the same time. Separate contexts keep
// the workers from contending for one scheduler, which costs more than the
// work itself on short connections.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/common.hpp"

namespace net {

class TcpService {
 public:
  // `threads` 0 means one per processor core, at least one. The workers are
  // named `name`-0, `name`-1, ... in a thread list.
  explicit TcpService(unsigned threads = 0, const std::string& name = "net");
  ~TcpService();  // stops and joins the workers

  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  std::size_t contextCount() const { return m_contexts.size(); }
  asio::io_context& context(std::size_t index);
  std::size_t threadCount() const { return m_threads.size(); }

  // A connection's place on its worker, held until the connection ends
  // (which may be after the service has gone).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept = default;
    Share& operator=(Share&& other) noexcept {
      std::swap(m_count, other.m_count);
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      if (m_count) m_count->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class TcpService;
    explicit Share(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) {
      m_count->fetch_add(1, std::memory_order_relaxed);
    }
    std::shared_ptr<std::atomic<int>> m_count;
  };

  // The worker serving the fewest connections, looking from `start` on (so
  // that equals take turns), with a place on it.
  std::size_t leastBusy(std::size_t start) const;
  Share share(std::size_t index);

  // Stops the workers (pending handlers are not run) and joins them.
  void stop();

  static unsigned defaultThreadCount();

 private:
  class Context;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> m_contexts;
  std::vector<WorkGuard> m_work;
  std::vector<std::thread> m_threads;
};

}  // namespace net
