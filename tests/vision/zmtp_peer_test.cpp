// One connection of ours to an accessory port: against the message
// library's own publisher and subscriber on loopback (the accessory's side),
// and against forged accessories that send what no port carries.

#include "vision/zmtp_peer.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <zmq.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/forged_accessory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/open_descriptors.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ForgedAccessory;

// Waits on the peer's descriptor and services it until `done` holds, at
// most `timeout`; `between` runs before each wait (a sender's next message).
bool serviceUntil(ZmtpPeer& peer, const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  const std::function<void()>& between = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (between) between();
    pollfd p{peer.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), between ? 20 : left.count())));
    peer.service();
  }
  return true;
}

int boundPort(zmq::socket_t& socket) {
  const std::string last = socket.get(zmq::sockopt::last_endpoint);
  return std::stoi(last.substr(last.rfind(':') + 1));
}


struct Library {
  zmq::context_t context{1};
  // A socket of the library's bound on loopback, on a port of its own.
  zmq::socket_t bound(zmq::socket_type type, const std::string& subscription = "") {
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::linger, 0);
    if (type == zmq::socket_type::sub) socket.set(zmq::sockopt::subscribe, subscription);
    socket.bind("tcp://127.0.0.1:*");
    return socket;
  }
};

TEST(ZmtpPeer, SubscribesToTheLibrarysPublisher) {
  Library lib;
  zmq::socket_t pub = lib.bound(zmq::socket_type::pub);
  ZmtpPeer::Settings settings;
  settings.queue = 4;
  settings.maxMessage = 100000;
  ZmtpPeer peer("127.0.0.1", boundPort(pub), settings);
  ASSERT_TRUE(serviceUntil(peer, [&] { return peer.answered(); }, 5s));
  // The subscription reaches the publisher a moment after the handshake:
  // until then what it sends is dropped, as for any subscriber.
  ASSERT_TRUE(serviceUntil(
      peer, [&] { return peer.hasMessage(); }, 5s, [&] { pub.send(zmq::str_buffer("first"), zmq::send_flags::none); }));
  const std::string big(100000, 'b');
  pub.send(zmq::buffer(std::string("one")), zmq::send_flags::none);
  pub.send(zmq::buffer(std::string()), zmq::send_flags::none);
  pub.send(zmq::buffer(big), zmq::send_flags::none);
  std::vector<std::string> got;
  ASSERT_TRUE(serviceUntil(
      peer,
      [&] {
        while (auto m = peer.take()) {
          if (*m != "first") got.push_back(*m);
        }
        return got.size() >= 3;
      },
      5s));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", big}));
  EXPECT_EQ(peer.answers(), 1u);
  EXPECT_EQ(peer.refusals(), 0u);
}

TEST(ZmtpPeer, PublishesToTheLibrarysSubscriberWhatItSubscribedTo) {
  Library lib;
  zmq::socket_t sub = lib.bound(zmq::socket_type::sub, std::string("\x01", 1));
  ZmtpPeer::Settings settings;
  settings.role = ZmtpPeer::Role::publisher;
  ZmtpPeer peer("127.0.0.1", boundPort(sub), settings);
  const std::string quality("\x01\x00\x98\x96\x80", 5);
  // Published once the subscription has come. (The library's socket takes
  // in a new connection, and sends its subscriptions, when it is used.)
  ASSERT_TRUE(serviceUntil(
      peer, [&] { return peer.publish(quality); }, 5s, [&] { (void)sub.get(zmq::sockopt::events); }));
  zmq::message_t m;
  ASSERT_TRUE(sub.recv(m, zmq::recv_flags::none));
  EXPECT_EQ(m.to_string(), quality);
  // Not subscribed to: not sent.
  EXPECT_FALSE(peer.publish(std::string("\x02xyz", 4)));
  EXPECT_TRUE(peer.publish(std::string("\x01xyz", 4)));
  ASSERT_TRUE(sub.recv(m, zmq::recv_flags::none));
  EXPECT_EQ(m.to_string(), std::string("\x01xyz", 4));
  // A subscriber's socket is no publisher: a subscriber peer publishes
  // nothing.
  ZmtpPeer::Settings other;
  ZmtpPeer subscriber("127.0.0.1", boundPort(sub), other);
  EXPECT_FALSE(subscriber.publish(quality));
}

// Only the newest message waits with keepNewest; without it, reading stops
// while the queue is full and goes on when the owner takes one.
TEST(ZmtpPeer, KeepsTheNewestOrWaitsForItsOwner) {
  Library lib;
  zmq::socket_t pub = lib.bound(zmq::socket_type::pub);
  for (const bool keepNewest : {true, false}) {
    ZmtpPeer::Settings settings;
    settings.keepNewest = keepNewest;
    settings.queue = 1;
    ZmtpPeer peer("127.0.0.1", boundPort(pub), settings);
    ASSERT_TRUE(serviceUntil(
        peer, [&] { return peer.hasMessage(); }, 5s, [&] { pub.send(zmq::str_buffer("ping"), zmq::send_flags::none); }))
        << keepNewest;
    while (peer.take()) {
    }
    for (int i = 0; i < 200; ++i) pub.send(zmq::buffer(std::to_string(i)), zmq::send_flags::none);
    std::vector<std::string> got;
    ASSERT_TRUE(serviceUntil(
        peer,
        [&] {
          while (auto m = peer.take()) {
            if (*m != "ping") got.push_back(*m);
            // With keepNewest all that was read went into one place.
            if (keepNewest) {
              EXPECT_FALSE(peer.hasMessage());
            }
          }
          return !got.empty() && got.back() == "199";
        },
        10s))
        << keepNewest;
    if (!keepNewest) {
      ASSERT_EQ(got.size(), 200u);
      for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], std::to_string(i)) << i;
    }
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(std::stoi(got[i - 1]), std::stoi(got[i])) << keepNewest;
  }
}

// A peer that goes is connected again once it is back, and an address
// nobody listens on is tried again and again with one descriptor at a time.
TEST(ZmtpPeer, ConnectsAgainAfterEachEnd) {
  Library lib;
  auto pub = std::make_unique<zmq::socket_t>(lib.bound(zmq::socket_type::pub));
  const int port = boundPort(*pub);
  ZmtpPeer::Settings settings;
  settings.timing.reconnectPause = 20ms;
  ZmtpPeer peer("127.0.0.1", port, settings);
  ASSERT_TRUE(serviceUntil(peer, [&] { return peer.answered(); }, 5s));
  pub.reset();
  ASSERT_TRUE(serviceUntil(peer, [&] { return !peer.answered(); }, 5s));
  const int descriptors = testsupport::openDescriptors();
  // Nobody listens for a while: refused connections, tried again, each
  // with the one descriptor of its connection.
  const auto quiet = std::chrono::steady_clock::now() + 300ms;
  int most = descriptors;
  serviceUntil(
      peer,
      [&] {
        most = std::max(most, testsupport::openDescriptors());
        return std::chrono::steady_clock::now() >= quiet;
      },
      1s);
  EXPECT_LE(most, descriptors + 1);
  pub = std::make_unique<zmq::socket_t>(lib.context, zmq::socket_type::pub);
  pub->set(zmq::sockopt::linger, 0);
  pub->bind("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(serviceUntil(peer, [&] { return peer.answered(); }, 5s));
  EXPECT_EQ(peer.answers(), 2u);
  EXPECT_EQ(peer.refusals(), 0u);
}

// What no accessory port carries ends the connection as soon as it shows,
// before it is held: the peer holds at most its read buffer, a command and
// one message, and connects again after the pause.
TEST(ZmtpPeer, RefusesWhatThePortCannotCarry) {
  const std::vector<uint8_t> record(25, 0x42);
  const struct {
    const char* name;
    ForgedAccessory::Options forged;
    ZmtpPeer::Role role;
    std::size_t maxMessage;
  } cases[] = {
      {"records in parts without end", {ForgedAccessory::Script::endlessParts, "PUB", record}, ZmtpPeer::Role::subscriber,
       255},
      {"1000-part messages", {ForgedAccessory::Script::manyParts, "PUB", record, 1000}, ZmtpPeer::Role::subscriber, 255},
      {"a frame of 1 GiB", {ForgedAccessory::Script::oversized, "PUB", {}, 1, 1ull << 30}, ZmtpPeer::Role::subscriber,
       4u << 20},
      {"4 MiB parts without end", {ForgedAccessory::Script::endlessParts, "PUB", std::vector<uint8_t>(4u << 20, 0)},
       ZmtpPeer::Role::subscriber, 4u << 20},
      {"a publisher where a subscriber belongs", {ForgedAccessory::Script::silent, "PUB", {}}, ZmtpPeer::Role::publisher,
       255},
      {"a subscriber where a publisher belongs", {ForgedAccessory::Script::silent, "SUB", {}}, ZmtpPeer::Role::subscriber,
       255},
      {"subscriptions in parts without end", {ForgedAccessory::Script::endlessParts, "SUB", {0x01}},
       ZmtpPeer::Role::publisher, 255},
      {"a subscription of 1 GiB", {ForgedAccessory::Script::oversized, "SUB", {}, 1, 1ull << 30},
       ZmtpPeer::Role::publisher, 255},
      {"subscriptions without end", {ForgedAccessory::Script::subscriptions, "SUB", {}}, ZmtpPeer::Role::publisher, 255},
  };
  for (const auto& c : cases) {
    ForgedAccessory forged(c.forged);
    ZmtpPeer::Settings settings;
    settings.role = c.role;
    settings.maxMessage = c.maxMessage;
    settings.timing.reconnectPause = 20ms;
    ZmtpPeer peer("127.0.0.1", forged.port(), settings);
    EXPECT_TRUE(serviceUntil(peer, [&] { return peer.refusals() >= 2; }, 20s)) << c.name;
    EXPECT_GE(forged.connections(), 2u) << c.name << ": connected again";
    EXPECT_FALSE(peer.hasMessage()) << c.name;
    EXPECT_LE(peer.mostHeld(), ZmtpPeer::kReadBuffer + ZmtpPeer::kMaxCommand + c.maxMessage) << c.name;
    EXPECT_EQ(forged.capped(), 0u) << c.name;
  }
}

// A connection that does not finish its handshake, or stops inside a frame,
// is refused once its time limit has run out, and made again; a connection
// that is merely quiet between messages stays.
TEST(ZmtpPeer, DropsAConnectionStuckInItsHandshakeOrInAFrame) {
  using Script = ForgedAccessory::Script;
  const struct {
    const char* name;
    ForgedAccessory::Options forged;
    const char* reason;
  } cases[] = {
      {"a greeting trickled", {Script::silent, "PUB", {}, 1, 0, 128ull << 20, 8}, "no handshake within its time limit"},
      {"a port that takes the connection and says nothing", {Script::silent, "PUB", {}, 1, 0, 0},
       "no handshake within its time limit"},
      {"half a frame, then nothing", {Script::oversized, "PUB", {}, 1, 100000, 50000},
       "a frame not finished within its time limit"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    ForgedAccessory forged(c.forged);
    ZmtpPeer::Settings settings;
    settings.maxMessage = 4u << 20;
    settings.timing.reconnectPause = 20ms;
    settings.timing.handshakeLimit = 300ms;
    settings.timing.messageLimit = 300ms;
    const auto begin = std::chrono::steady_clock::now();
    ZmtpPeer peer("127.0.0.1", forged.port(), settings);
    ASSERT_TRUE(serviceUntil(peer, [&] { return peer.refusals() >= 1; }, 10s)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms) << c.name << ": not before its limit";
    EXPECT_TRUE(serviceUntil(peer, [&] { return peer.refusals() >= 2 && forged.closedByPeer() >= 2; }, 10s))
        << c.name << ": made again, and dropped again";
    EXPECT_FALSE(peer.hasMessage()) << c.name;
    bool said = false;
    for (const auto& line : log.lines()) {
      said = said || line.text.find(std::string("refused: ") + c.reason) != std::string::npos;
    }
    EXPECT_TRUE(said) << c.name;
  }

  // Quiet between messages, for longer than both limits: the connection
  // stays and the next message comes on it.
  Library lib;
  zmq::socket_t pub = lib.bound(zmq::socket_type::pub);
  ZmtpPeer::Settings settings;
  settings.timing.handshakeLimit = 300ms;
  settings.timing.messageLimit = 300ms;
  ZmtpPeer peer("127.0.0.1", boundPort(pub), settings);
  ASSERT_TRUE(serviceUntil(
      peer, [&] { return peer.hasMessage(); }, 5s, [&] { pub.send(zmq::str_buffer("first"), zmq::send_flags::none); }));
  const auto quiet = std::chrono::steady_clock::now() + 1s;
  serviceUntil(peer, [&] { return std::chrono::steady_clock::now() >= quiet; }, 2s);
  pub.send(zmq::str_buffer("later"), zmq::send_flags::none);
  ASSERT_TRUE(serviceUntil(
      peer,
      [&] {
        while (auto m = peer.take()) {
          if (*m == "later") return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(peer.answers(), 1u);
  EXPECT_EQ(peer.refusals(), 0u);
}

// A port that refuses is tried less and less often: the pause doubles up to
// its longest, and the log says why, from one call site (so the program's
// log folds a refusing accessory's lines). Once a connection has worked, the
// next one after its end comes after the first pause again.
TEST(ZmtpPeer, ARefusingPortIsTriedLessAndLessOftenAndSaysWhy) {
  using Script = ForgedAccessory::Script;
  ForgedAccessory::Options otherVersion{Script::silent, "PUB", {}, 1, 0, 128ull << 20, 0};
  otherVersion.version = 2;
  ForgedAccessory::Options otherMechanism{Script::silent, "PUB", {}, 1, 0, 128ull << 20, 0};
  otherMechanism.mechanism = "PLAIN";
  const struct {
    const char* name;
    ForgedAccessory::Options forged;
    ZmtpPeer::Role role;
    const char* reason;
  } cases[] = {
      {"another version", otherVersion, ZmtpPeer::Role::subscriber, "a greeting of an earlier version of the framing"},
      {"another mechanism", otherMechanism, ZmtpPeer::Role::subscriber, "a security mechanism other than NULL"},
      {"closed as soon as taken", {Script::hangUp, "PUB", {}}, ZmtpPeer::Role::subscriber,
       "closed before its handshake"},
      {"a subscription limit", {Script::subscriptions, "SUB", {}}, ZmtpPeer::Role::publisher,
       "more subscriptions than a publisher keeps"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    ForgedAccessory forged(c.forged);
    ZmtpPeer::Settings settings;
    settings.role = c.role;
    settings.timing.reconnectPause = 20ms;
    settings.timing.maxReconnectPause = 320ms;
    ZmtpPeer peer("127.0.0.1", forged.port(), settings);
    // Tried again every 20 ms, the port would take some 100 connections in
    // two seconds; backing off (20, 40, ... 320 ms), about a dozen.
    const auto end = std::chrono::steady_clock::now() + 2s;
    serviceUntil(peer, [&] { return std::chrono::steady_clock::now() >= end; }, 3s);
    EXPECT_GE(peer.refusals(), 4u) << c.name;
    EXPECT_LE(forged.connections(), 16u) << c.name;
    EXPECT_EQ(peer.currentPause(), 320ms) << c.name;
    std::size_t said = 0;
    for (const auto& line : log.lines()) {
      if (line.text.find(std::string("refused: ") + c.reason) == std::string::npos) continue;
      ++said;
      EXPECT_FALSE(line.callSite.empty()) << c.name << ": " << line.text;
      EXPECT_EQ(line.level, spdlog::level::warn) << c.name;
    }
    EXPECT_EQ(said, peer.refusals()) << c.name;
  }

  // Refused until the pause is long; then a publisher takes the port, and a
  // connection works. After its end the next one comes at once, not after
  // the long pause.
  std::optional<ForgedAccessory> forged(std::in_place, ForgedAccessory::Options{Script::hangUp, "PUB", {}});
  const int port = forged->port();
  ZmtpPeer::Settings settings;
  settings.timing.reconnectPause = 20ms;
  settings.timing.maxReconnectPause = 3s;
  ZmtpPeer peer("127.0.0.1", port, settings);
  ASSERT_TRUE(serviceUntil(peer, [&] { return peer.currentPause() >= 2s; }, 10s));
  forged.reset();
  Library lib;
  // The port is free again once the library has closed the socket before,
  // a moment after the close.
  const auto bindPub = [&] {
    auto pub = std::make_unique<zmq::socket_t>(lib.context, zmq::socket_type::pub);
    pub->set(zmq::sockopt::linger, 0);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          try {
            pub->bind("tcp://127.0.0.1:" + std::to_string(port));
            return true;
          } catch (const zmq::error_t&) {
            return false;
          }
        },
        5s));
    return pub;
  };
  auto pub = bindPub();
  ASSERT_TRUE(serviceUntil(
      peer, [&] { return peer.hasMessage(); }, 10s, [&] { pub->send(zmq::str_buffer("m"), zmq::send_flags::none); }));
  ASSERT_TRUE(peer.answered());
  while (peer.take()) {
  }
  pub.reset();
  ASSERT_TRUE(serviceUntil(peer, [&] { return !peer.answered(); }, 5s));
  const auto ended = std::chrono::steady_clock::now();
  pub = bindPub();
  ASSERT_TRUE(serviceUntil(peer, [&] { return peer.answered(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1500ms) << "not after the long pause";
}

}  // namespace
