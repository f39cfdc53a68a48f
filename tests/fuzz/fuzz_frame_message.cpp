// Fuzzes the camera accessory's frame messages on their way in: the wire
// framing reader of its video port, fed the bytes of a connection in
// pieces, and the decoder behind it (the framing check, the key-frame gate
// and the H.264 decoder).
//
// The first byte chooses: bit 0, wait for a key frame; bit 1, the rest is
// what a connection carries (read by the framing reader, each message it
// gives decoded) rather than one frame message; bit 2, no greeting of an
// accessory goes ahead of those bytes (the input greets, or fails to). With
// bit 1, the second byte is the size of the pieces fed (1 to 256) and the
// third the reader's limits: parts (1 to 4) and message bytes (64 to 8192).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vision/decoder.hpp"
#include "vision/zmtp.hpp"

namespace {

Decoder& decoder() {
  static Decoder d;
  return d;
}

void decodeOne(const uint8_t* message, size_t length, bool waitKeyFrame) {
  const auto blobs = splitFrameMessage(message, length);
  if (blobs) {
    // The blobs lie inside the message, one after the other.
    const uint8_t* end = message + length;
    if (blobs->first != message + 20 || blobs->firstSize > length - 20 ||
        blobs->second < blobs->first + blobs->firstSize || blobs->secondSize > static_cast<size_t>(end - blobs->second))
      __builtin_trap();
  }
  Decoder& d = decoder();
  const Decoder::Status before = d.getStatus();
  const auto jpeg = d.decode(message, length, waitKeyFrame);
  if (!blobs && (jpeg || d.getStatus() != before)) __builtin_trap();
  if (jpeg && (jpeg->empty() || d.getStatus() != Decoder::Status::picture)) __builtin_trap();
}

// A greeting as an accessory's message library sends it, then its READY.
std::string accessoryGreeting() {
  std::string g(64, '\0');
  g[0] = static_cast<char>(0xFF);
  g[8] = 1;
  g[9] = 0x7F;
  g[10] = 3;
  g[11] = 1;
  g.replace(12, 4, "NULL");
  return g + zmtp::readyCommand("PUB");
}

void readConnection(const uint8_t* data, size_t size, bool waitKeyFrame, bool greet) {
  if (size < 2) return;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const zmtp::Limits limits{1 + (data[1] & 3u), size_t{64} << ((data[1] >> 2) & 7u), 256};
  std::vector<uint8_t> stream;
  if (greet) {
    const std::string g = accessoryGreeting();
    stream.assign(g.begin(), g.end());
  }
  stream.insert(stream.end(), data + 2, data + size);

  // What the reader holds: a greeting or a frame header, and a command or
  // a message within the limits.
  const size_t mostHeld = limits.maxMessageBytes + limits.maxCommandBytes + 64;
  zmtp::FrameReader reader(limits);
  bool failed = false;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(piece, stream.size() - at);
    size_t taken = 0;
    while (taken < n) {
      const size_t t = reader.feed(stream.data() + at + taken, n - taken);
      if (t > n - taken) __builtin_trap();
      taken += t;
      if (reader.held() > mostHeld) __builtin_trap();
      switch (reader.event()) {
        case zmtp::FrameReader::Event::none:
          if (taken != n) __builtin_trap();  // it needs more bytes only once all are taken
          break;
        case zmtp::FrameReader::Event::greeting:
          break;
        case zmtp::FrameReader::Event::command: {
          const std::string& name = reader.commandName();
          const std::string& commandData = reader.commandData();
          if (1 + name.size() + commandData.size() > limits.maxCommandBytes) __builtin_trap();
          (void)zmtp::readyProperty(commandData, "Socket-Type");
          (void)zmtp::subscriptionCommand(name, commandData);
          if (zmtp::pongCommand(commandData).size() > 7 + zmtp::kPingContextMax) __builtin_trap();
          break;
        }
        case zmtp::FrameReader::Event::message: {
          const std::vector<std::string> parts = reader.takeMessage();
          size_t bytes = 0;
          for (const auto& p : parts) bytes += p.size();
          if (parts.empty() || parts.size() > limits.maxParts || bytes > limits.maxMessageBytes) __builtin_trap();
          (void)zmtp::subscriptionMessage(parts.front());
          // The video port takes messages of one part.
          if (parts.size() == 1) {
            decodeOne(reinterpret_cast<const uint8_t*>(parts.front().data()), parts.front().size(), waitKeyFrame);
          }
          break;
        }
        case zmtp::FrameReader::Event::failed:
          failed = true;
          break;
      }
      if (failed) break;
    }
    if (failed) {
      // Failed for good: nothing more is taken, nothing is held.
      if (reader.feed(stream.data(), stream.size()) != 0 || reader.held() != 0) __builtin_trap();
      return;
    }
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool waitKeyFrame = data[0] & 1;
  if (data[0] & 2) {
    readConnection(data + 1, size - 1, waitKeyFrame, (data[0] & 4) == 0);
  } else {
    decodeOne(data + 1, size - 1, waitKeyFrame);
  }
  return 0;
}
