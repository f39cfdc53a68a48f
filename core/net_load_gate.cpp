/*
 * Counts open connections in an atomic and buffered request bytes under a mutex; Slot and Bytes
 * give back what they hold when destroyed. A caller that finds no place registers a callback, and
 * freeing a place runs every registered callback once, each of which tries again.
 */
#include "core/net_load_gate.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace net {

namespace {

constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kFewestConnections = 16;
// Used by connectionsForOpenFilesLimit: a soft limit of 1024 gives (1024 - 256) / 2 = 384
// connections, and a limit of 200 gives 0, raised to 16.
constexpr std::size_t kMostConnections = 8192;

}  // namespace

LoadGate::Bytes& LoadGate::Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    // What this object held goes back to the gate before it takes over the other's count.
    reset();
    m_gate = std::move(other.m_gate);
    m_count = other.m_count;
    other.m_count = 0;
  }
  return *this;
}

void LoadGate::Bytes::reset() {
  if (m_gate && m_count > 0) m_gate->releaseBytes(m_count);
  m_count = 0;
}

LoadGate::LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes)
    : m_maxConnections(maxConnections == 0 ? connectionsForOpenFilesLimit() : maxConnections),
      m_maxBufferedBytes(maxBufferedBytes) {}

std::size_t LoadGate::connectionsForOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const std::size_t open = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t spare = open > kReservedDescriptors ? (open - kReservedDescriptors) / 2 : 0;
  return std::clamp(spare, kFewestConnections, kMostConnections);
}

std::unique_ptr<LoadGate::Slot> LoadGate::tryConnection() {
  std::size_t open = m_connections.load();
  while (open < m_maxConnections) {
    // A failed exchange reloads open, so the count never passes the cap however many threads race
    // here.
    if (m_connections.compare_exchange_weak(open, open + 1)) return std::make_unique<Slot>(shared_from_this());
  }
  return nullptr;
}

void LoadGate::whenConnectionFree(std::function<void()> whenFree) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_waitingCount;
    // A place freed before the count went up saw no one waiting.
    if (m_connections.load() >= m_maxConnections) {
      m_waiting.push_back(std::move(whenFree));
      return;
    }
    --m_waitingCount;
  }
  whenFree();
}

void LoadGate::releaseConnection() {
  --m_connections;
  if (m_waitingCount.load() == 0) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The callbacks run after the lock is released, so one that calls back into the gate does not
    // block on the same mutex.
    waiting.swap(m_waiting);
    m_waitingCount -= waiting.size();
  }
  for (auto& retry : waiting) retry();
}

bool LoadGate::tryBytes(Bytes& held, std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Written as a subtraction so a huge count cannot wrap: with a budget of 1000 and 900 held, a
    // request for 200 exceeds the 100 left and is refused.
    if (count > m_maxBufferedBytes - std::min(m_bytes, m_maxBufferedBytes)) return false;
    m_bytes += count;
  }
  if (!held.m_gate) held.m_gate = shared_from_this();
  held.m_count += count;
  return true;
}

void LoadGate::releaseBytes(std::size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Clamped so that releasing more than is held leaves zero instead of wrapping.
  m_bytes -= std::min(count, m_bytes);
}

std::size_t LoadGate::connections() const { return m_connections.load(); }

std::size_t LoadGate::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

}  // namespace net
