#include "net/load_gate.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace net {

namespace {

constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kFewestConnections = 16;
constexpr std::size_t kMostConnections = 8192;

}  // namespace

LoadGate::Piece::~Piece() {
  if (!m_gate || !m_bytes) return;
  std::unique_ptr<char[]> bytes = std::move(m_bytes);
  std::lock_guard<std::mutex> lock(m_gate->m_mutex);
  if (m_gate->m_idlePieces.size() < kIdlePieces) m_gate->m_idlePieces.push_back(std::move(bytes));
}

LoadGate::Evictable::~Evictable() {
  std::lock_guard<std::mutex> lock(m_gate->m_mutex);
  m_gate->m_evictable.erase(m_entry);
}

bool LoadGate::Bytes::hold(std::size_t total) {
  const std::size_t beyond = m_gate->beyondOwnShare(total);
  if (beyond == m_charged) return true;
  if (!m_gate->charge(m_charged, beyond)) return false;
  m_charged = beyond;
  return true;
}

bool LoadGate::Bytes::fits(std::size_t total) const {
  const std::size_t beyond = m_gate->beyondOwnShare(total);
  if (beyond <= m_charged) return true;
  std::lock_guard<std::mutex> lock(m_gate->m_mutex);
  return beyond - m_charged <= m_gate->m_maxBufferedBytes - std::min(m_gate->m_bytes, m_gate->m_maxBufferedBytes);
}

LoadGate::LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes, std::size_t ownBytes)
    : m_maxConnections(maxConnections == 0 ? connectionsForOpenFilesLimit() : maxConnections),
      m_maxBufferedBytes(maxBufferedBytes),
      m_ownBytes(ownBytes) {}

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
    if (m_connections.compare_exchange_weak(open, open + 1)) return std::make_unique<Slot>(shared_from_this());
  }
  return nullptr;
}

void LoadGate::whenConnectionFree(std::function<void()> whenFree) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_waitingCount;
    // A place freed before the count went up saw no one waiting.
    if (m_connections.load() < m_maxConnections) {
      --m_waitingCount;
    } else {
      m_waiting.push_back(std::move(whenFree));
      whenFree = nullptr;
    }
  }
  if (whenFree) return whenFree();
  makeRoom();
}

std::unique_ptr<LoadGate::Evictable> LoadGate::evictable(std::function<void()> close) {
  std::unique_ptr<Evictable> listed;
  bool owed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_evictable.push_back({std::move(close), false});
    listed.reset(new Evictable(shared_from_this(), std::prev(m_evictable.end())));
    // A connection takes its place before it lists itself: room asked for
    // in between is made now.
    if (m_roomOwed > 0) {
      --m_roomOwed;
      owed = true;
    }
  }
  if (owed) makeRoom();
  return listed;
}

void LoadGate::makeRoom() {
  std::function<void()> close;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Those already told to close stay listed until they have.
    const auto oldest = std::find_if(m_evictable.begin(), m_evictable.end(),
                                     [](const Evictable::Entry& entry) { return !entry.closing; });
    if (oldest == m_evictable.end()) {
      if (!m_waiting.empty()) ++m_roomOwed;
      return;
    }
    oldest->closing = true;
    close = oldest->close;
  }
  close();
}

LoadGate::Piece LoadGate::takePiece() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_idlePieces.empty()) {
      std::unique_ptr<char[]> bytes = std::move(m_idlePieces.back());
      m_idlePieces.pop_back();
      return Piece(shared_from_this(), std::move(bytes));
    }
  }
  return Piece(shared_from_this(), std::make_unique<char[]>(kPieceSize));
}

void LoadGate::releaseConnection() {
  --m_connections;
  if (m_waitingCount.load() == 0) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiting.swap(m_waiting);
    m_waitingCount -= waiting.size();
    m_roomOwed = 0;  // whoever still finds no place asks again
  }
  for (auto& retry : waiting) retry();
}

bool LoadGate::charge(std::size_t from, std::size_t to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (to > from && to - from > m_maxBufferedBytes - std::min(m_bytes, m_maxBufferedBytes)) return false;
  m_bytes = m_bytes - std::min(from, m_bytes) + to;
  return true;
}

std::size_t LoadGate::connections() const { return m_connections.load(); }

std::size_t LoadGate::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

}  // namespace net
