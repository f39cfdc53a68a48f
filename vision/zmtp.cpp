/*
 * Implements an incremental reader and the message builders for the ZMTP 3 framing with the NULL
 * mechanism. FrameReader is fed bytes in chunks of any size and steps through the greeting, flags,
 * size and body stages. It stops at each event (greeting complete, command, whole message) so that
 * the caller handles the event before feeding the rest. Once it has failed it takes nothing more
 * and releases what it held. The free functions build the greeting, frame headers, commands and
 * subscriptions, and parse READY properties and subscriptions.
 */
#include "vision/zmtp.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zmtp {

namespace {

// Greeting layout: signature bytes at 0 and 9, version at 10 and 11, then a 20-byte mechanism name
// padded with zeros from 12.
constexpr uint8_t kSignatureFirst = 0xFF;
constexpr uint8_t kSignatureLast = 0x7F;
constexpr std::size_t kSignatureLastAt = 9;
constexpr std::size_t kMajorAt = 10;
constexpr std::size_t kMinorAt = 11;
constexpr std::size_t kMechanismAt = 12;
constexpr std::size_t kMechanismSize = 20;
constexpr uint8_t kMajor = 3;
constexpr char kNull[] = "NULL";

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

FrameReader::FrameReader(const Limits& limits) : m_limits(limits) {}

// Buffers are replaced or shrunk, not just cleared, so their memory is actually released and
// held() reports 0.
void FrameReader::fail(const char* why) {
  m_event = Event::failed;
  m_failure = why;
  m_parts.clear();
  m_parts.shrink_to_fit();
  m_partsBytes = 0;
  m_body = std::string();
  m_commandName.clear();
  m_commandData = std::string();
}

// Checks what has come of the greeting so far, so that a peer that speaks
// something else is refused at its first wrong byte.
const char* FrameReader::checkGreeting() const {
  // Runs after each stored byte, so at is the byte just read. Only the signature ends, the major
  // version (3 or higher passes) and the mechanism field are checked.
  const std::size_t at = m_greetingRead - 1;
  const uint8_t b = m_greeting[at];
  if (at == 0 && b != kSignatureFirst) return "not a greeting of this framing";
  if (at == kSignatureLastAt && b != kSignatureLast) return "not a greeting of this framing";
  if (at == kMajorAt && b < kMajor) return "a greeting of an earlier version of the framing";
  if (at >= kMechanismAt && at < kMechanismAt + kMechanismSize) {
    const std::size_t i = at - kMechanismAt;
    // The mechanism must spell NULL followed by zeros. For example, byte 12 must be 'N' and bytes
    // 16 to 31 must be 0.
    const uint8_t expected = i < sizeof kNull - 1 ? static_cast<uint8_t>(kNull[i]) : 0;
    if (b != expected) return "a security mechanism other than NULL";
  }
  return nullptr;
}

std::vector<std::string> FrameReader::takeMessage() {
  std::vector<std::string> parts;
  // Parts are only handed out right after a message event; at any other time the result is empty.
  // The swap leaves m_parts empty for the next message.
  if (m_event == Event::message) {
    parts.swap(m_parts);
    m_partsBytes = 0;
  }
  return parts;
}

std::size_t FrameReader::held() const {
  if (m_event == Event::failed) return 0;
  std::size_t n = m_partsBytes + m_commandName.size() + m_commandData.size();
  switch (m_stage) {
    case Stage::greeting:
      return n + m_greetingRead;
    case Stage::size:
      return n + m_sizeRead;
    case Stage::body:
      return n + static_cast<std::size_t>(m_size);  // reserved at its header
    case Stage::flags:
      break;
  }
  return n;
}

// Limits are checked before the reserve, so a frame that declares too large a size fails without
// allocating. Comparing against the limit minus what is held avoids overflowing the sum: with a 4
// MiB limit and 3 MiB held, a 2 MiB frame fails.
void FrameReader::startBody() {
  const bool command = (m_flags & kFlagCommand) != 0;
  if (command) {
    if (m_size == 0) return fail("a command without a name");
    if (m_size > m_limits.maxCommandBytes) return fail("a command larger than the connection carries");
  } else {
    // The first frame of a message discards the parts left from the previous one.
    if (!m_inMessage) {
      m_parts.clear();
      m_partsBytes = 0;
    }
    if (m_parts.size() + 1 > m_limits.maxParts) return fail("a message of more parts than the connection carries");
    if (m_size > m_limits.maxMessageBytes - m_partsBytes) return fail("a message larger than the connection carries");
  }
  m_body.clear();
  m_body.reserve(static_cast<std::size_t>(m_size));
  m_stage = Stage::body;
  // An empty frame would never receive body bytes, so it is completed here.
  if (m_size == 0) endBody();
}

void FrameReader::endBody() {
  m_stage = Stage::flags;
  if ((m_flags & kFlagCommand) != 0) {
    // startBody rejected empty commands, so byte 0 exists. It holds the name length, and the name
    // must fit in the body.
    const std::size_t nameSize = static_cast<uint8_t>(m_body[0]);
    if (nameSize + 1 > m_body.size()) return fail("a malformed command");
    m_commandName.assign(m_body, 1, nameSize);
    m_commandData.assign(m_body, 1 + nameSize, std::string::npos);
    m_body = std::string();
    m_event = Event::command;
    return;
  }
  m_partsBytes += m_body.size();
  m_parts.push_back(std::move(m_body));
  m_body = std::string();
  // A frame with MORE set keeps collecting; only the last frame raises the message event.
  m_inMessage = (m_flags & kFlagMore) != 0;
  if (!m_inMessage) m_event = Event::message;
}

std::size_t FrameReader::feed(const uint8_t* data, std::size_t size) {
  if (m_event == Event::failed) return 0;
  // The previous event and command are cleared, so a command's name and data are valid only until
  // the next feed.
  m_event = Event::none;
  m_commandName.clear();
  m_commandData.clear();
  std::size_t taken = 0;
  // Stops at the first event and returns how much it took, so the caller handles the event and
  // feeds the remainder afterwards.
  while (taken < size && m_event == Event::none) {
    switch (m_stage) {
      case Stage::greeting:
        m_greeting[m_greetingRead++] = data[taken++];
        if (const char* wrong = checkGreeting()) {
          fail(wrong);
          break;
        }
        if (m_greetingRead == kGreetingSize) {
          m_stage = Stage::flags;
          m_event = Event::greeting;
        }
        break;
      case Stage::flags:
        m_flags = data[taken++];
        if ((m_flags & kFlagsReserved) != 0) {
          fail("a frame with reserved flags");
        } else if ((m_flags & kFlagCommand) != 0 && ((m_flags & kFlagMore) != 0 || m_inMessage)) {
          fail("a command within a message");
        } else {
          m_sizeRead = 0;
          m_stage = Stage::size;
        }
        break;
      case Stage::size: {
        m_sizeBytes[m_sizeRead++] = data[taken++];
        const std::size_t sizeSize = (m_flags & kFlagLong) != 0 ? 8 : 1;
        if (m_sizeRead < sizeSize) break;
        m_size = 0;
        // The size is big-endian, either one byte or eight when LONG is set.
        for (std::size_t i = 0; i < sizeSize; ++i) m_size = (m_size << 8) | m_sizeBytes[i];
        startBody();
        break;
      }
      case Stage::body: {
        // Appends whatever part of the body this chunk holds; the body may span many feeds.
        const std::size_t want = static_cast<std::size_t>(m_size) - m_body.size();
        const std::size_t n = std::min(want, size - taken);
        m_body.append(reinterpret_cast<const char*>(data + taken), n);
        taken += n;
        if (m_body.size() == m_size) endBody();
        break;
      }
    }
  }
  return taken;
}

std::string greeting() {
  std::string g(kGreetingSize, '\0');
  g[0] = static_cast<char>(kSignatureFirst);
  g[kSignatureLastAt] = static_cast<char>(kSignatureLast);
  g[kMajorAt] = static_cast<char>(kMajor);
  g[kMinorAt] = 0;
  std::memcpy(&g[kMechanismAt], kNull, sizeof kNull - 1);
  return g;
}

std::string frameHeader(uint8_t flags, uint64_t size) {
  std::string h;
  // Sizes up to 255 use the short form. Larger ones set LONG and write 8 bytes big-endian: 300
  // becomes 00 00 00 00 00 00 01 2C.
  if (size > 255) {
    h.push_back(static_cast<char>(flags | kFlagLong));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  } else {
    h.push_back(static_cast<char>(flags));
    h.push_back(static_cast<char>(size));
  }
  return h;
}

std::string commandFrame(const std::string& name, const std::string& data) {
  std::string body;
  body.push_back(static_cast<char>(name.size()));
  body += name;
  body += data;
  return frameHeader(kFlagCommand, body.size()) + body;
}

std::string readyCommand(const std::string& socketType) {
  static const std::string kName = "Socket-Type";
  std::string data;
  // A property is written as a name-length byte, the name, a 4-byte big-endian value length and
  // the value.
  data.push_back(static_cast<char>(kName.size()));
  data += kName;
  const uint32_t n = static_cast<uint32_t>(socketType.size());
  for (int i = 3; i >= 0; --i) data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  data += socketType;
  return commandFrame("READY", data);
}

std::string messageFrame(const std::string& body) { return frameHeader(0, body.size()) + body; }

std::string subscribeMessage(const std::string& prefix) {
  return messageFrame(std::string(1, static_cast<char>(kSubscribe)) + prefix);
}

std::string pongCommand(const std::string& pingData) {
  // The first two bytes of the ping data are skipped (the TTL in ZMTP), and at most
  // kPingContextMax of the remaining bytes are echoed back.
  const std::string context = pingData.size() > 2 ? pingData.substr(2, kPingContextMax) : std::string();
  return commandFrame("PONG", context);
}

std::optional<std::string> readyProperty(const std::string& data, const std::string& name) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t nameSize = static_cast<uint8_t>(data[at]);
    // A zero-length name, or too few bytes left for the name and the length field, makes the whole
    // data unreadable.
    if (nameSize == 0 || data.size() - at < 1 + nameSize + 4) return std::nullopt;
    const std::string propertyName = data.substr(at + 1, nameSize);
    at += 1 + nameSize;
    uint64_t valueSize = 0;
    for (int i = 0; i < 4; ++i) valueSize = (valueSize << 8) | static_cast<uint8_t>(data[at + i]);
    at += 4;
    // Compared before advancing, so an oversized length cannot overflow at. The first name that
    // matches, ignoring case, wins.
    if (valueSize > data.size() - at) return std::nullopt;
    if (equalsIgnoringCase(propertyName, name)) return data.substr(at, static_cast<std::size_t>(valueSize));
    at += static_cast<std::size_t>(valueSize);
  }
  return std::nullopt;
}

std::optional<Subscription> subscriptionMessage(const std::string& message) {
  // The first byte selects subscribe or cancel, and the rest is the topic prefix. An empty
  // message, or one with any other first byte, is not a subscription.
  if (message.empty()) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>(message[0]);
  if (kind != kSubscribe && kind != kCancel) return std::nullopt;
  return Subscription{kind == kSubscribe, message.substr(1)};
}

std::optional<Subscription> subscriptionCommand(const std::string& name, const std::string& data) {
  // Command names are compared exactly, unlike READY property names.
  if (name == "SUBSCRIBE") return Subscription{true, data};
  if (name == "CANCEL") return Subscription{false, data};
  return std::nullopt;
}

}  // namespace zmtp
