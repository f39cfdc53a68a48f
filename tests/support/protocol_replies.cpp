/*
 * Builds the byte sequences that the dongle and the devices send, to feed emulators and parsers.
 * Reply builders return an unframed frame. The via* functions put a route header in front of a
 * device reply. slipFrame or slipFrameWithSum then adds the sum and the escaping for the serial
 * line. Multi-byte fields go out most significant byte first, through put16 and put32.
 */
#include "tests/support/protocol_replies.hpp"

namespace testsupport {
namespace {

// Writes the low 16 bits of v, high byte first, and drops higher bits; for example, 0x12345 gives
// 23 45.
void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Big-endian, so 0x01020304 gives 01 02 03 04.
void put32(Bytes& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}

uint8_t countByte(int count, size_t entries) {
  // A negative count means the real entry count. Any other value is written as given, truncated to
  // one byte, so 300 becomes 44.
  return static_cast<uint8_t>(count < 0 ? entries : static_cast<size_t>(count));
}

}  // namespace

Bytes devicePacket(uint8_t command, const Bytes& payload) {
  // The length byte is the payload size plus two, and the sum covers the length byte, the command
  // and the payload. For example, command 05 with payload 10 gives 03 05 10, sum 0x18, packet 03
  // 05 10 00 18.
  Bytes b{static_cast<uint8_t>(payload.size() + 2), command};
  b.insert(b.end(), payload.begin(), payload.end());
  uint32_t sum = 0;
  for (uint8_t x : b) sum += x;
  b.push_back(static_cast<uint8_t>(sum >> 8));
  b.push_back(static_cast<uint8_t>(sum));
  return b;
}

Bytes radioStatusReply(uint8_t state, uint8_t byte3, uint8_t error) { return {0x01, 0x00, state, byte3, error}; }

Bytes corvanStatusReply(uint8_t state, uint8_t error) { return {0x00, 0x00, state, error}; }

Bytes versionReply(uint8_t mainHigh, uint8_t mainLow, uint8_t radioHigh, uint8_t radioLow) {
  return {0x00, 0x03, mainHigh, mainLow, radioHigh, radioLow};
}

Bytes radioScanReply(const std::vector<RadioScanEntry>& entries, int count) {
  // Each entry takes 20 bytes: type, rssi, 6 MAC bytes and 12 advertisement bytes.
  Bytes out{0x01, 0x01, countByte(count, entries.size())};
  for (const RadioScanEntry& e : entries) {
    out.push_back(e.type);
    // The signed rssi goes out in two's complement, so -60 becomes 0xC4.
    out.push_back(static_cast<uint8_t>(e.rssi));
    out.insert(out.end(), e.mac.begin(), e.mac.end());
    out.insert(out.end(), e.advertisement.begin(), e.advertisement.end());
  }
  return out;
}

Bytes canScanReply(const std::vector<CanScanEntry>& entries, int count) {
  Bytes out{0x00, 0x02, countByte(count, entries.size())};
  for (const CanScanEntry& e : entries) {
    out.push_back(e.type);
    out.push_back(e.firmwareMajor);
    out.push_back(e.firmwareMinor);
  }
  return out;
}

Bytes deviceStatus(const DeviceStatusWire& s) {
  // The result is always 79 bytes: the type byte, then the fields at the offsets noted. All five
  // device entries are written, whatever deviceCount says.
  Bytes out{0x18};
  put32(out, static_cast<uint32_t>(s.slide));      // 1-4
  put32(out, static_cast<uint32_t>(s.focus));      // 5-8
  put32(out, static_cast<uint32_t>(s.headPan));    // 9-12
  put32(out, static_cast<uint32_t>(s.headTilt));   // 13-16
  put32(out, static_cast<uint32_t>(s.jibPan));     // 17-20
  put32(out, static_cast<uint32_t>(s.jibTilt));    // 21-24
  out.push_back(static_cast<uint8_t>(s.keyposeAimIndex));    // 25
  out.push_back(static_cast<uint8_t>(s.keyposeStartIndex));  // 26
  out.push_back(s.keyposeLoopActive);                        // 27
  out.push_back(s.keyposeSlotsMask);                         // 28
  out.push_back(s.state);                                    // 29
  out.push_back(s.everythingReady);                          // 30
  out.push_back(s.deviceCount);                              // 31
  for (const DeviceStatusWire::Entry& e : s.devices) {       // 32-61
    out.push_back(e.type);
    put16(out, e.firmwareVersion);
    put16(out, e.bytes3to4);
    out.push_back(e.batteryPercent);
  }
  out.push_back(s.supportedAxesMask);   // 62
  out.push_back(s.realTimeAxesMask);    // 63
  out.push_back(s.calibratedAxesMask);  // 64
  out.push_back(s.statusCounter);       // 65
  put32(out, s.timestamp);              // 66-69
  put32(out, static_cast<uint32_t>(s.plannedDuration));  // 70-73
  put16(out, static_cast<uint16_t>(s.plannedProgress));  // 74-75
  out.push_back(s.byte76);                                // 76
  // Packs three fields into one byte, each masked to its width. For example, parkMode 3,
  // inclineMode 5 and inclineWarning 1 give 0x30 | 0x0A | 0x01 = 0x3B.
  out.push_back(static_cast<uint8_t>(((s.parkMode & 0x0F) << 4) | ((s.inclineMode & 0x07) << 1) |
                                     (s.inclineWarning & 0x01)));  // 77
  out.push_back(s.keyposeSlotCount & 0x0F);                        // 78
  return out;
}

Bytes limitsReply(uint8_t setup, uint8_t flags, int16_t jibCode, const std::vector<uint8_t>& types) {
  Bytes out{0x1A, setup, flags};
  // The signed code goes out in two's complement, so -2 becomes FF FE.
  put16(out, static_cast<uint16_t>(jibCode));
  // The count byte comes from the vector's size, so more than 255 types would wrap it.
  out.push_back(static_cast<uint8_t>(types.size()));
  out.insert(out.end(), types.begin(), types.end());
  return out;
}

Bytes viaRadio(const Bytes& deviceReply) {
  Bytes out{0x01, 0x02};
  out.insert(out.end(), deviceReply.begin(), deviceReply.end());
  return out;
}

Bytes viaCanbus(uint8_t node, const Bytes& deviceReply) {
  Bytes out{0x02, node, 0x1F, 0x41};
  out.insert(out.end(), deviceReply.begin(), deviceReply.end());
  return out;
}

Bytes viaRj45(const Bytes& deviceReply) {
  Bytes out{0x03};
  out.insert(out.end(), deviceReply.begin(), deviceReply.end());
  return out;
}

Bytes slipFrameWithSum(const Bytes& payload, uint16_t sum) {
  Bytes raw = payload;
  // The sum is appended before stuffing, so sum bytes equal to C0 or DB are escaped too.
  raw.push_back(static_cast<uint8_t>(sum >> 8));
  raw.push_back(static_cast<uint8_t>(sum & 0xFF));
  Bytes out;
  // In the worst case every byte doubles, plus one END byte.
  out.reserve(raw.size() * 2 + 1);
  for (uint8_t b : raw) {
    // SLIP escaping turns END (C0) into DB DC and ESC (DB) into DB DD, so C0 appears only as the
    // closing END byte.
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  // Only a trailing END byte is written, none in front.
  out.push_back(0xC0);
  return out;
}

Bytes slipFrame(const Bytes& payload) {
  uint32_t sum = 0;
  // This is a 16-bit sum of the payload bytes that wraps. For example, payload C0 01 gives sum 00
  // C1 and the frame DB DC 01 00 C1 C0.
  for (uint8_t b : payload) sum += b;
  return slipFrameWithSum(payload, static_cast<uint16_t>(sum));
}

}  // namespace testsupport
