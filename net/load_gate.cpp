/*
 * Implements LoadGate: connection places are counted with an atomic and a compare-and-swap loop,
 * while callers that found none queue under m_roomMutex and get freed places in arrival order.
 * Room-making locks every part, picks the globally oldest silent evictable entry, and runs its
 * close only after all locks are released. WebSockets have their own capped list with idle
 * eviction, bytes beyond each connection's own share are charged to one budget under m_bytesMutex,
 * and pieces are recycled through small per-part pools.
 */
#include "net/load_gate.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace net {

namespace {

constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kFewestConnections = 16;
constexpr std::size_t kMostConnections = 8192;

// Threads take parts in turn, so the workers of a service each have their own.
std::size_t partIndexOfThisThread() {
  static std::atomic<std::size_t> next{0};
  // Each thread draws its number once, on its first call; partOfThisThread takes it modulo kParts,
  // so the seventeenth thread shares part 0 with the first.
  thread_local const std::size_t index = next++;
  return index;
}

}  // namespace

LoadGate::Piece::~Piece() {
  // A moved-from piece has neither gate nor bytes and gives nothing back.
  if (!m_gate || !m_bytes) return;
  m_gate->m_piecesOut.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<char[]> bytes = std::move(m_bytes);
  Part& part = m_gate->partOfThisThread();
  std::lock_guard<std::mutex> lock(part.mutex);
  // The piece goes to the pool of the thread destroying it, capped at kIdlePieces / kParts = 16
  // per part; beyond that `bytes` frees the memory as it leaves scope.
  if (part.idlePieces.size() < kIdlePieces / kParts) part.idlePieces.push_back(std::move(bytes));
}

LoadGate::Listing::~Listing() {
  // A null part marks a WebSocket listing, whose count and list live under m_webSocketsMutex
  // instead.
  if (!m_part) {
    m_gate->endWebSocket(m_entry);
    return;
  }
  std::lock_guard<std::mutex> lock(m_part->mutex);
  m_part->evictable.erase(m_entry);
}

void LoadGate::Listing::heard() {
  m_entry->heard.store(m_gate->now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool LoadGate::Bytes::hold(std::size_t total) {
  // Only the part above ownBytes is charged: with ownBytes 64K, hold(100K) charges 36K, and
  // hold(50K) charges 0, giving the 36K back.
  const std::size_t beyond = m_gate->beyondOwnShare(total);
  if (beyond == m_charged) return true;
  if (!m_gate->charge(m_charged, beyond)) return false;
  m_charged = beyond;
  return true;
}

bool LoadGate::Bytes::fits(std::size_t total) const {
  const std::size_t beyond = m_gate->beyondOwnShare(total);
  if (beyond <= m_charged) return true;
  std::lock_guard<std::mutex> lock(m_gate->m_bytesMutex);
  // The min keeps the remaining-room subtraction from wrapping should m_bytes ever exceed the
  // maximum.
  return beyond - m_charged <= m_gate->m_maxBufferedBytes - std::min(m_gate->m_bytes, m_gate->m_maxBufferedBytes);
}

LoadGate::LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes, std::size_t ownBytes,
                   std::chrono::milliseconds grace, std::size_t maxWebSockets,
                   std::chrono::milliseconds webSocketIdle)
    : m_maxConnections(maxConnections == 0 ? connectionsForOpenFilesLimit() : maxConnections),
      m_maxBufferedBytes(maxBufferedBytes),
      m_ownBytes(ownBytes),
      m_grace(grace),
      m_maxWebSockets(maxWebSockets != 0 ? maxWebSockets : std::max<std::size_t>(1, m_maxConnections / 2)),
      m_webSocketIdle(webSocketIdle) {}

LoadGate::~LoadGate() = default;

void LoadGate::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(m_roomMutex);
  // Once either function is set, later clocks are ignored.
  if (m_clock.now || m_clock.later) return;
  m_clock = std::move(clock);
}

LoadGate::TimePoint LoadGate::now() const {
  return m_clock.now ? m_clock.now() : std::chrono::steady_clock::now();
}

LoadGate::Part& LoadGate::partOfThisThread() { return m_parts[partIndexOfThisThread() % kParts]; }

std::size_t LoadGate::connectionsForOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const std::size_t open = static_cast<std::size_t>(limit.rlim_cur);
  // For an open-files limit of 1024: (1024 - 256) / 2 = 384 connections, inside the 16..8192
  // clamp; a limit of 256 or less gives 0, clamped to 16.
  const std::size_t spare = open > kReservedDescriptors ? (open - kReservedDescriptors) / 2 : 0;
  return std::clamp(spare, kFewestConnections, kMostConnections);
}

std::unique_ptr<LoadGate::Slot> LoadGate::tryConnection() {
  std::size_t open = m_connections.load();
  while (open < m_maxConnections) {
    // On failure compare_exchange_weak reloads `open`, so the cap is checked again before each
    // retry.
    if (m_connections.compare_exchange_weak(open, open + 1)) return std::make_unique<Slot>(shared_from_this());
  }
  return nullptr;
}

void LoadGate::whenConnectionFree(WhenFree whenFree) {
  std::unique_ptr<Slot> place;
  {
    std::lock_guard<std::mutex> lock(m_roomMutex);
    ++m_waitingCount;
    // A place freed before the count went up saw no one waiting; one freed
    // since goes to those waiting already.
    if (m_waiting.empty()) place = tryConnection();
    if (place) {
      --m_waitingCount;
    } else {
      m_waiting.push_back(std::move(whenFree));
    }
  }
  if (place) return whenFree(std::move(place));
  // Called after the push, so makeRoom finds the waiting list non-empty and owes one close.
  makeRoom();
}

std::unique_ptr<LoadGate::Listing> LoadGate::evictable(std::function<void()> close) {
  Part& part = partOfThisThread();
  std::unique_ptr<Listing> listed;
  {
    std::lock_guard<std::mutex> lock(part.mutex);
    // Orders come from one counter shared by all parts, so entries of different parts compare by
    // age.
    part.evictable.emplace_back(std::move(close), now(), m_listingOrder++);
    listed.reset(new Listing(shared_from_this(), &part, std::prev(part.evictable.end())));
  }
  // A connection takes its place before it lists itself: room asked for in
  // between is made now, or when a grace ends.
  if (m_roomOwed.load() > 0) payOwedRoom(std::unique_lock<std::mutex>(m_roomMutex));
  return listed;
}

void LoadGate::makeRoom() {
  std::unique_lock<std::mutex> lock(m_roomMutex);
  // Owed only while a connection waits for its place.
  if (m_waiting.empty()) return;
  ++m_roomOwed;
  payOwedRoom(std::move(lock));
}

void LoadGate::payOwedRoom(std::unique_lock<std::mutex> roomLock) {
  const std::vector<std::function<void()>> closes = closesForOwedRoom();
  // Part locks end with closesForOwedRoom and the room lock here, so a close that calls back into
  // the gate, such as a destroyed Listing, finds no gate lock held.
  roomLock.unlock();
  for (const auto& close : closes) close();
}

std::vector<std::function<void()>> LoadGate::closesForOwedRoom() {
  std::vector<std::function<void()>> closes;
  std::array<std::unique_lock<std::mutex>, kParts> locks;
  for (std::size_t i = 0; i < kParts; ++i) locks[i] = std::unique_lock<std::mutex>(m_parts[i].mutex);
  // Without a way to wait, silence is not waited for.
  const auto quiet = m_clock.later ? m_grace : std::chrono::milliseconds(0);
  const auto t = now();
  auto due = TimePoint::max();
  // With 2 owed and parts whose first silent entries have orders 5, 3 and 9, order 3 is closed
  // first, then 5; a closing entry stays listed but is skipped.
  while (m_roomOwed.load() > 0) {
    // The oldest listing silent for the grace (those told to close stay
    // listed until they have closed).
    Listing::Entry* oldest = nullptr;
    for (Part& part : m_parts) {
      const auto silent = firstSilent(part.evictable, quiet, t, due);
      if (silent != part.evictable.end() && (!oldest || silent->order < oldest->order)) oldest = &*silent;
    }
    if (!oldest) break;
    oldest->closing = true;
    closes.push_back(oldest->close);
    --m_roomOwed;
  }
  // Room still owed: made when a connection lists itself, or when the first
  // silence reaches the grace.
  if (m_roomOwed.load() > 0 && due != TimePoint::max() &&
      (m_recheckAt == TimePoint{} || due < m_recheckAt)) {
    m_recheckAt = due;
    std::weak_ptr<LoadGate> weak = shared_from_this();
    m_clock.later(due - t, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock<std::mutex> lock(self->m_roomMutex);
      // Cleared first so this pass may schedule the next recheck.
      self->m_recheckAt = {};
      self->payOwedRoom(std::move(lock));
    });
  }
  return closes;
}

LoadGate::Entries::iterator LoadGate::firstSilent(Entries& entries, std::chrono::milliseconds quiet, TimePoint t,
                                                  TimePoint& due) {
  auto entry = entries.begin();
  // Counting down from the starting size stops before the entries spliced to the back come round
  // again; `next` is taken before the splice moves `entry`.
  for (std::size_t left = entries.size(); left > 0; --left) {
    const auto next = std::next(entry);
    if (!entry->closing) {
      const TimePoint heard{TimePoint::duration(entry->heard.load(std::memory_order_relaxed))};
      if (heard + quiet <= t) return entry;
      due = std::min(due, heard + quiet);
      // A fresh order makes the cross-part comparison treat it as listed now.
      entry->order = m_listingOrder++;
      entries.splice(entries.end(), entries, entry);
    }
    entry = next;
  }
  return entries.end();
}

std::unique_ptr<LoadGate::Listing> LoadGate::webSocket(std::function<void()> close) {
  std::function<void()> closeIdle;
  std::unique_ptr<Listing> listed;
  {
    std::lock_guard<std::mutex> lock(m_webSocketsMutex);
    const auto t = now();
    if (m_webSocketsOpen >= m_maxWebSockets) {
      auto due = TimePoint::max();
      const auto idle = firstSilent(m_webSockets, m_webSocketIdle, t, due);
      if (idle == m_webSockets.end()) return nullptr;
      idle->closing = true;
      // The evicted entry stops counting at once, making room for the new one; endWebSocket later
      // skips the decrement for entries marked closing.
      --m_webSocketsOpen;
      closeIdle = idle->close;
    }
    m_webSockets.emplace_back(std::move(close), t, m_listingOrder++);
    ++m_webSocketsOpen;
    listed.reset(new Listing(shared_from_this(), nullptr, std::prev(m_webSockets.end())));
  }
  // Run after m_webSocketsMutex is released.
  if (closeIdle) closeIdle();
  return listed;
}

void LoadGate::endWebSocket(Entries::iterator entry) {
  std::lock_guard<std::mutex> lock(m_webSocketsMutex);
  if (!entry->closing) --m_webSocketsOpen;
  m_webSockets.erase(entry);
}

LoadGate::Piece LoadGate::takePiece() {
  Part& part = partOfThisThread();
  {
    std::lock_guard<std::mutex> lock(part.mutex);
    if (!part.idlePieces.empty()) {
      std::unique_ptr<char[]> bytes = std::move(part.idlePieces.back());
      part.idlePieces.pop_back();
      return Piece(shared_from_this(), std::move(bytes));
    }
  }
  // The pool is empty: a fresh piece of kPieceSize bytes.
  return Piece(shared_from_this(), std::make_unique<char[]>(kPieceSize));
}

void LoadGate::releaseConnection() {
  --m_connections;
  // The common case takes no lock; a waiter raises m_waitingCount under m_roomMutex before its own
  // try, so it either takes this place itself or is counted here.
  if (m_waitingCount.load() == 0) return;
  // The place goes to the one that has waited longest, rather than to
  // whoever asks first.
  WhenFree next;
  std::unique_ptr<Slot> place;
  {
    std::lock_guard<std::mutex> lock(m_roomMutex);
    if (m_waiting.empty()) return;
    place = tryConnection();
    if (!place) return;  // taken meanwhile by a connection that did not wait
    next = std::move(m_waiting.front());
    m_waiting.pop_front();
    --m_waitingCount;
    // Room is owed to those still waiting, at most one each: what this one
    // asked for is made (by this close, or by one under way).
    m_roomOwed = std::min(m_roomOwed.load(), m_waiting.size());
  }
  // The waiter runs outside the lock, on the releasing thread.
  next(std::move(place));
}

bool LoadGate::charge(std::size_t from, std::size_t to) {
  std::lock_guard<std::mutex> lock(m_bytesMutex);
  // Shrinking always succeeds; growth must fit what is left: with a 1M maximum and 900K held,
  // growing by 200K is refused.
  if (to > from && to - from > m_maxBufferedBytes - std::min(m_bytes, m_maxBufferedBytes)) return false;
  // min(from, m_bytes) keeps giving back from going below zero.
  m_bytes = m_bytes - std::min(from, m_bytes) + to;
  return true;
}

std::size_t LoadGate::connections() const { return m_connections.load(); }

std::size_t LoadGate::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(m_bytesMutex);
  return m_bytes;
}

}  // namespace net
