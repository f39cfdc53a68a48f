#pragma once
// What all connections of a set of listeners may hold together. Thread-safe.
//
// Connections: at the cap a listener holds back the connection it accepted
// and makes room for it: of the connections that have not sent their whole
// request (a silent client, one that sent half its head, a refused
// WebSocket left to close), the oldest that has been silent for `grace` is
// closed. Silent means no byte for that long: a client just let in is never
// closed before its request could be read, nor one whose bytes keep coming,
// however slowly (one seen sending ranks as if listed then); room asked for
// while none is silent is made when the first silence reaches the grace.
// Connections that sent their whole request, and WebSockets past their
// upgrade, are never closed to make room; when none of the others is left,
// the held connection waits until one closes. Nobody new is refused. A
// place that frees goes to the listener that has waited longest for one, so
// a listener flooded with connections never keeps another's out.
//
// WebSockets: upgraded ones hold at most their share of the cap (half of it
// unless set), so that they never keep new clients out. Beyond it, a new
// upgrade closes the WebSocket that has gone longest without a message (as
// far as the gate has seen), once it has been without one for
// `webSocketIdle`; when every one has sent a message within that time, the
// new upgrade is refused.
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
// Telling the gate that bytes came in takes no lock at all.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // A connection the gate may close, from its listing until this is
  // destroyed: one that has not sent its whole request (evictable()) or an
  // upgraded WebSocket (webSocket()).
  class Listing {
   public:
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Bytes came from the client (of its request; of a message, for a
    // WebSocket): its silence starts anew. Takes no lock.
    void heard();

   private:
    friend class LoadGate;
    struct Entry {
      Entry(std::function<void()> c, std::chrono::steady_clock::time_point at, std::uint64_t o)
          : close(std::move(c)), heard(at.time_since_epoch().count()), order(o) {}
      std::function<void()> close;
      // When its last bytes came (its listing, before any), on the gate's clock.
      std::atomic<std::chrono::steady_clock::rep> heard;
      std::uint64_t order;  // listing order across all parts
      bool closing = false;
    };
    // `part` null: a WebSocket.
    Listing(std::shared_ptr<LoadGate> gate, Part* part, std::list<Entry>::iterator entry)
        : m_gate(std::move(gate)), m_part(part), m_entry(entry) {}
    std::shared_ptr<LoadGate> m_gate;
    Part* m_part;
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

  // 0 connections: derived from the open-files limit. Upgraded WebSockets:
  // at most `maxWebSockets` (0: half the connection cap, at least one), and
  // how long one goes without a message before it may be closed for a new
  // one.
  LoadGate(std::size_t maxConnections, std::size_t maxBufferedBytes, std::size_t ownBytes,
           std::chrono::milliseconds grace = std::chrono::milliseconds(0), std::size_t maxWebSockets = 0,
           std::chrono::milliseconds webSocketIdle = std::chrono::seconds(5));
  ~LoadGate();

  // Sets the clock, before the gate is used; the first clock set counts. Without
  // a `later` the grace is not waited for.
  void setClock(Clock clock);

  // A connection place, or null at the cap.
  std::unique_ptr<Slot> tryConnection();
  // After tryConnection() found none: `whenFree` runs once with a place,
  // from the thread that frees one (or at once if one freed meanwhile), in
  // the order the callers began to wait; and makeRoom() frees one.
  using WhenFree = std::function<void(std::unique_ptr<Slot> place)>;
  void whenConnectionFree(WhenFree whenFree);
  // Lists a connection that may be closed to make room; `close` may be
  // called from any thread, once, while the listing lasts. A connection
  // that finds itself no longer listed when `close` reaches it calls
  // makeRoom() in its stead.
  std::unique_ptr<Listing> evictable(std::function<void()> close);
  // Closes the oldest evictable connection silent for the grace (and not
  // told already), or once one is.
  void makeRoom();

  // A place among the upgraded WebSockets for one more, or null when it is
  // refused. Closing one idle WebSocket to make room calls its `close`, from
  // any thread, once.
  std::unique_ptr<Listing> webSocket(std::function<void()> close);

  Piece takePiece();

  std::size_t connections() const;
  std::size_t bufferedBytes() const;
  // The bytes of the pieces handed out and not yet given back: what the
  // connections hold of the bodies and messages they are reading.
  std::size_t pieceBytes() const { return m_piecesOut.load(std::memory_order_relaxed) * kPieceSize; }
  std::size_t maxConnections() const { return m_maxConnections; }
  std::size_t maxWebSockets() const { return m_maxWebSockets; }

  // The connection cap the open-files limit allows: every connection may
  // hold a message socket beside its own descriptor, and the program needs
  // some descriptors of its own.
  static std::size_t connectionsForOpenFilesLimit();

 private:
  using Entries = std::list<Listing::Entry>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // The gate's part for one worker thread: its listed connections, oldest
  // first, and its idle pieces.
  struct Part {
    std::mutex mutex;
    Entries evictable;
    std::vector<std::unique_ptr<char[]>> idlePieces;
  };
  static constexpr std::size_t kParts = 16;
  Part& partOfThisThread();

  void releaseConnection();
  bool charge(std::size_t from, std::size_t to);
  std::size_t beyondOwnShare(std::size_t total) const { return total > m_ownBytes ? total - m_ownBytes : 0; }
  TimePoint now() const;
  // Closes listed connections for the room owed, as far as there are
  // connections silent for the grace; otherwise asks to be called again when
  // the first silence would reach it. Takes m_roomMutex held and releases
  // it before the closes run.
  void payOwedRoom(std::unique_lock<std::mutex> roomLock);
  // The closes for the room owed (m_roomMutex held).
  std::vector<std::function<void()>> closesForOwedRoom();
  // The first entry of `entries` not told to close and silent for `quiet`
  // at `t`, or end(). Those passed on the way that were heard meanwhile go
  // to the back, as if listed now, so an entry's place says when it was
  // last seen at work; `due` becomes the earliest end of their silences.
  Entries::iterator firstSilent(Entries& entries, std::chrono::milliseconds quiet, TimePoint t, TimePoint& due);
  void endWebSocket(Entries::iterator entry);

  const std::size_t m_maxConnections;
  const std::size_t m_maxBufferedBytes;
  const std::size_t m_ownBytes;
  const std::chrono::milliseconds m_grace;
  const std::size_t m_maxWebSockets;
  const std::chrono::milliseconds m_webSocketIdle;
  // Counted without a lock on the way of every connection.
  std::atomic<std::size_t> m_connections{0};
  std::atomic<std::size_t> m_waitingCount{0};
  std::atomic<std::size_t> m_listingOrder{0};
  std::array<Part, kParts> m_parts;
  // Room-making: the waiting list, the room owed, the clock.
  std::mutex m_roomMutex;
  std::deque<WhenFree> m_waiting;  // longest first
  std::atomic<std::size_t> m_roomOwed{0};  // asked for, not yet made
  Clock m_clock;  // set once
  TimePoint m_recheckAt{};  // a call to pay owed room is due then
  // Upgraded WebSockets, the one seen at work longest ago first, and how
  // many are not told to close.
  std::mutex m_webSocketsMutex;
  Entries m_webSockets;
  std::size_t m_webSocketsOpen = 0;
  // The byte budget.
  mutable std::mutex m_bytesMutex;
  std::size_t m_bytes = 0;
  // Pieces out (see pieceBytes()).
  std::atomic<std::size_t> m_piecesOut{0};
};

}  // namespace net
