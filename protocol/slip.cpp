/*
 * Builds SLIP frames for the serial line in a fixed encoder buffer and collects incoming frames
 * byte by byte, checking a 16-bit sum in both directions. The encoder is used as init, pushData
 * calls, packetFinalise, then copyOut; its running sum covers bytes before escaping, and once a
 * byte is refused, finalise and copyOut both fail. The decoder unescapes into a growing buffer
 * and, at each END, either strips a matching sum and reports a ready frame or drops what it
 * collected. The per-family checksum functions all forward to one device-packet check.
 */
#include "protocol/slip.hpp"

#include <cstring>

#include "protocol/packet.hpp"

namespace {

// Room the finalisation needs at least: two sum bytes and END. Whether the
// sum bytes need escaping is only known at the end, so finalise checks again.
constexpr int32_t kFinaliseRoom = 3;

// No bounds check here; pushData and packetFinalise reserve the room before any byte reaches this.
void appendRaw(SlipEncoder* enc, uint8_t b) { enc->buffer[enc->len++] = b; }

void appendEscaped(SlipEncoder* enc, uint8_t b) {
  if (b == proto::kSlipEnd) {
    appendRaw(enc, proto::kSlipEsc);
    appendRaw(enc, proto::kSlipEscEnd);
  } else if (b == proto::kSlipEsc) {
    appendRaw(enc, proto::kSlipEsc);
    appendRaw(enc, proto::kSlipEscEsc);
  } else {
    appendRaw(enc, b);
  }
}

// Counts exactly what appendEscaped writes, so the room checks include the escape bytes.
int32_t encodedSize(uint8_t b) { return (b == proto::kSlipEnd || b == proto::kSlipEsc) ? 2 : 1; }

constexpr int32_t kLongestDeviceMessage = static_cast<int32_t>(proto::kDevicePacketMax);

int32_t checkSum(const uint8_t* data, int32_t len) {
  // len includes the two sum bytes, so len 2 sums nothing and passes only when both sum bytes are
  // 0.
  if (data == nullptr || len < 2 || len > kLongestDeviceMessage) return -1;
  const uint16_t expected = static_cast<uint16_t>((data[len - 2] << 8) | data[len - 1]);
  return proto::sum16(data, static_cast<size_t>(len - 2)) == expected ? 0 : -1;
}

}  // namespace

void slipEncoder_init(SlipEncoder* enc) {
  enc->len = 0;
  enc->checksum = 0;
  enc->overflow = false;
}

void slipEncoder_pushData(SlipEncoder* enc, uint8_t b) {
  const int32_t limit = static_cast<int32_t>(proto::kSlipFrameMax) - kFinaliseRoom;
  // The limit is 2045: at len 2044 a plain byte still fits, but C0 or DB, which take two bytes,
  // are refused.
  if (enc->overflow || enc->len + encodedSize(b) > limit) {
    enc->overflow = true;
    return;
  }
  // The sum is taken over the byte before escaping, matching the decoder, which sums after
  // unescaping.
  enc->checksum = static_cast<uint16_t>(enc->checksum + b);
  appendEscaped(enc, b);
}

void slipEncoder_pushData_16b(SlipEncoder* enc, uint16_t v) {
  slipEncoder_pushData(enc, static_cast<uint8_t>(v >> 8));
  slipEncoder_pushData(enc, static_cast<uint8_t>(v));
}

void slipEncoder_pushData_32b(SlipEncoder* enc, uint32_t v) {
  slipEncoder_pushData(enc, static_cast<uint8_t>(v >> 24));
  slipEncoder_pushData(enc, static_cast<uint8_t>(v >> 16));
  slipEncoder_pushData(enc, static_cast<uint8_t>(v >> 8));
  slipEncoder_pushData(enc, static_cast<uint8_t>(v));
}

void slipEncoder_packetFinalise(SlipEncoder* enc) {
  const uint16_t s = enc->checksum;
  // Sum 0xC0DB needs 2 + 2 + 1 = 5 bytes, while 0x1234 needs only 3.
  const int32_t need = encodedSize(static_cast<uint8_t>(s >> 8)) + encodedSize(static_cast<uint8_t>(s)) + 1;
  if (enc->overflow || enc->len + need > static_cast<int32_t>(proto::kSlipFrameMax)) {
    enc->overflow = true;
    return;
  }
  appendEscaped(enc, static_cast<uint8_t>(s >> 8));
  appendEscaped(enc, static_cast<uint8_t>(s));
  appendRaw(enc, proto::kSlipEnd);
}

int32_t slipEncoder_copyOut(const SlipEncoder* enc, uint8_t* buffer, int32_t* len) {
  if (len) *len = 0;
  // len 0 means nothing was finalised, since finalising always appends at least END, so that case
  // fails too.
  if (enc->overflow || buffer == nullptr || len == nullptr || enc->len <= 0) return -1;
  std::memcpy(buffer, enc->buffer, static_cast<size_t>(enc->len));
  *len = enc->len;
  return 0;
}

SlipDecoder::SlipDecoder() { m_buffer.reserve(256); }

void SlipDecoder::reset() {
  m_buffer.clear();
  m_frameReady = false;
  m_escape = false;
  m_discarding = false;
}

void SlipDecoder::append(uint8_t b) {
  // While discarding, bytes are ignored until pushData sees an unescaped END, whose drop path
  // calls reset and clears the flag.
  if (m_discarding) return;
  if (m_buffer.size() >= proto::kSlipDecoderMax) {
    // No END for too long: forget the frame and skip to the next END.
    m_buffer.clear();
    m_frameReady = false;
    m_discarding = true;
    return;
  }
  m_buffer.push_back(b);
}

bool SlipDecoder::pushData(uint8_t b) {
  // After ESC, DD and DC map back to DB and C0; any other byte is kept as it is.
  if (m_escape) {
    m_escape = false;
    if (b == proto::kSlipEscEsc) {
      b = proto::kSlipEsc;
    } else if (b == proto::kSlipEscEnd) {
      b = proto::kSlipEnd;
    }
    append(b);
    return m_frameReady;
  }
  if (b == proto::kSlipEnd) {
    const size_t n = m_buffer.size();
    // Three bytes are the least a frame can have, one data byte plus two sum bytes; an END with
    // nothing collected, such as two ENDs in a row, takes the drop path and is counted.
    if (!m_discarding && n >= 3) {
      const uint16_t expected = static_cast<uint16_t>((m_buffer[n - 2] << 8) | m_buffer[n - 1]);
      if (proto::sum16(m_buffer.data(), n - 2) == expected) {
        // Only the sum bytes are removed; the frame stays in the buffer until the owner calls
        // reset.
        m_buffer.resize(n - 2);
        m_frameReady = true;
        return true;
      }
    }
    ++m_dropped;
    reset();
    return false;
  }
  if (b == proto::kSlipEsc) {
    m_escape = true;
    return m_frameReady;
  }
  append(b);
  return m_frameReady;
}

int32_t m_appendChecksum(uint8_t* buf, int32_t len) {
  // Writes buf[len] and buf[len + 1], so the buffer must hold len + 2 bytes; at len 255 that is
  // 257, kDevicePacketMax.
  if (buf == nullptr || len < 0 || len > 255) return -1;
  const uint16_t s = proto::sum16(buf, static_cast<size_t>(len));
  buf[len] = static_cast<uint8_t>(s >> 8);
  buf[len + 1] = static_cast<uint8_t>(s);
  return 0;
}

// The uint8_t length here can never reach the 257-byte limit; the wider lengths below are refused
// above it.
int32_t tarvikApi_checksumControl(const uint8_t* data, uint8_t len) { return checkSum(data, len); }
int32_t libDolly_checksumControl(const uint8_t* data, uint16_t len) { return checkSum(data, len); }
int32_t libMirelo_checksumControl(const uint8_t* data, uint16_t len) { return checkSum(data, len); }
int32_t libHeadModuleMk2_checksumControl(const uint8_t* data, uint16_t len) { return checkSum(data, len); }
int32_t libGorvel_checksumControl(const uint8_t* data, uint16_t len) { return checkSum(data, len); }
int32_t libsorvane_checksumControl(const uint8_t* data, uint16_t len) { return checkSum(data, len); }
int32_t libBelvantorMoco_checksumControl(const uint8_t* data, int32_t len) { return checkSum(data, len); }
