/*
 * Converts client numbers to saturated wire integers, sums bytes for packet checks, and provides
 * the bounded writer and reader for device packets. A PacketWriter writes fields from offset 2
 * onward, checks each against the buffer and the 255-byte length limit, and on the first refusal
 * stays overflowed. finish() then writes the length byte at offset 0, sums everything up to the
 * payload's end and appends that sum. ByteReader returns a field only when all its bytes lie
 * within the given length, else 0.
 */
#include "protocol/packet.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace proto {

// Checks run before the cast because converting NaN or an out-of-range double to int32_t is
// undefined; in range the cast truncates toward zero, so 3.9 gives 3, -3.9 gives -3 and 1e10 gives
// INT32_MAX.
int32_t toWireInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The product is formed in double before conversion, so -0.19 with factor 10 gives -1.9, truncated
// to -1.
int32_t scaled(double value, double factor) { return toWireInt(value * factor); }

// Accumulates in 32 bits and keeps the low 16 at the end, the same as adding modulo 65536; bytes
// 0xFF and 0x02 give 0x0101.
uint16_t sum16(const uint8_t* data, size_t len) {
  uint32_t s = 0;
  for (size_t i = 0; i < len; ++i) s += data[i];
  return static_cast<uint16_t>(s);
}

PacketWriter::PacketWriter(uint8_t* buf, size_t capacity, uint8_t command)
    : m_buf(buf), m_capacity(capacity) {
  // Fewer than 4 bytes cannot hold length, command and sum, so the writer starts overflowed and
  // every later call and finish() fail without touching the buffer.
  if (m_buf == nullptr || m_capacity < 4) {
    m_overflow = true;
    return;
  }
  m_buf[0] = 0;
  m_buf[1] = command;
}

bool PacketWriter::room(size_t n) {
  // The sum needs two more bytes; the length byte limits a packet to 255 + 2.
  if (m_overflow || m_pos + n + 2 > m_capacity || m_pos + n > 255) {
    // Overflow is sticky, so smaller fields after a refused one are refused too; with m_pos 250 a
    // 6-byte field gives 256 > 255 and is refused.
    m_overflow = true;
    return false;
  }
  return true;
}

PacketWriter& PacketWriter::u8(uint32_t v) {
  if (room(1)) m_buf[m_pos++] = static_cast<uint8_t>(v);
  return *this;
}

PacketWriter& PacketWriter::be16(uint32_t v) {
  if (room(2)) {
    m_buf[m_pos++] = static_cast<uint8_t>(v >> 8);
    m_buf[m_pos++] = static_cast<uint8_t>(v);
  }
  return *this;
}

PacketWriter& PacketWriter::be32(uint32_t v) {
  if (room(4)) {
    m_buf[m_pos++] = static_cast<uint8_t>(v >> 24);
    m_buf[m_pos++] = static_cast<uint8_t>(v >> 16);
    m_buf[m_pos++] = static_cast<uint8_t>(v >> 8);
    m_buf[m_pos++] = static_cast<uint8_t>(v);
  }
  return *this;
}

PacketWriter& PacketWriter::bytes(const uint8_t* p, size_t n) {
  if (n == 0) return *this;
  // A null source with a nonzero count marks overflow, so finish() refuses the packet instead of
  // returning it short.
  if (p == nullptr) {
    m_overflow = true;
    return *this;
  }
  if (room(n)) {
    std::memcpy(m_buf + m_pos, p, n);
    m_pos += n;
  }
  return *this;
}

PacketWriter& PacketWriter::zeros(size_t n) {
  if (room(n)) {
    std::memset(m_buf + m_pos, 0, n);
    m_pos += n;
  }
  return *this;
}

int32_t PacketWriter::finishLength(size_t* whole) {
  *whole = 0;
  if (m_overflow) return -1;
  // The length byte must be written before summing because the sum covers it; for a bare command
  // 0x0C the bytes are 02 0C, the sum 0x000E and whole 4.
  m_buf[0] = static_cast<uint8_t>(m_pos);
  const uint16_t s = sum16(m_buf, m_pos);
  m_buf[m_pos] = static_cast<uint8_t>(s >> 8);
  m_buf[m_pos + 1] = static_cast<uint8_t>(s);
  *whole = m_pos + 2;
  return 0;
}

int32_t PacketWriter::finish(uint16_t* len) {
  size_t whole = 0;
  const int32_t rc = finishLength(&whole);
  if (len) *len = static_cast<uint16_t>(whole);
  return rc;
}

// Whole lengths 256 and 257 (m_pos 254 or 255) pass finishLength but are refused by this overload.
int32_t PacketWriter::finish(uint8_t* len) {
  size_t whole = 0;
  int32_t rc = finishLength(&whole);
  if (rc == 0 && whole > 255) rc = -1, whole = 0;  // a one-byte length cannot hold it
  if (len) *len = static_cast<uint8_t>(whole);
  return rc;
}

uint8_t ByteReader::u8(size_t offset) const { return has(offset, 1) ? m_data[offset] : 0; }

uint16_t ByteReader::be16(size_t offset) const {
  if (!has(offset, 2)) return 0;
  return static_cast<uint16_t>((m_data[offset] << 8) | m_data[offset + 1]);
}

uint32_t ByteReader::be32(size_t offset) const {
  if (!has(offset, 4)) return 0;
  return (static_cast<uint32_t>(m_data[offset]) << 24) | (static_cast<uint32_t>(m_data[offset + 1]) << 16) |
         (static_cast<uint32_t>(m_data[offset + 2]) << 8) | static_cast<uint32_t>(m_data[offset + 3]);
}

}  // namespace proto
