#include "net/load_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using net::LoadGate;

TEST(LoadGate, BytesBeyondEachConnectionsOwnShareComeFromOneBudget) {
  const auto gate = std::make_shared<LoadGate>(16, 100, 10);  // 100 shared, 10 each of its own
  LoadGate::Bytes a(gate), b(gate), c(gate);
  EXPECT_TRUE(a.hold(10));
  EXPECT_EQ(gate->bufferedBytes(), 0u) << "within its own share";
  EXPECT_TRUE(a.hold(60));
  EXPECT_EQ(gate->bufferedBytes(), 50u);
  EXPECT_FALSE(b.hold(70)) << "60 beyond its share, 50 left";
  EXPECT_EQ(b.charged(), 0u) << "nothing held when refused";
  EXPECT_TRUE(b.fits(60));
  EXPECT_TRUE(b.hold(60));
  EXPECT_EQ(gate->bufferedBytes(), 100u);
  EXPECT_TRUE(c.hold(10)) << "a small request fits whatever the others hold";
  EXPECT_FALSE(c.fits(11));
  EXPECT_FALSE(c.hold(11));
  a.reset();
  EXPECT_EQ(gate->bufferedBytes(), 50u);
  EXPECT_TRUE(c.hold(60));
  {
    LoadGate::Bytes gone(gate);
    EXPECT_FALSE(gone.hold(11));
  }
  EXPECT_TRUE(b.hold(20)) << "holding less gives back";
  EXPECT_EQ(gate->bufferedBytes(), 60u);
}

// Connections of a gate as a listener and its sessions hold them.
struct Connections {
  explicit Connections(std::size_t cap, std::chrono::milliseconds grace = std::chrono::milliseconds(0))
      : gate(std::make_shared<LoadGate>(cap, 1000, 10, grace)) {}
  // Places freed from here on go back: the test and its counters are gone.
  ~Connections() { *open_ = false; }

  // A connection takes its place (the one it was handed, if it waited);
  // listed: it has not sent its request yet.
  std::size_t open(bool listed) {
    if (handed.empty()) {
      slots.push_back(gate->tryConnection());
    } else {
      slots.push_back(std::move(handed.front()));
      handed.erase(handed.begin());
    }
    listings.emplace_back();
    if (listed) list(slots.size() - 1);
    return slots.size() - 1;
  }
  void list(std::size_t i) {
    listings[i] = gate->evictable([this, i] { closed.push_back(i); });
  }
  void close(std::size_t i) {
    listings[i].reset();
    slots[i].reset();
  }
  // A connection that found no place waits for one, counted in `admitted`
  // once handed it.
  void waitForPlace(int& admitted) {
    gate->whenConnectionFree([this, &admitted, open = open_](std::unique_ptr<LoadGate::Slot> place) {
      if (!*open) return;
      ++admitted;
      handed.push_back(std::move(place));
    });
  }

  std::shared_ptr<LoadGate> gate;
  std::vector<std::unique_ptr<LoadGate::Slot>> slots;
  std::vector<std::unique_ptr<LoadGate::Slot>> handed;
  std::vector<std::unique_ptr<LoadGate::Listing>> listings;
  std::vector<std::size_t> closed;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

// The gate's clock in a test's hands: the time moves when the test says,
// and what the gate asks to run later runs when the test says.
struct FakeClock {
  explicit FakeClock(LoadGate& gate) {
    gate.setClock({[this] { return now; },
                   [this](std::chrono::steady_clock::duration delay, std::function<void()> run) {
                     later.emplace_back(delay, std::move(run));
                   }});
  }
  void runLater() {
    auto due = std::move(later);
    later.clear();
    for (auto& [delay, run] : due) run();
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> later;
};

TEST(LoadGate, AtTheCapTheConnectionWaitingLongestForItsRequestMakesRoom) {
  Connections c(3);
  c.open(true);
  c.open(false);  // its request is in: never closed to make room
  c.open(true);
  ASSERT_EQ(c.gate->tryConnection(), nullptr);
  int admitted = 0;
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{0}) << "the oldest listed";
  EXPECT_EQ(admitted, 0);
  c.close(0);
  EXPECT_EQ(admitted, 1) << "the freed place goes to the waiting one";

  c.open(true);  // the one let in
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 2}));
  c.listings[2].reset();  // its request came in before the close reached it
  c.gate->makeRoom();     // so it makes room in its stead
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 2, 3}));
}

TEST(LoadGate, APlaceThatFreesGoesToTheOneThatHasWaitedLongest) {
  Connections c(1);
  c.open(false);
  int first = 0;
  int second = 0;
  c.waitForPlace(first);
  c.waitForPlace(second);
  c.close(0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "one place, one waiting connection let in";
  EXPECT_EQ(c.gate->tryConnection(), nullptr) << "the place was handed over, not left to whoever asks first";
  c.open(false);  // the first takes the place it was handed
  c.close(1);
  EXPECT_EQ(second, 1);
}

TEST(LoadGate, RoomAskedForBeforeAConnectionListsItselfIsMadeThen) {
  Connections c(2);
  c.open(false);
  c.open(false);  // took its place, not listed yet
  ASSERT_EQ(c.gate->tryConnection(), nullptr);
  int admitted = 0;
  c.waitForPlace(admitted);
  EXPECT_TRUE(c.closed.empty()) << "nobody to close yet";
  c.list(1);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{1});
  c.close(1);
  EXPECT_EQ(admitted, 1);
  c.list(0);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{1}) << "nobody waits now";
}

TEST(LoadGate, TheOldestListingIsClosedFirstWhicheverThreadListedIt) {
  Connections c(3);
  for (int i = 0; i < 3; ++i) c.open(false);
  // Listed in the order 1, 0, 2, from three threads.
  std::thread([&] { c.list(1); }).join();
  c.list(0);
  std::thread([&] { c.list(2); }).join();
  int admitted = 0;
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{1});
  c.gate->makeRoom();
  c.gate->makeRoom();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{1, 0, 2}));
  std::thread([&] { c.close(1); }).join();  // a listing may end on another thread
  EXPECT_EQ(admitted, 1);
}

TEST(LoadGate, AConnectionIsClosedToMakeRoomOnlyOnceItsGraceHasPassed) {
  using namespace std::chrono_literals;
  Connections c(2, 100ms);
  FakeClock clock(*c.gate);
  auto& now = clock.now;
  auto& later = clock.later;
  const auto runLater = [&] { clock.runLater(); };
  c.open(true);
  now += 150ms;
  c.open(true);
  int admitted = 0;
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{0}) << "silent for 150 ms";
  c.close(0);
  EXPECT_EQ(admitted, 1);
  c.open(true);

  // Both listed now are within their grace: the room is made when the
  // first grace ends.
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{0});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.front().first, 100ms);
  now += 100ms;
  runLater();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 1}));
  c.close(1);
  EXPECT_EQ(admitted, 2);
  c.open(true);
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 1, 2})) << "past its grace: closed at once";
  c.close(2);
  EXPECT_EQ(admitted, 3);
  c.open(true);

  // A place freed before the grace ends: the room is no longer owed.
  c.waitForPlace(admitted);
  ASSERT_EQ(later.size(), 1u);
  c.close(3);
  EXPECT_EQ(admitted, 4);
  now += 100ms;
  runLater();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 1, 2})) << "nobody closed for a client already let in";
}

TEST(LoadGate, SilenceCountsFromAConnectionsLastBytes) {
  using namespace std::chrono_literals;
  Connections c(3, 100ms);
  FakeClock clock(*c.gate);
  // An upload sending its body a byte every 50 ms, listed first, and two
  // clients silent after their first bytes.
  c.open(true);
  clock.now += 10ms;
  c.open(true);
  c.open(true);
  for (int i = 0; i < 4; ++i) {
    clock.now += 50ms;
    c.listings[0]->heard();
  }
  int admitted = 0;
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, std::vector<std::size_t>{1}) << "silent for 200 ms, where the upload was heard just now";
  c.close(1);
  EXPECT_EQ(admitted, 1);
  c.open(true);  // 3
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{1, 2}));
  c.close(2);
  EXPECT_EQ(admitted, 2);
  c.open(true);  // 4

  // The two let in are within their grace, the upload goes on: the room is
  // made when the first silence reaches the grace.
  c.waitForPlace(admitted);
  ASSERT_EQ(clock.later.size(), 1u);
  EXPECT_EQ(clock.later.front().first, 100ms);
  clock.now += 50ms;
  c.listings[0]->heard();
  clock.now += 50ms;
  c.listings[0]->heard();
  clock.runLater();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{1, 2, 3})) << "silent since it was let in";
  c.close(3);
  EXPECT_EQ(admitted, 3);
  c.open(true);  // 5

  // Once the upload goes quiet, it is closed like any other, in its turn.
  clock.now += 100ms;
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{1, 2, 3, 4}));
  c.close(4);
  c.open(true);  // 6
  c.waitForPlace(admitted);
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{1, 2, 3, 4, 0})) << "the upload, quiet for 100 ms now";
}

TEST(LoadGate, WebSocketsHoldTheirShareAndTheOneIdleLongestMakesRoom) {
  using namespace std::chrono_literals;
  const auto gate = std::make_shared<LoadGate>(8, 1000, 10, 0ms, 3, 1000ms);
  FakeClock clock(*gate);
  std::vector<std::size_t> closed;
  std::vector<std::unique_ptr<LoadGate::Listing>> webSockets;
  const auto upgrade = [&] {
    const std::size_t i = webSockets.size();
    webSockets.push_back(gate->webSocket([&closed, i] { closed.push_back(i); }));
    return webSockets.back() != nullptr;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(upgrade()) << "within the share: " << i;
    clock.now += 100ms;
  }
  EXPECT_FALSE(upgrade()) << "every one is newer than the idle time: the new one is refused";
  EXPECT_TRUE(closed.empty());

  clock.now += 800ms;  // the first two have sent nothing for 1 s now
  webSockets[0]->heard();
  EXPECT_TRUE(upgrade()) << "one idle for long enough makes room";
  EXPECT_EQ(closed, std::vector<std::size_t>{1}) << "the one idle longest, not the oldest, which just spoke";
  EXPECT_FALSE(upgrade()) << "the one told to close counts no more, and the others spoke within the idle time";

  webSockets[1].reset();  // closed
  webSockets[2].reset();  // a client that left
  EXPECT_TRUE(upgrade()) << "a place freed by one that closed";
  EXPECT_EQ(closed, std::vector<std::size_t>{1});
  EXPECT_EQ(gate->maxWebSockets(), 3u);
  EXPECT_EQ(LoadGate(64, 1000, 10).maxWebSockets(), 32u) << "half the connection cap unless set";
}

TEST(LoadGate, RoomAskedForByThoseStillWaitingIsMadeAfterAPlaceIsHandedOver) {
  using namespace std::chrono_literals;
  Connections c(2, 100ms);
  FakeClock clock(*c.gate);
  c.open(true);
  c.open(true);
  int first = 0;
  int second = 0;
  c.waitForPlace(first);
  c.waitForPlace(second);
  clock.now += 100ms;
  clock.runLater();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 1})) << "room for both";
  c.close(0);
  EXPECT_EQ(first, 1);
  c.open(true);  // 2: the first's; its listener takes its next connection, which waits
  c.waitForPlace(first);
  c.close(1);
  EXPECT_EQ(second, 1);
  c.open(true);  // 3
  clock.now += 100ms;
  clock.runLater();
  EXPECT_EQ(c.closed, (std::vector<std::size_t>{0, 1, 2})) << "the room the first asked for again is made";
  c.close(2);
  EXPECT_EQ(first, 2);
}

TEST(LoadGate, PiecesGivenBackAreHandedOutAgain) {
  const auto gate = std::make_shared<LoadGate>(16, 1000, 10);
  const char* first = nullptr;
  {
    LoadGate::Piece piece = gate->takePiece();
    first = piece.data();
  }
  LoadGate::Piece again = gate->takePiece();
  EXPECT_EQ(again.data(), first);
}

}  // namespace
