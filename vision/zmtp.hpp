#pragma once
// The ZeroMQ wire framing (ZMTP 3.0 with NULL security) of the camera
// accessory's TCP ports: its status and video publishers and its quality
// subscriber speak it. The program reads and writes it itself, so that what
// an accessory sends is counted as it arrives and refused before it is held
// (the message library keeps a message out of sight until its last part).
// Pure: bytes in, events or bytes out; no I/O.
//
// Greeting, 64 bytes, sent first by each side:
//
//   offset  size  field
//   0       1     FF, signature
//   1       8     padding; not read
//   9       1     7F, signature
//   10      1     major version, 3 (a later one is read as 3)
//   11      1     minor version: 0 sent, any read
//   12      20    security mechanism: "NULL", then zero bytes
//   32      1     as-server: 0 sent; not read
//   33      31    filler: zero bytes sent; not read
//
// Then frames:
//
//   offset  size  field
//   0       1     flags: 01 MORE (another part of this message follows),
//                 02 LONG (an 8-byte size), 04 COMMAND; the other bits are 0
//   1       1|8   body size; 8 bytes, big-endian, when LONG
//   2|9     size  body
//
// A message is one frame or more without COMMAND, the last one without MORE.
// A command is one frame without MORE; its body is the name length (1 byte),
// the name, then its data. Each side's first frame is READY, whose data is a
// list of properties, each: name length (1 byte), name, value length
// (4 bytes, big-endian), value; "Socket-Type" (a name compared without case)
// says "PUB", "SUB", ... A subscriber subscribes with a message of one part:
// 01 then the prefix (00 then the prefix cancels); a later peer may send the
// commands SUBSCRIBE and CANCEL with the prefix as data. PING (a 2-byte time
// to live, then a context of up to 16 bytes) is answered by PONG with the
// context; ERROR says why the other side closes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zmtp {

inline constexpr std::size_t kGreetingSize = 64;
inline constexpr uint8_t kFlagMore = 0x01;
inline constexpr uint8_t kFlagLong = 0x02;
inline constexpr uint8_t kFlagCommand = 0x04;
inline constexpr uint8_t kFlagsReserved = 0xF8;
inline constexpr uint8_t kSubscribe = 0x01;
inline constexpr uint8_t kCancel = 0x00;
inline constexpr std::size_t kPingContextMax = 16;

// What one connection may carry: beyond any of these the reader fails, before
// it holds the excess.
struct Limits {
  std::size_t maxParts = 1;           // parts of one message
  std::size_t maxMessageBytes = 255;  // bytes of one message, its parts together
  std::size_t maxCommandBytes = 1024; // body of one command
};

// Reads one side's greeting, then its frames, from bytes as they come.
//
// feed() takes bytes up to the end of the next event, or all of them, and
// returns how many it took; event() says what ended there. The caller hands
// the rest to the next feed(). A command stays readable until the next
// feed(), a message until it is taken or the next one begins. Reading fails
// for good at a broken greeting (no signature, a version below 3, another
// mechanism), a frame with reserved flags, a command with MORE or amid a
// message, a malformed command, and a message or command beyond the limits:
// failed is returned for every later feed(), which then takes nothing.
// Every size check is made on the frame's header, before its body is held.
class FrameReader {
 public:
  enum class Event { none, greeting, command, message, failed };

  explicit FrameReader(const Limits& limits);

  std::size_t feed(const uint8_t* data, std::size_t size);
  Event event() const { return m_event; }

  // The peer's minor version, once its greeting has been read.
  int peerMinor() const { return m_greeting[11]; }
  // The command just read.
  const std::string& commandName() const { return m_commandName; }
  const std::string& commandData() const { return m_commandData; }
  // The message just read, its parts in order (empty once taken).
  std::vector<std::string> takeMessage();
  // Why reading failed.
  const char* failure() const { return m_failure; }
  // Inside a frame: its header or body has begun and not ended (or a part
  // with MORE has been read and the message's last part has not).
  bool midFrame() const { return m_stage == Stage::size || m_stage == Stage::body || m_inMessage; }
  // Bytes held now: the greeting or frame header being read, and the
  // command or message in progress (the sizes its headers announced).
  std::size_t held() const;

 private:
  enum class Stage { greeting, flags, size, body };
  void fail(const char* why);
  // Why the greeting read so far is refused; null while it may be one.
  const char* checkGreeting() const;
  void startBody();
  void endBody();

  Limits m_limits;
  Stage m_stage = Stage::greeting;
  Event m_event = Event::none;
  const char* m_failure = "";
  uint8_t m_greeting[kGreetingSize] = {};
  std::size_t m_greetingRead = 0;
  uint8_t m_flags = 0;
  uint8_t m_sizeBytes[8] = {};
  std::size_t m_sizeRead = 0;
  uint64_t m_size = 0;
  bool m_inMessage = false;  // a part with MORE has been read
  std::size_t m_partsBytes = 0;  // of the parts read of the message in progress
  std::vector<std::string> m_parts;
  std::string m_body;  // the frame body being read
  std::string m_commandName;
  std::string m_commandData;
};

// ---- Builders: the bytes this side sends ----

// Our greeting: version 3.0, NULL, as-server 0.
std::string greeting();
// One frame: the header for `size` body bytes (LONG above 255).
std::string frameHeader(uint8_t flags, uint64_t size);
std::string commandFrame(const std::string& name, const std::string& data);
// READY with the one property Socket-Type.
std::string readyCommand(const std::string& socketType);
// A message of one part.
std::string messageFrame(const std::string& body);
// The subscription to everything that starts with `prefix`.
std::string subscribeMessage(const std::string& prefix);
// PONG for a PING's data: its context, at most 16 bytes.
std::string pongCommand(const std::string& pingData);

// ---- Parsers of command data and messages ----

// The value of property `name` (compared without case) in READY's data;
// nothing when it is absent or the properties are malformed.
std::optional<std::string> readyProperty(const std::string& readyData, const std::string& name);

struct Subscription {
  bool subscribe = true;  // false: a cancel
  std::string prefix;
};
// A subscription message (01 or 00, then the prefix); nothing for any other
// message.
std::optional<Subscription> subscriptionMessage(const std::string& message);
// A SUBSCRIBE or CANCEL command; nothing for any other command.
std::optional<Subscription> subscriptionCommand(const std::string& name, const std::string& data);

}  // namespace zmtp
