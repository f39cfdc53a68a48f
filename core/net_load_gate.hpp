#pragma once
// What all connections of a set of listeners may hold together: a number of
// open connections (a listener stops accepting at the cap and goes on when
// one closes; nobody is refused) and a number of request bytes buffered
// (beyond it a request is refused, not read). Thread-safe.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace net {

class LoadGate : public std::enable_shared_from_this<LoadGate> {
 public:
  // A held place; gives it back when destroyed.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<LoadGate> gate) : m_gate(std::move(gate)) {}
    ~Slot() { m_gate->releaseConnection(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<LoadGate> m_gate;
  };

  // Bytes taken from the budget; given back when destroyed or reset.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(std::shared_ptr<LoadGate> gate, std::size_t count) : m_gate(std::move(gate)), m_count(count) {}
    ~Bytes() { reset(); }
    Bytes(Bytes&& other) noexcept : m_gate(std::move(other.m_gate)), m_count(other.m_count) { other.m_count = 0; }
    Bytes& operator=(Bytes&& other) noexcept;
    void reset();
    std::size_t count() const { return m_count; }

   private:
    friend class LoadGate;
    std::shared_ptr<LoadGate> m_gate;
    std::size_t m_count = 0;
  };

  // 0 connections: derived from the open-files limit.
  LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes);

  // A connection place, or null at the cap.
  std::unique_ptr<Slot> tryConnection();
  // After tryConnection() found none: `whenFree` runs once, from the thread
  // that frees a place (or at once if one freed meanwhile), to try again.
  void whenConnectionFree(std::function<void()> whenFree);
  // `count` more bytes, or false beyond the budget.
  bool tryBytes(Bytes& held, std::size_t count);

  std::size_t connections() const;
  std::size_t bufferedBytes() const;
  std::size_t maxConnections() const { return m_maxConnections; }

  // The connection cap the open-files limit allows: every connection may
  // hold a message socket beside its own descriptor, and the program needs
  // some descriptors of its own.
  static std::size_t connectionsForOpenFilesLimit();

 private:
  void releaseConnection();
  void releaseBytes(std::size_t count);

  const std::size_t m_maxConnections;
  const std::size_t m_maxBufferedBytes;
  // Counted without the lock on the way of every connection; the lock
  // guards the waiting list and the byte budget.
  std::atomic<std::size_t> m_connections{0};
  std::atomic<std::size_t> m_waitingCount{0};
  mutable std::mutex m_mutex;
  std::size_t m_bytes = 0;
  std::vector<std::function<void()>> m_waiting;
};

}  // namespace net
