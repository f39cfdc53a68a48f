// The wire framing of the accessory's ports, without sockets: a greeting
// and frames read whole and split at every byte, what a connection cannot
// carry refused at its header, and the bytes this side sends.

#include "vision/zmtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of a string as unsigned bytes, to build expected frames from text.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// `a` is taken by value, so chains such as `x + y + z` build a fresh stream without changing their
// operands.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A greeting as a message library sends it: padding 00 .. 01, version 3.1.
Bytes libraryGreeting() {
  // Layout, as indexed by the failure cases below: 0xFF, then eight padding bytes ending in 01,
  // then 0x7F at index 9. Version 3 sits at index 10 and minor 1 at index 11, and the mechanism
  // name starts at index 12. Resizing pads it with zeros to 64 bytes.
  Bytes g = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 1, 'N', 'U', 'L', 'L'};
  g.resize(64, 0);
  return g;
}

// READY of a publisher, written out.
const Bytes kReadyPub = {0x04, 0x19, 0x05, 'R', 'E', 'A', 'D', 'Y', 0x0B, 'S', 'o', 'c', 'k', 'e',
                         't',  '-',  'T',  'y', 'p', 'e', 0x00, 0x00, 0x00, 0x03, 'P', 'U', 'B'};

// What a reader said, in order: "greeting", "command NAME DATA", "message
// PART|PART", "failed".
struct Collector {
  // Feeds a `FrameReader` and records, after each call, the event the reader stopped at.
  explicit Collector(const zmtp::Limits& limits) : reader(limits) {}
  zmtp::FrameReader reader;
  std::vector<std::string> events;
  std::size_t mostHeld = 0;

  void feed(const uint8_t* p, std::size_t n) {
    while (n > 0) {
      // `feed` returns how many bytes it consumed, stopping at each event. The loop notes that
      // event and feeds the rest. A return of 0 means the reader has failed and will take nothing
      // more.
      const std::size_t taken = reader.feed(p, n);
      // Tracks the peak number of bytes the reader buffered, which the tests bound by the limits.
      mostHeld = std::max(mostHeld, reader.held());
      note();
      if (taken == 0) return;  // failed
      p += taken;
      n -= taken;
    }
  }
  void feed(const Bytes& b) { feed(b.data(), b.size()); }
  void note() {
    switch (reader.event()) {
      case zmtp::FrameReader::Event::none:
        break;
      case zmtp::FrameReader::Event::greeting:
        events.push_back("greeting");
        break;
      case zmtp::FrameReader::Event::command:
        events.push_back("command " + reader.commandName() + " " + reader.commandData());
        break;
      case zmtp::FrameReader::Event::message: {
        std::string m = "message ";
        // Parts are joined with "|", so three parts "x", "" and "z" read "message x||z".
        const auto parts = reader.takeMessage();
        for (std::size_t i = 0; i < parts.size(); ++i) m += (i ? "|" : "") + parts[i];
        events.push_back(m);
        break;
      }
      case zmtp::FrameReader::Event::failed:
        // Recorded only once, since `note` can see the failed state again on a later call.
        if (events.empty() || events.back() != "failed") events.push_back("failed");
        break;
    }
  }
};

TEST(ZmtpFrameReader, ReadsAGreetingThenFramesWholeAndSplitAtEveryByte) {
  const std::string longPart(300, 'x');
  // A message of 300 bytes goes in a long frame: size in 8 bytes.
  Bytes longFrame = {0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x2C};
  longFrame = longFrame + bytes(longPart);
  const Bytes stream = libraryGreeting() + kReadyPub +
                       Bytes{0x00, 0x03, 'a', 'b', 'c'} +                     // one part
                       Bytes{0x01, 0x01, 'x', 0x01, 0x00, 0x00, 0x01, 'z'} +  // three parts, one empty
                       longFrame +                                              //
                       Bytes{0x00, 0x00} +                                      // one empty part
                       Bytes{0x04, 0x07, 0x04, 'P', 'I', 'N', 'G', 0x00, 0x0A};  // PING, ttl 10
  const std::vector<std::string> expected = {
      "greeting",        "command READY " + std::string("\x0BSocket-Type\x00\x00\x00\x03PUB", 19),
      "message abc",     "message x||z",
      "message " + longPart, "message ",
      "command PING " + std::string("\x00\x0A", 2)};
  // In the refusal cases below, the first field caps the parts of a message, the second the bytes
  // of a message, and the third the bytes of a command. Here three parts, a 300-byte part and the
  // 25-byte READY all fit.
  const zmtp::Limits limits{3, 300, 64};
  Collector whole(limits);
  whole.feed(stream);
  EXPECT_EQ(whole.events, expected);
  // The peer's minor version is taken from byte 11 of its greeting.
  EXPECT_EQ(whole.reader.peerMinor(), 1);
  Collector bytewise(limits);
  for (uint8_t b : stream) bytewise.feed(&b, 1);
  EXPECT_EQ(bytewise.events, expected);
  // Every two-piece split must yield the same events, so the reader has to carry partial headers
  // and bodies across calls.
  for (std::size_t split = 1; split < stream.size(); ++split) {
    Collector c(limits);
    c.feed(stream.data(), split);
    c.feed(stream.data() + split, stream.size() - split);
    ASSERT_EQ(c.events, expected) << "split at " << split;
  }
}

// Everything a connection cannot carry fails the reader at the first byte
// that shows it (for sizes: the header), holding nothing of the excess; the
// reader then takes no more bytes.
TEST(ZmtpFrameReader, RefusesWhatTheConnectionCannotCarryAtItsHeader) {
  const Bytes greeting = libraryGreeting();
  Bytes notNull = greeting;
  // Index 12 is the first byte of the mechanism name, so "NULL" becomes "PULL".
  notNull[12] = 'P';
  Bytes version2 = greeting;
  version2[10] = 2;
  Bytes noSignature = greeting;
  noSignature[9] = 0x7E;
  const struct {
    std::string name;
    zmtp::Limits limits;
    Bytes stream;
    // This is the index of the offending byte plus one. For example, the version sits at index 10,
    // so 11 bytes are taken. A bad flag after the 64-byte greeting gives 65. A long size of 0x1001
    // = 4097 over 4096 fails after its 9-byte header, at 73, before any body.
    std::size_t takenBeforeFailing;  // bytes of `stream` the reader took
  } cases[] = {
      {"first byte not FF", {}, Bytes{0x01} + greeting, 1},
      {"tenth byte not 7F", {}, noSignature, 10},
      {"version 2", {}, version2, 11},
      {"another mechanism", {}, notNull, 13},
      {"reserved flag", {}, greeting + Bytes{0x08, 0x00}, 65},
      {"command with MORE", {}, greeting + Bytes{0x05, 0x01, 0x00}, 65},
      {"command amid a message", {}, greeting + Bytes{0x01, 0x00, 0x04, 0x01, 0x00}, 67},
      {"command without a name", {}, greeting + Bytes{0x04, 0x00}, 66},
      {"name longer than the command", {}, greeting + Bytes{0x04, 0x02, 0x05, 'R'}, 68},
      {"command over the limit", {1, 255, 16}, greeting + Bytes{0x04, 0x11}, 66},
      {"part over the limit", {1, 25, 64}, greeting + Bytes{0x00, 0x1A}, 66},
      {"long part over the limit", {1, 4096, 64}, greeting + Bytes{0x02, 0, 0, 0, 0, 0, 0, 0x10, 0x01}, 73},
      {"size of 2^64 - 1", {1, 4096, 64}, greeting + Bytes{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 73},
      {"second part of one", {1, 255, 64}, greeting + Bytes{0x01, 0x01, 'a', 0x00, 0x01}, 69},
      {"parts together over the limit", {3, 4, 64}, greeting + Bytes{0x01, 0x02, 'a', 'b', 0x00, 0x03}, 70},
  };
  for (const auto& c : cases) {
    zmtp::FrameReader reader(c.limits);
    std::size_t taken = 0;
    // Feeds the rest after each event until the reader fails or the stream ends.
    while (taken < c.stream.size() && reader.event() != zmtp::FrameReader::Event::failed) {
      taken += reader.feed(c.stream.data() + taken, c.stream.size() - taken);
    }
    EXPECT_EQ(reader.event(), zmtp::FrameReader::Event::failed) << c.name;
    EXPECT_EQ(taken, c.takenBeforeFailing) << c.name;
    EXPECT_NE(std::string(reader.failure()), "") << c.name;
    // After a failure, nothing of the refused frame stays buffered.
    EXPECT_EQ(reader.held(), 0u) << c.name;
    const Bytes more = {0x00, 0x01, 'a'};
    // A failed reader consumes nothing, so a caller can never resume it.
    EXPECT_EQ(reader.feed(more.data(), more.size()), 0u) << c.name;
    EXPECT_EQ(reader.event(), zmtp::FrameReader::Event::failed) << c.name;
  }
}

// Parts that never end, or messages of a thousand parts, cost no more than
// the limits: the reader fails at the first part too many.
TEST(ZmtpFrameReader, PartsWithoutEndHoldNoMoreThanTheLimits) {
  const zmtp::Limits limits{1, 255, 64};
  const Bytes record(25, 0x42);
  // Each record is sent with the MORE flag, so every message needs more than the one part allowed.
  // The second part fails the reader after the greeting and READY.
  Bytes endless = libraryGreeting() + kReadyPub;
  for (int i = 0; i < 1000; ++i) {
    endless.insert(endless.end(), {0x01, 25});
    endless.insert(endless.end(), record.begin(), record.end());
  }
  Collector c(limits);
  c.feed(endless);
  EXPECT_EQ(c.events.back(), "failed");
  EXPECT_EQ(c.events.size(), 3u) << "greeting, READY, failed";
  // At most one command (64) plus one part (25) is ever held.
  EXPECT_LE(c.mostHeld, 64u + 25u);

  // Within the limits the same parts make messages, one at a time.
  Bytes fine = libraryGreeting();
  for (int i = 0; i < 1000; ++i) {
    fine.insert(fine.end(), {0x00, 25});
    fine.insert(fine.end(), record.begin(), record.end());
  }
  Collector ok(limits);
  ok.feed(fine);
  EXPECT_EQ(ok.events.size(), 1001u);
  EXPECT_LE(ok.mostHeld, 64u + 25u);
}

TEST(ZmtpBuilders, WriteTheExactBytes) {
  // This side's greeting carries minor version 0 at index 11, where the library's carries 1.
  Bytes greeting = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 3, 0, 'N', 'U', 'L', 'L'};
  greeting.resize(64, 0);
  const Bytes readySub = {0x04, 0x19, 0x05, 'R', 'E', 'A', 'D', 'Y', 0x0B, 'S', 'o', 'c', 'k', 'e',
                          't',  '-',  'T',  'y', 'p', 'e', 0x00, 0x00, 0x00, 0x03, 'S', 'U', 'B'};
  // 300 bytes exceed a one-byte size, so the builder must emit a long frame.
  Bytes long300 = {0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x2C};
  long300.resize(long300.size() + 300, 'q');
  const struct {
    const char* name;
    std::string built;
    Bytes expected;
  } cases[] = {
      {"greeting", zmtp::greeting(), greeting},
      {"READY of a subscriber", zmtp::readyCommand("SUB"), readySub},
      {"subscription to everything", zmtp::subscribeMessage(""), {0x00, 0x01, 0x01}},
      {"subscription to a prefix", zmtp::subscribeMessage("ab"), {0x00, 0x03, 0x01, 'a', 'b'}},
      {"quality message", zmtp::messageFrame(std::string("\x01\x00\x98\x96\x80", 5)),
       {0x00, 0x05, 0x01, 0x00, 0x98, 0x96, 0x80}},
      {"a message of 255 bytes", zmtp::messageFrame(std::string(255, 'q')).substr(0, 2), {0x00, 0xFF}},
      {"a message of 300 bytes", zmtp::messageFrame(std::string(300, 'q')), long300},
      {"PONG with the context", zmtp::pongCommand(std::string("\x00\x0A" "ctx", 5)),
       {0x04, 0x08, 0x04, 'P', 'O', 'N', 'G', 'c', 't', 'x'}},
      {"PONG without a context", zmtp::pongCommand(std::string("\x00\x0A", 2)), {0x04, 0x05, 0x04, 'P', 'O', 'N', 'G'}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.built), c.expected) << c.name;
  // A PING's context is 16 bytes at most.
  EXPECT_EQ(zmtp::pongCommand(std::string(2, '\0') + std::string(40, 'c')).size(), 2u + 5u + 16u);
}

TEST(ZmtpParsers, ReadyPropertiesAndSubscriptions) {
  // Skipping flag, size, name length and "READY" (8 bytes) leaves only the properties.
  const std::string ready(reinterpret_cast<const char*>(kReadyPub.data()) + 8, kReadyPub.size() - 8);
  // A property is a name-length byte, the name, a 4-byte big-endian value length, then the value.
  const std::string identity = std::string("\x08Identity\x00\x00\x00\x00", 13);
  const struct {
    const char* name;
    std::string data;
    std::string property;
    std::optional<std::string> expected;
  } cases[] = {
      {"Socket-Type", ready, "Socket-Type", std::string("PUB")},
      {"name without case", ready, "socket-type", std::string("PUB")},
      {"after another property", identity + ready, "Socket-Type", std::string("PUB")},
      {"empty value", identity, "Identity", std::string()},
      {"absent", ready, "Identity", std::nullopt},
      {"value longer than the data", std::string("\x01" "a\x00\x00\x00\x09xy", 8), "a", std::nullopt},
      {"cut in its length", std::string("\x01" "a\x00\x00", 4), "a", std::nullopt},
      {"empty name", std::string("\x00\x00\x00\x00\x00", 5), "", std::nullopt},
      {"no properties", "", "Socket-Type", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zmtp::readyProperty(c.data, c.property), c.expected) << c.name;

  // A first byte of 1 subscribes and 0 cancels, with the rest as the prefix. An empty message or
  // any other first byte gives no value.
  const auto sub = zmtp::subscriptionMessage(std::string("\x01" "ab", 3));
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->subscribe);
  EXPECT_EQ(sub->prefix, "ab");
  const auto cancel = zmtp::subscriptionMessage(std::string("\x00", 1));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_FALSE(cancel->subscribe);
  EXPECT_EQ(cancel->prefix, "");
  EXPECT_FALSE(zmtp::subscriptionMessage("").has_value());
  EXPECT_FALSE(zmtp::subscriptionMessage("\x02x").has_value());
  // The commands SUBSCRIBE and CANCEL carry the prefix as their whole data; any other command name
  // gives no value.
  EXPECT_TRUE(zmtp::subscriptionCommand("SUBSCRIBE", "t")->subscribe);
  EXPECT_FALSE(zmtp::subscriptionCommand("CANCEL", "t")->subscribe);
  EXPECT_EQ(zmtp::subscriptionCommand("CANCEL", "t")->prefix, "t");
  EXPECT_FALSE(zmtp::subscriptionCommand("PING", "").has_value());
}

}  // namespace
