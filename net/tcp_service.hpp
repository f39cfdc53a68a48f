#pragma once
// The network service: a fixed set of worker threads, each running an I/O
// context of its own, shared by every listener built on it. A listener
// accepts on the first context and deals each connection out: to the first
// worker serving fewer than `packed` connections, or, when every worker
// serves that many, to the one serving fewest (in turn among equals). Under
// light load few workers run and the others sleep: each wake-up of a
// worker costs more than serving a short connection. A connection stays on
// its worker and runs on a strand of its own, so its handlers never run at
// the same time. Separate contexts keep the workers from contending for one
// scheduler, which costs more than the work itself on short connections.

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
  // Connections a worker takes before new ones go to the next.
  static constexpr int kPackedConnections = 12;

  // `threads` 0 means one per processor core, at least one. The workers are
  // named `name`-0, `name`-1, ... in a thread list.
  explicit TcpService(unsigned threads = 0, const std::string& name = "net", int packed = kPackedConnections);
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

  // The worker for a new connection (see above); `start` is where the
  // search for the one serving fewest begins, so that equals take turns.
  std::size_t workerForNewConnection(std::size_t start) const;
  Share share(std::size_t index);

  // Stops the workers (pending handlers are not run) and joins them. Not
  // from a worker.
  void stop();

  static unsigned defaultThreadCount();

 private:
  class Context;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> m_contexts;
  std::vector<WorkGuard> m_work;
  std::vector<std::thread> m_threads;
  const int m_packed;
};

}  // namespace net
