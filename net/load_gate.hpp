#pragma once
// What all connections of a set of listeners may hold together. Thread-safe.
//
// Connections: at the cap a listener holds back the connection it accepted
// and makes room for it: the connection that has waited longest for the
// rest of its request (a silent client, one that sends its head or body a
// byte at a time, a refused WebSocket left to close) is closed, once it has
// had `grace` to send it (a client just let in is never closed before its
// request could be read; room asked for meanwhile is made when the grace
// ends). Connections that sent their whole request, and WebSockets past
// their upgrade, are never closed to make room; when none of the others is
// left, the held connection waits until one closes. Nobody new is refused.
//
// Bytes: request bodies and WebSocket messages while they arrive. Each
// connection's first `ownBytes` are its own (the connection cap bounds
// them); beyond them the bytes come out of one budget, charged as they
// arrive, never for what a header announces (though a body announced
// larger than what is left is refused at once rather than read in vain). A
// connection whose bytes do not fit is refused, so a few large senders can
// fill the budget but never keep a small request from being served.
//
// Pieces: memory of one size for bytes held, handed out and taken back by
// the gate, which keeps a few given back for the next connection: bodies
// refused half-read cost no fresh memory each.
//
// What every connection does (take a place, list itself, take a piece)
// touches only the part of the gate kept for its worker thread, so workers
// never wait for each other there; only room-making looks at all parts.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace net {

class LoadGate : public std::enable_shared_from_this<LoadGate> {
  struct Part;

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

  // A connection that may be closed to make room, from its listing until
  // this is destroyed.
  class Evictable {
   public:
    ~Evictable();
    Evictable(const Evictable&) = delete;
    Evictable& operator=(const Evictable&) = delete;

   private:
    friend class LoadGate;
    struct Entry {
      std::function<void()> close;
      std::chrono::steady_clock::time_point listed;
      std::uint64_t order;  // listing order across all parts
      bool closing = false;
    };
    Evictable(std::shared_ptr<LoadGate> gate, Part& part, std::list<Entry>::iterator entry)
        : m_gate(std::move(gate)), m_part(part), m_entry(entry) {}
    std::shared_ptr<LoadGate> m_gate;
    Part& m_part;
    std::list<Entry>::iterator m_entry;
  };

  // The bytes one connection holds; what lies beyond its own share is
  // given back to the budget when this is reset or destroyed.
  class Bytes {
   public:
    explicit Bytes(std::shared_ptr<LoadGate> gate) : m_gate(std::move(gate)) {}
    ~Bytes() { reset(); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    // The connection holds `total` bytes now. False, and nothing changed,
    // when its part beyond its own share does not fit the budget.
    bool hold(std::size_t total);
    // Whether hold(total) would succeed now; nothing is held by asking.
    bool fits(std::size_t total) const;
    void reset() { hold(0); }
    // What it takes from the budget.
    std::size_t charged() const { return m_charged; }

   private:
    std::shared_ptr<LoadGate> m_gate;
    std::size_t m_charged = 0;
  };

  // A piece of kPieceSize bytes; goes back to the gate when destroyed.
  class Piece {
   public:
    Piece(Piece&&) noexcept = default;
    // The piece given up goes back with `other`.
    Piece& operator=(Piece&& other) noexcept {
      std::swap(m_gate, other.m_gate);
      std::swap(m_bytes, other.m_bytes);
      return *this;
    }
    ~Piece();
    char* data() { return m_bytes.get(); }
    const char* data() const { return m_bytes.get(); }

   private:
    friend class LoadGate;
    Piece(std::shared_ptr<LoadGate> gate, std::unique_ptr<char[]> bytes)
        : m_gate(std::move(gate)), m_bytes(std::move(bytes)) {
      m_gate->m_piecesOut.fetch_add(1, std::memory_order_relaxed);
    }
    std::shared_ptr<LoadGate> m_gate;
    std::unique_ptr<char[]> m_bytes;
  };
  static constexpr std::size_t kPieceSize = 16 * 1024;
  // Pieces kept for reuse at most, in all.
  static constexpr std::size_t kIdlePieces = 256;

  // How the gate keeps time: `now`, and `later`, which runs a function once
  // after a delay, on any thread.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> run)> later;
  };

  // 0 connections: derived from the open-files limit.
  LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes, std::size_t ownBytes,
           std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  ~LoadGate();

  // Sets the clock, before the gate is used; the first clock set counts. Without
  // a `later` the grace is not waited for.
  void setClock(Clock clock);

  // A connection place, or null at the cap.
  std::unique_ptr<Slot> tryConnection();
  // After tryConnection() found none: `whenFree` runs once, from the thread
  // that frees a place (or at once if one freed meanwhile), to try again;
  // and makeRoom() frees one.
  void whenConnectionFree(std::function<void()> whenFree);
  // Lists a connection that may be closed to make room; `close` may be
  // called from any thread, once, while the listing lasts. A connection
  // that finds itself no longer listed when `close` reaches it calls
  // makeRoom() in its stead.
  std::unique_ptr<Evictable> evictable(std::function<void()> close);
  // Closes the evictable connection listed first (and not told already).
  void makeRoom();

  Piece takePiece();

  std::size_t connections() const;
  std::size_t bufferedBytes() const;
  // The bytes of the pieces handed out and not yet given back: what the
  // connections hold of the bodies and messages they are reading.
  std::size_t pieceBytes() const { return m_piecesOut.load(std::memory_order_relaxed) * kPieceSize; }
  std::size_t maxConnections() const { return m_maxConnections; }

  // The connection cap the open-files limit allows: every connection may
  // hold a message socket beside its own descriptor, and the program needs
  // some descriptors of its own.
  static std::size_t connectionsForOpenFilesLimit();

 private:
  // The gate's part for one worker thread: its listed connections, oldest
  // first, and its idle pieces.
  struct Part {
    std::mutex mutex;
    std::list<Evictable::Entry> evictable;
    std::vector<std::unique_ptr<char[]>> idlePieces;
  };
  static constexpr std::size_t kParts = 16;
  Part& partOfThisThread();

  void releaseConnection();
  bool charge(std::size_t from, std::size_t to);
  std::size_t beyondOwnShare(std::size_t total) const { return total > m_ownBytes ? total - m_ownBytes : 0; }
  std::chrono::steady_clock::time_point now() const;
  // Closes listed connections for the room owed, as far as there are
  // connections past their grace; otherwise asks to be called again when
  // the first grace ends. Takes m_roomMutex held and releases it before
  // the closes run.
  void payOwedRoom(std::unique_lock<std::mutex> roomLock);
  // The closes for the room owed (m_roomMutex held).
  std::vector<std::function<void()>> closesForOwedRoom();

  const std::size_t m_maxConnections;
  const std::size_t m_maxBufferedBytes;
  const std::size_t m_ownBytes;
  const std::chrono::milliseconds m_grace;
  // Counted without a lock on the way of every connection.
  std::atomic<std::size_t> m_connections{0};
  std::atomic<std::size_t> m_waitingCount{0};
  std::atomic<std::size_t> m_listingOrder{0};
  std::array<Part, kParts> m_parts;
  // Room-making: the waiting list, the room owed, the clock.
  std::mutex m_roomMutex;
  std::vector<std::function<void()>> m_waiting;
  std::atomic<std::size_t> m_roomOwed{0};  // asked for, not yet made
  Clock m_clock;  // set once
  std::chrono::steady_clock::time_point m_recheckAt{};  // a call to pay owed room is due then
  // The byte budget.
  mutable std::mutex m_bytesMutex;
  std::size_t m_bytes = 0;
  // Pieces out (see pieceBytes()).
  std::atomic<std::size_t> m_piecesOut{0};
};

}  // namespace net
