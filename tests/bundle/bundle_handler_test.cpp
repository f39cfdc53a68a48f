// Bundle handler lifecycle, pairing gate, status cache and status channel.

#include <atomic>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "bus/message_queue_controller.hpp"
#include "tests/bundle/bundle_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stallable_port.hpp"

namespace bundletest {
namespace {

// The exact reply every request in this file gets when its JSON cannot be read or its arguments
// fail validation; tests compare raw reply strings against it.
const char* const kParseError =
    R"({"result":"command parsing error. please check the arguments, syntax, naming etc."})";

// A one-device head status: device type 1 with firmware 102 by default, axes 0 and 1 supported and
// real-time, slide 1500, headPan -2250 and six keypose slots; `stamp` becomes the timestamp that
// tests wait for in the bundle's cache. Firmware 102 is the lowest tarvik firmware that
// RealTimeMoveChecksFirmwareOfEveryDevice accepts.
DeviceStatusWire headStatus(uint32_t stamp, uint16_t firmware = 102) {
  DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {1, firmware, 0, 90};
  w.supportedAxesMask = mask({0, 1});
  w.realTimeAxesMask = mask({0, 1});
  w.timestamp = stamp;
  w.slide = 1500;
  w.headPan = -2250;
  w.keyposeSlotCount = 6;
  return w;
}

// A one-device slide status: device type 12 with firmware 19 and only axis 2. Sending it after
// headStatus switches the bundle to the slide family of packets.
DeviceStatusWire slideStatus(uint32_t stamp) {
  DeviceStatusWire w;
  w.deviceCount = 1;
  w.devices[0] = {12, 19, 0, 40};
  w.supportedAxesMask = mask({2});
  w.realTimeAxesMask = mask({2});
  w.timestamp = stamp;
  return w;
}

// Parses status wire bytes with the library parser so expected JSON comes from the same decoding
// the bundle uses. A non-zero parse result is recorded as a failure, but the possibly partial
// struct is still returned.
LibBelvantorApiStatus decode(const Bytes& bytes) {
  LibBelvantorApiStatus s;
  EXPECT_EQ(libBelvantorApi_statusParse(bytes.data(), static_cast<int32_t>(bytes.size()), &s), 0);
  return s;
}

// Device packets the emulator received on the rig's route, with their route wrapper dropped so
// tests compare bare frames.
std::vector<Bytes> packetsOf(const Rig& rig) {
  std::vector<Bytes> out;
  for (const auto& s : devicePackets(rig.emu, rig.route, nullptr)) out.push_back(s.packet);
  return out;
}

// Each bundle binds a command, a `/status` and an `/update_status` endpoint; only the first two
// are request endpoints, and all three must go away on stop.
TEST(BundleLifecycle, AnnouncesThreeEndpointsAndWithdrawsThemOnStop) {
  Rig rig(Route::radio);
  auto& registry = MessageQueueController::getInstance();
  const std::string command = rig.endpoint();
  for (const auto& name : {command, command + "/status", command + "/update_status"}) {
    EXPECT_TRUE(testsupport::waitForEndpointState(name, true, std::chrono::seconds(2))) << name;
  }
  EXPECT_TRUE(registry.isRequestEndpoint(command));
  EXPECT_TRUE(registry.isRequestEndpoint(command + "/status"));
  EXPECT_FALSE(registry.isRequestEndpoint(command + "/update_status"))
      << "the status channel is private: no gateway may forward to it";
  rig.bundle->stop();
  for (const auto& name : {command, command + "/status", command + "/update_status"}) {
    EXPECT_TRUE(testsupport::waitForEndpointState(name, false, std::chrono::seconds(2))) << name;
  }
  rig.bundle->stop();  // idempotent
  // Destroying right after a second stop must not hang or touch the endpoints again.
  rig.bundle.reset();  // right after stop
}

// A port that cannot be opened must abort construction with this exact message and leave no
// endpoint bound under the link's name.
TEST(BundleLifecycle, PortThatDoesNotOpenThrowsAndBindsNothing) {
  Link link;
  link.linkType = LinkType::corvan;
  link.linkID = testsupport::uniqueName("noport");
  link.portName = "/dev/belvantor-no-such-port";
  try {
    BundleHandler bundle(link, termiosFactory(), fastLink());
    FAIL() << "constructed without a port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Serial Port could not open.");
  }
  // The names are free: nothing was bound.
  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t probe(*context, zmq::socket_type::rep);
  // A bind to the same inproc name succeeds only if nothing still holds it, so a leftover bundle
  // socket would throw here.
  EXPECT_NO_THROW(probe.bind("inproc://v1/bundle/" + link.linkID));
  EXPECT_FALSE(MessageQueueController::getInstance().getSocketStatus("inproc://v1/bundle/" + link.linkID));
}

// Three rounds of tearing a paired bundle down under load; rounds 0 and 2 call stop first, round 1
// relies on the destructor alone.
TEST(BundleLifecycle, StopAndDestroyWhileClientsAreSending) {
  for (int round = 0; round < 3; ++round) {
    auto rig = std::make_unique<Rig>(Route::radio);
    rig->emu.setStatus(headStatus(1));
    rig->pair();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    // The client sends up to 200 aborts with a 300 ms wait each and counts only the answered ones,
    // so requests that hit teardown just time out.
    std::thread client([&] {
      for (int i = 0; i < 200 && !done.load(); ++i) {
        const auto reply = testsupport::busRequest(rig->endpoint(), R"({"command":"motionAbort"})",
                                                   std::chrono::milliseconds(300));
        if (reply) ++answered;
      }
    });
    // At least three answers prove the command loop is serving before the teardown starts.
    ASSERT_TRUE(eventually([&] { return answered.load() >= 3; })) << "round " << round;
    if (round % 2 == 0) rig->bundle->stop();
    done = true;
    rig->bundle.reset();  // joins both loops and the link handler's threads
    client.join();
  }
}

// An unpaired bundle replies ok without parsing or sending anything, logs a warning, and pauses
// after each reply.
TEST(BundlePairing, UnpairedBundleAnswersOkSendsNothingAndPauses) {
  testsupport::LogCapture log;
  Rig rig(Route::radio);
  rig.emu.clearReceived();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.raw(R"({"command":"motionAbort"})"), R"({"result":"ok"})");
  EXPECT_EQ(rig.raw("this is not JSON"), R"({"result":"ok"})") << "an unpaired bundle does not read the request";
  // With two requests back to back, at least 900 ms must pass because the second reply waits for
  // the pause that followed the first.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900))
      << "the second request waits out the pause after the first";
  EXPECT_TRUE(rig.emu.received().empty());
  // Before pairing the status endpoint answers null data whatever the request body is.
  EXPECT_EQ(rig.raw("anything", "/status"), R"({"data":null,"result":"ok"})");
  EXPECT_TRUE(log.waitFor("Pairing is not completed.", std::chrono::seconds(1)));
  bool warned = false;
  // The level of the last matching log line decides, so a later non-warning copy would fail the
  // check.
  for (const auto& line : log.lines()) {
    if (line.text == "Pairing is not completed.") warned = line.level == spdlog::level::warn;
  }
  EXPECT_TRUE(warned);
}

TEST(BundlePairing, ACommandAtPairingTimeAlwaysSeesTheDevicesStatus) {
  // A head bundle: a command read against an all-zero status (device type 0,
  // the slide family) would answer "invalid setup" to a head-only move.
  const json move = {{"command", "dynamicMoveFixedSpeed"},
                     {"headPan", 1.0},
                     {"headTilt", 1.0},
                     {"acceleration", 1.0},
                     {"speed", 1.0}};
  // Eight rounds with a zero unpaired pause, so the client loops without delay and one request is
  // likely to be read at the moment pairing completes.
  for (int round = 0; round < 8; ++round) {
    BundleHandlerOptions options = fixedClock();
    options.unpairedPause = std::chrono::milliseconds(0);
    Rig rig(Route::radio, options);
    rig.emu.setStatus(headStatus(7));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread client([&] {
      // Commands back to back while the link pairs, so one lands right at it.
      for (int i = 0; i < 20000 && !done; ++i) {
        // A five-second wait per request keeps the loop going across the pairing; any "invalid
        // setup" reply means a command was read against a status not yet taken from the devices.
        if (rig.raw(move.dump(), "", std::chrono::seconds(5)).find("invalid setup") != std::string::npos) ++wrong;
      }
    });
    rig.pair();
    // Pairing is done from the client's point of view once the cache holds the one head device.
    EXPECT_TRUE(eventually([&] { return rig.bundle->status().deviceInfoCount == 1; })) << round;
    done = true;
    client.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

// A head paired over the radio, with clients that give up after `clientWait`.
struct StaleRig {
  // Used both as the bundle's clientWait and as the client's own timeout, so the bundle and its
  // clients give up at the same moment.
  static constexpr std::chrono::milliseconds kClientWait{1000};

  // The received log is cleared after pairing and the first status, so movesReceived sees only
  // moves sent by the test.
  explicit StaleRig(SerialPortFactory open = termiosFactory())
      : rig(Route::radio, options(), linkOptions(), std::move(open)) {
    rig.pair();
    rig.report(headStatus(9));
    rig.emu.clearReceived();
  }
  static BundleHandlerOptions options() {
    BundleHandlerOptions o = fixedClock();
    o.clientWait = kClientWait;
    return o;
  }
  // A line that falls silent is asked again soon.
  static LinkHandlerOptions linkOptions() {
    LinkHandlerOptions o = fastLink();
    o.timings.silentLineProbe = std::chrono::milliseconds(50);
    return o;
  }
  // One joystick move as a client sends it: true when answered in time.
  bool move(double pan) { return moveReply(pan) != "<no reply>"; }
  std::string moveReply(double pan) {
    const json request = {{"command", "joystickMove"}, {"headPan", pan}, {"headTilt", 0.0}};
    return testsupport::busRequest(rig.endpoint(), request.dump(), kClientWait).value_or("<no reply>");
  }
  // Radio-routed device packets the emulator received, with their times.
  std::vector<std::chrono::steady_clock::time_point> movesReceived() const {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& r : rig.emu.received()) {
      if (r.payload.size() > 2 && r.payload[0] == 0x11 && r.payload[1] == 0x0A) out.push_back(r.at);
    }
    return out;
  }
  Rig rig;
};

// Eight clients send four moves each, 32 in all, each with a distinct pan from 0.01 to 0.32, on a
// silent line.
TEST(BundleRequests, NoPacketForARequestWhoseClientStoppedWaiting) {
  StaleRig s;
  s.rig.emu.setSilent(true);  // every move waits out its three attempts
  using Clock = std::chrono::steady_clock;
  // The window in which a move still has a waiting client: from sending until its answer or
  // timeout.
  struct Asked {
    Clock::time_point sent, over;
  };
  std::mutex mutex;
  std::vector<Asked> asked;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 4; ++i) {
        const auto sent = Clock::now();
        s.move(0.01 * (c * 4 + i + 1));
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back({sent, Clock::now()});
      }
    });
  }
  for (auto& t : clients) t.join();
  // Anything still queued would reach the line in the next seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Allows for the delay between a client's reply and the emulator stamping a packet it read.
  const auto grace = std::chrono::milliseconds(50);
  const auto moves = s.movesReceived();
  EXPECT_FALSE(moves.empty());
  int orphans = 0;
  for (const auto& at : moves) {
    bool waited = false;
    // A packet counts as owned when it arrived inside some client's window; e.g. a packet at 1.02
    // s is owned by a request sent at 0.1 s whose client returned at 1.0 s.
    for (const auto& a : asked) waited = waited || (a.sent <= at && at <= a.over + grace);
    orphans += waited ? 0 : 1;
  }
  EXPECT_EQ(orphans, 0) << "packets written after every client that could own them had its answer, of "
                        << moves.size();
}

// A stall switch holds the port's writes so the moves made during it never reach the devices.
TEST(BundleRequests, PacketsWrittenDuringAStallNeverArriveLate) {
  auto control = std::make_shared<testsupport::StallSwitch>();
  StaleRig s(testsupport::StallablePort::factory(termiosFactory(), control));
  control->stall();
  for (int i = 0; i < 3; ++i) s.move(0.1 * (i + 1));  // the devices never see these
  // Each failed exchange must drop its bytes from the switch's queue before release, or they would
  // go out once the line flows.
  EXPECT_TRUE(eventually([&] { return control->queued() == 0; })) << "a failed exchange left its bytes queued";
  control->release();
  // The line is asked again whether it listens; then moves go out again.
  ASSERT_TRUE(eventually([&] { return s.moveReply(0.5) == R"({"result":"ok"})"; }, std::chrono::seconds(10)));
  // Moves after the stall, and nothing of the moves made during it.
  ASSERT_FALSE(s.movesReceived().empty());
  // The pan sits in payload bytes 5 and 6; only the 0.5 move (0.5 × 32000 = 16000) may appear,
  // while the stalled moves would carry 3200, 6400 and 9600.
  for (const auto& r : s.rig.emu.received()) {
    if (r.payload.size() > 6 && r.payload[0] == 0x11 && r.payload[1] == 0x0A) {
      EXPECT_EQ(Bytes(r.payload.begin() + 5, r.payload.begin() + 7), be16(16000)) << "a move of the stall arrived";
    }
  }
}

// A client that moves the head about 20 times a second, each move with a
// pan of its own (k/1024), waiting for its answer before the next.
class MoveStream {
 public:
  using Clock = std::chrono::steady_clock;
  // One request of the stream: its index, send and answer times, and the raw reply.
  struct Move {
    int k;
    Clock::time_point sent, answered;
    std::string reply;
  };

  // The thread starts at once; every member is already initialized since it is assigned in the
  // constructor body.
  MoveStream(Rig& rig, std::chrono::milliseconds wait) : m_rig(rig), m_wait(wait) {
    m_thread = std::thread([this] { run(); });
  }
  ~MoveStream() { finish(); }

  // Safe to call twice, since the second call finds the thread no longer joinable.
  void finish() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
  }
  // Returns a copy under the lock, so callers can read it while the stream is still adding moves.
  std::vector<Move> moves() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moves;
  }
  // Counts ok replies to moves sent at or after `t`; the bool comparison adds 0 or 1.
  size_t okSince(Clock::time_point t) const {
    size_t n = 0;
    for (const auto& m : moves()) n += m.sent >= t && m.reply == R"({"result":"ok"})";
    return n;
  }
  // The move a joystick packet of the head carries (its pan on the wire).
  static int moveOf(const Bytes& packet) {
    // The pan is read big-endian from bytes 2 and 3, and k is recovered by recomputing each
    // candidate's pan; e.g. k = 1 gives trunc(31.25) = 31 and k = 512 gives 16000. Steps of 31.25
    // keep each k's value distinct, and -1 means the packet belongs to no move.
    if (packet.size() < 4 || packet[1] != 0x0A) return -1;
    const int16_t pan = static_cast<int16_t>(packet[2] << 8 | packet[3]);
    for (int k = 1; k < kMoves; ++k) {
      if (static_cast<int16_t>(std::trunc(k / 1024.0 * 32000.0)) == pan) return k;
    }
    return -1;
  }

 private:
  // 999 moves at 50 ms each run for about 50 s at most, so streams normally end through finish.
  static constexpr int kMoves = 1000;

  void run() {
    // k starts at 1, so no move has a zero pan and moveOf never has to match 0.
    for (int k = 1; m_running && k < kMoves; ++k) {
      const json request = {{"command", "joystickMove"}, {"headPan", k / 1024.0}, {"headTilt", 0.0}};
      const auto sent = Clock::now();
      std::string reply = m_rig.raw(request.dump(), "", m_wait);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moves.push_back({k, sent, Clock::now(), std::move(reply)});
      }
      // Paces sends 50 ms apart from send time; a reply slower than 50 ms makes the next move go
      // at once.
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
    }
  }

  Rig& m_rig;
  const std::chrono::milliseconds m_wait;
  std::atomic<bool> m_running{true};
  mutable std::mutex m_mutex;
  std::vector<Move> m_moves;
  std::thread m_thread;
};

// The dongle stops reading for a while (its process stopped, then continued)
// under a stream of moves: no move is answered "ok" before the devices
// acknowledged it, and when the dongle reads again it finds at most the move
// it stalled on, not the moves of the stall.
TEST(BundleRequests, AStalledDongleGetsNoBacklogAndNoMoveIsOkWithoutItsAcknowledgement) {
  // Waits short against the stall, as the program's own are: a reply that
  // comes late costs a probe or a copy here, not an assertion.
  LinkHandlerOptions link = fastLink();
  link.timings.responseWait = std::chrono::milliseconds(300);
  link.timings.silentLineProbe = std::chrono::milliseconds(100);
  // Paired with a known head status and a cleared log, so every later packet must belong to a move
  // of the stream.
  Rig rig(Route::radio, fixedClock(), link);
  rig.pair();
  rig.report(headStatus(9));
  rig.emu.clearReceived();
  using Clock = MoveStream::Clock;
  MoveStream stream(rig, std::chrono::seconds(2));
  const auto started = Clock::now();
  // Five ok moves before the stall show the stream works on a healthy line.
  ASSERT_TRUE(eventually([&] { return stream.okSince(started) >= 5; }, std::chrono::seconds(10)));
  rig.emu.stall();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // resume returns the moment reading restarts, which separates moves of the stall from later
  // ones.
  const auto resumed = rig.emu.resume();
  EXPECT_TRUE(eventually([&] { return stream.okSince(resumed) >= 5; }, std::chrono::seconds(10)))
      << "the moves after the stall are not carried out";
  stream.finish();

  std::map<int, Clock::time_point> firstReceived;
  std::map<int, int> copies;
  // The stream's slice starts at byte 3 of the payload, where moveOf expects the packet type at
  // offset 1.
  for (const auto& r : rig.emu.received()) {
    if (r.payload.size() < 4 || r.payload[0] != 0x11 || r.payload[1] != 0x0A) continue;
    const int k = MoveStream::moveOf(Bytes(r.payload.begin() + 3, r.payload.end()));
    ASSERT_GT(k, 0) << "a packet of no move of the stream";
    // Only the first arrival of each move is timed; copies counts retransmissions of the same
    // move.
    if (!firstReceived.count(k)) firstReceived[k] = r.at;
    ++copies[k];
  }
  int stale = 0;
  int refused = 0;
  for (const auto& m : stream.moves()) {
    const auto received = firstReceived.find(m.k);
    if (m.reply == R"({"result":"ok"})") {
      ASSERT_NE(received, firstReceived.end()) << "move " << m.k << " answered \"ok\" and never received";
      // An ok must never come before the dongle read that move, so no reply reports a move the
      // devices had not seen.
      EXPECT_LE(received->second, m.answered) << "move " << m.k << " answered \"ok\" before the dongle read it";
    } else {
      EXPECT_EQ(m.reply, R"({"result":"could not get a response"})") << "move " << m.k;
      ++refused;
    }
    // A stale move was sent before resume but first read after it; each may arrive only once, and
    // at most two such moves are tolerated below.
    if (m.sent < resumed && received != firstReceived.end() && received->second >= resumed) {
      ++stale;
      EXPECT_EQ(copies[m.k], 1) << "copies of move " << m.k << " reached the dongle after the stall";
    }
  }
  EXPECT_LE(stale, 2) << "moves of the stall reached the dongle once it read again";
  EXPECT_GT(refused, 0) << "the stall went unnoticed";
}

// The moves of a client answered while the port has gone were never written.
TEST(BundleRequests, MovesOnAPortThatIsGoneAreNotOk) {
  // The canbus route, so the vanished port is checked on another route than the radio tests.
  Rig rig(Route::canbus);
  rig.pair();
  rig.report(headStatus(10));
  const json joystick = {{"command", "joystickMove"}, {"headPan", 0.5}, {"headTilt", 0.0}};
  const json realTime = {{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"headPan", 0.5}, {"headTilt", 0}};
  ASSERT_EQ(rig.cmd(joystick), json({{"result", "ok"}}));
  ASSERT_EQ(rig.cmd(realTime), json({{"result", "ok"}}));
  testsupport::LogCapture log;
  // The port disappears right after two moves succeeded; the log line confirms the handler saw the
  // loss before the moves are retried.
  rig.emu.vanishNow();
  ASSERT_TRUE(log.waitFor("Link id: " + rig.id + " serial port is gone or hung up.", std::chrono::seconds(5)));
  for (const json& move : {joystick, realTime}) {
    // Both a joystick and a real-time move must be refused once no packet can be written.
    EXPECT_EQ(rig.cmd(move), json({{"result", "could not get a response"}})) << move.dump();
  }
}

// A dongle that answers every packet 150 ms late, moved by several clients
// at once: each request is timed from its own arrival, so none is refused
// while its client still waits.
TEST(BundleRequests, EachRequestIsTimedFromItsOwnArrival) {
  // A two-second clientWait against 20 moves of 150 ms each, about 3 s of dongle time, so the
  // queue outlasts one wait.
  BundleHandlerOptions options = fixedClock();
  options.clientWait = std::chrono::seconds(2);
  Rig rig(Route::radio, options);
  rig.pair();
  rig.report(headStatus(11));
  rig.emu.addFault({{0x11, 0x0A}, DongleEmulator::FaultKind::late, 0, -1, std::chrono::milliseconds(150)});
  // Four clients keep the command loop busy for longer than one client wait;
  // each waits at most a little less than the bundle allows it.
  constexpr int kClients = 4;
  constexpr int kMoves = 5;
  std::mutex mutex;
  std::vector<std::string> replies;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kMoves; ++i) {
        const json move = {{"command", "joystickMove"}, {"headPan", 0.01 * (c * kMoves + i + 1)}, {"headTilt", 0.0}};
        // Each client waits 1.8 s, 200 ms less than the bundle allows, so an ok must come from
        // timing each request from its own arrival.
        std::string reply = rig.raw(move.dump(), "", options.clientWait - std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(std::move(reply));
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(replies.size(), static_cast<size_t>(kClients * kMoves));
  for (const auto& reply : replies) EXPECT_EQ(reply, R"({"result":"ok"})");
}

// Eight joystick streams on a dongle that answers every packet 150 ms late:
// more moves than it can carry out, so some are refused, but each only once
// its own wait is over, never while its client still waits.
TEST(BundleRequests, EightStreamsOnASlowDongleAreRefusedOnlyAfterTheirOwnWait) {
  // Eight streams on a 1 s clientWait and a 150 ms late dongle offer more moves than it can carry
  // out.
  BundleHandlerOptions options = fixedClock();
  options.clientWait = std::chrono::seconds(1);
  Rig rig(Route::radio, options);
  rig.pair();
  rig.report(headStatus(12));
  rig.emu.addFault({{0x11, 0x0A}, DongleEmulator::FaultKind::late, 0, -1, std::chrono::milliseconds(150)});
  std::vector<std::unique_ptr<MoveStream>> streams;
  // Clients wait 5 s, longer than the bundle's 1 s, so every refusal seen comes from the bundle,
  // not the client timing out.
  for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<MoveStream>(rig, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  size_t ok = 0;
  size_t refused = 0;
  for (auto& stream : streams) {
    stream->finish();
    for (const auto& m : stream->moves()) {
      if (m.reply == R"({"result":"ok"})") {
        ++ok;
        continue;
      }
      ++refused;
      EXPECT_EQ(m.reply, R"({"result":"could not get a response"})") << "move " << m.k;
      // Time from send to reply must be at least the clientWait, so no refusal arrives while its
      // client still waits.
      EXPECT_GE(m.answered - m.sent, options.clientWait)
          << "move " << m.k << " refused while its client still waited";
    }
  }
  EXPECT_GT(ok, 0u);
  // Printed only for information; the counts vary with scheduling.
  std::printf("%zu moves answered ok, %zu refused\n", ok, refused);
}

// Status replies are compared as the JSON of the last parsed wire status, rendered at kFixedNow so
// both sides match exactly.
TEST(BundleStatus, NullBeforeTheFirstStatusThenTheLastStatusJson) {
  Rig rig(Route::canbus);
  EXPECT_EQ(rig.raw("{}", "/status"), R"({"data":null,"result":"ok"})");
  const DeviceStatusWire first = headStatus(7);
  rig.emu.setStatus(first);
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 7; }));
  // Builds the expected reply by parsing the same wire bytes the emulator sends.
  const json expectedFirst = status_json::toJson(decode(testsupport::deviceStatus(first)), kFixedNow);
  EXPECT_EQ(rig.raw("{}", "/status"), json({{"data", expectedFirst}, {"result", "ok"}}).dump());

  const DeviceStatusWire second = slideStatus(8);
  rig.report(second);
  const json expectedSecond = status_json::toJson(decode(testsupport::deviceStatus(second)), kFixedNow);
  EXPECT_EQ(rig.statusReply(), json({{"data", expectedSecond}, {"result", "ok"}}));
  // Device type 12 of slideStatus is rendered by name in the JSON.
  EXPECT_EQ(rig.statusReply()["data"]["deviceInfo"][0]["type"], "sorvaneV3");
}

// The packet a motionAbort produces follows the device family of the latest status: frame 0x09 for
// the head, 0x0C for the slide.
TEST(BundleStatus, ChangedDeviceTypeChangesTheFamilyOfTheNextCommand) {
  Rig rig(Route::rj45);
  rig.pair();
  const json abort = {{"command", "motionAbort"}};
  const struct {
    DeviceStatusWire status;
    Bytes packet;
  } steps[] = {{headStatus(11), frame(0x09, {})}, {slideStatus(12), frame(0x0C, {})}, {headStatus(13), frame(0x09, {})}};
  for (const auto& step : steps) {
    rig.report(step.status);
    rig.emu.clearReceived();
    EXPECT_EQ(rig.cmd(abort), json({{"result", "ok"}}));
    EXPECT_EQ(packetsOf(rig), std::vector<Bytes>{step.packet}) << "status " << step.status.timestamp;
  }
}

// The private status channel must drop any message that is not a full device status and keep the
// last good one.
TEST(BundleStatus, OnlyFullDeviceStatusesAreTakenFromTheStatusChannel) {
  testsupport::LogCapture log;
  Rig rig(Route::radio);
  rig.emu.setStatus(headStatus(21));
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 21; }));
  const std::string before = rig.raw("{}", "/status");

  auto context = MessageQueueController::getInstance().getSocketContext();
  zmq::socket_t forger(*context, zmq::socket_type::push);
  forger.set(zmq::sockopt::linger, 0);
  forger.connect(rig.endpoint() + "/update_status");
  Bytes forged = testsupport::deviceStatus(slideStatus(99));
  // Only the first byte changes, so this message keeps the full status length of 79 bytes that the
  // log reports.
  forged[0] = 0x1A;  // not a status
  Bytes shortStatus = testsupport::deviceStatus(slideStatus(98));
  shortStatus.resize(40);
  // Four bad messages: a wrong leading byte, a status cut to 40 bytes, a single byte, and an empty
  // message; log lines are awaited for three of them.
  for (const Bytes& message : {forged, shortStatus, Bytes{0x18}, Bytes{}}) {
    forger.send(zmq::buffer(message), zmq::send_flags::none);
  }
  EXPECT_TRUE(log.waitFor("Dropped a message of 79 bytes that is no device status.", std::chrono::seconds(2)));
  EXPECT_TRUE(log.waitFor("Dropped a message of 40 bytes that is no device status.", std::chrono::seconds(2)));
  EXPECT_TRUE(log.waitFor("Dropped a message of 0 bytes that is no device status.", std::chrono::seconds(2)));
  EXPECT_EQ(rig.raw("{}", "/status"), before);
  EXPECT_EQ(rig.bundle->status().timestampDevice, 21u);
  rig.emu.clearReceived();
  EXPECT_EQ(rig.cmd({{"command", "motionAbort"}}), json({{"result", "ok"}}));
  EXPECT_EQ(packetsOf(rig), std::vector<Bytes>{frame(0x09, {})}) << "still a head bundle";
  // The status that acknowledged the abort reaches the bundle on a road of
  // its own, after the reply: the forged status goes once it is there.
  const auto acknowledged = rig.emu.status().statusCounter;
  // Waiting for the acknowledging status keeps it from overwriting the full status sent next on
  // the channel.
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().statusCounter == acknowledged; }));

  // A full status on the channel is taken.
  forger.send(zmq::buffer(testsupport::deviceStatus(slideStatus(22))), zmq::send_flags::none);
  // A well-formed slide status sent on the channel is taken and turns the next abort into the
  // slide packet.
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 22; }));
  rig.emu.clearReceived();
  EXPECT_EQ(rig.cmd({{"command", "motionAbort"}}), json({{"result", "ok"}}));
  EXPECT_EQ(packetsOf(rig), std::vector<Bytes>{frame(0x0C, {})});
}

// Each malformed or badly typed request gets kParseError, no packet is sent, and the command loop
// still serves the next request.
TEST(BundleRequests, BadRequestsGetTheParseErrorAndTheNextIsServed) {
  Rig rig(Route::radio);
  rig.emu.setStatus(headStatus(31));
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 31; }));
  rig.emu.clearReceived();
  const char* const bad[] = {
      "this is not JSON",
      R"({"command":5})",
      R"([1,2])",
      R"({"index":2})",
      R"({"command":"keyposeMoveFixedSpeed","index":2})",
      R"({"command":"keyposeMoveFixedSpeed","index":2,"speed":"fast","acceleration":1})",
      R"({"command":"calibrate","device":"sorvane","isOnLeftSide":true})",
      R"({"command":"joystickMove","headPan":"left","headTilt":0})",
      // A boolean moves nothing: true drove the head at full speed.
      R"({"command":"joystickMove","headPan":true,"headTilt":0})",
      R"({"command":"shutterTrigger","triggerDuration_ms":true})",
  };
  for (const char* request : bad) {
    EXPECT_EQ(rig.raw(request), kParseError) << request;
  }
  // Checked after all ten, so no bad request wrote any bytes to the dongle.
  EXPECT_TRUE(rig.emu.received().empty()) << "no packet of a failed command is sent";
  EXPECT_EQ(rig.cmd({{"command", "motionAbort"}}), json({{"result", "ok"}}));
  EXPECT_EQ(packetsOf(rig), std::vector<Bytes>{frame(0x09, {})});
}

// Numbers beyond what a device field carries: a keypose move's are refused
// (they were saturated on the wire), the joystick's are clamped.
TEST(BundleRequests, ClientNumbersBeyondTheirFieldsAreRefusedOrClamped) {
  // Out-of-range keypose numbers are rejected outright, while joystick axes are clamped to full
  // scale.
  Rig rig(Route::radio);
  rig.emu.setStatus(headStatus(41));
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 41; }));
  rig.emu.clearReceived();
  EXPECT_EQ(rig.raw(R"({"command":"keyposeMoveFixedSpeed","index":1e40,"speed":1e40,"acceleration":-1e40})"),
            kParseError);
  EXPECT_EQ(rig.raw(R"({"command":"keyposeMoveFixedSpeed","index":1,"speed":1e40,"acceleration":0.5})"),
            kParseError);
  // 1e308 and -1e308 clamp to ±32000 on the wire, the same as pans of ±1.0.
  EXPECT_EQ(rig.raw(R"({"command":"joystickMove","headPan":1e308,"headTilt":-1e308})"), R"({"result":"ok"})");
  EXPECT_EQ(packetsOf(rig), (std::vector<Bytes>{frame(0x0A, cat({be16(32000), be16(-32000)}))}));
}

// Each row replaces the devices of a head status and sets the CAN node to the first device's type;
// a device below its type's minimum firmware makes a real-time move refused with no packet sent.
TEST(BundleRequests, RealTimeMoveChecksFirmwareOfEveryDevice) {
  Rig rig(Route::canbus);
  rig.pair();
  struct Row {
    const char* name;
    std::vector<DeviceStatusWire::Entry> devices;
    json reply;
  };
  const Row rows[] = {
      {"tarvik 101", {{1, 101, 0, 0}}, {{"result", "Firmware update required!"}}},
      {"tarvik 102", {{1, 102, 0, 0}}, {{"result", "ok"}}},
      {"quenta 93 second", {{1, 102, 0, 0}, {13, 93, 0, 0}}, {{"result", "Firmware update required!"}}},
      {"quenta 94 second", {{1, 102, 0, 0}, {13, 94, 0, 0}}, {{"result", "ok"}}},
      {"sorvaneV3 18", {{1, 200, 0, 0}, {12, 18, 0, 0}}, {{"result", "Firmware update required!"}}},
      {"mireloPro 17", {{1, 200, 0, 0}, {15, 17, 0, 0}}, {{"result", "Firmware update required!"}}},
      {"no minimum for belmor", {{3, 0, 0, 0}}, {{"result", "ok"}}},
  };
  uint32_t stamp = 50;
  for (const auto& r : rows) {
    DeviceStatusWire w = headStatus(++stamp);
    w.deviceCount = static_cast<uint8_t>(r.devices.size());
    for (size_t i = 0; i < r.devices.size(); ++i) w.devices[i] = r.devices[i];
    rig.emu.setCanNode(r.devices[0].type);
    rig.report(w);
    rig.emu.clearReceived();
    EXPECT_EQ(rig.cmd({{"command", "realTimeMoveFixedDuration"}, {"duration", 1}, {"headPan", 0.5}, {"headTilt", 0}}),
              r.reply)
        << r.name;
    const size_t expected = r.reply["result"] == "ok" ? 1 : 0;
    // The packet may reach the emulator after the reply, so this waits up to 2 s; the count check
    // below decides the result.
    if (expected) eventually([&] { return !packetsOf(rig).empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(packetsOf(rig).size(), expected) << r.name;
  }
}

// The read asks for index 2, the canned answer names another slot; the reply still reports index 3
// and headPan 0.5 from the 500, and logs the mismatch.
TEST(BundleRequests, NumericReadOfAnotherSlotAndNoAnswer) {
  testsupport::LogCapture log;
  Rig rig(Route::radio);
  DeviceStatusWire w = headStatus(61);
  w.supportedAxesMask = mask({0});
  rig.emu.setStatus(w);
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 61; }));
  rig.emu.setDeviceReply(0x53, cat({{0x12, 0x03}, be32(500), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0)}));
  EXPECT_EQ(rig.cmd({{"command", "keyposeReadNumericValues"}, {"index", 2}}),
            json({{"data", {{"headPan", 0.5f}, {"index", 3}}}}));
  EXPECT_TRUE(log.waitFor("read index different?", std::chrono::seconds(1)));
}

// A silent dongle makes both reads answer "could not get a response" and log it.
TEST(BundleRequests, ReadsOfADongleThatAnswersNothing) {
  testsupport::LogCapture log;
  Rig rig(Route::radio);
  DeviceStatusWire w = headStatus(62);
  w.supportedAxesMask = mask({0});
  rig.emu.setStatus(w);
  rig.pair();
  ASSERT_TRUE(eventually([&] { return rig.bundle->status().timestampDevice == 62; }));
  // Nothing is owed by the line when it falls silent.
  rig.emu.setSilent(true);
  rig.emu.clearReceived();
  EXPECT_EQ(rig.cmd({{"command", "keyposeReadNumericValues"}, {"index", 2}}),
            json({{"result", "could not get a response"}}));
  EXPECT_EQ(rig.cmd({{"command", "numericLimitValues"}}), json({{"result", "could not get a response"}}));
  EXPECT_TRUE(log.waitFor("could not get response", std::chrono::seconds(1)));
  // Only one read reaches the line: the keypose read is written, and numericLimitValues writes no
  // packet.
  EXPECT_EQ(packetsOf(rig).size(), 1u) << "one read written, and nothing more to a dongle that answers nothing";
}

}  // namespace
}  // namespace bundletest
