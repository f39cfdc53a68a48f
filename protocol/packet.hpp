#pragma once
// Device packets and the small writer and reader that every command family
// builds on.
//
// Device packet layout (inside a SLIP payload, after the route bytes):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum, this byte and the command included
//   1        1     command byte
//   2        n     payload, multi-byte fields big-endian
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// A packet is therefore at most 257 bytes long.

#include <cstddef>
#include <cstdint>

namespace proto {

inline constexpr size_t kDevicePacketMax = 257;

// One complete device packet. Kept apart from a SLIP frame by type, so a
// frame can never be handed on where a packet is expected.
struct DevicePacket {
  uint8_t data[kDevicePacketMax] = {};
  uint16_t len = 0;
};

// Client numbers become wire integers as value x factor, truncated toward
// zero, computed in double precision. Out-of-range values saturate and NaN
// gives 0, so no client input reaches an undefined float-to-int conversion.
int32_t toWireInt(double value);
int32_t scaled(double value, double factor);

// Sum of bytes modulo 65536.
uint16_t sum16(const uint8_t* data, size_t len);

// Writes one device packet into a caller's buffer: the command byte first,
// then fields; finish() sets the length byte and appends the sum. A packet
// that would not fit the buffer (or exceed 257 bytes) is refused by finish().
class PacketWriter {
 public:
  PacketWriter(uint8_t* buf, size_t capacity, uint8_t command);

  PacketWriter& u8(uint32_t v);    // low byte
  PacketWriter& be16(uint32_t v);  // low 16 bits, high byte first
  PacketWriter& be32(uint32_t v);
  PacketWriter& i16(int32_t v) { return be16(static_cast<uint32_t>(v)); }
  PacketWriter& i32(int32_t v) { return be32(static_cast<uint32_t>(v)); }
  PacketWriter& bytes(const uint8_t* p, size_t n);
  PacketWriter& zeros(size_t n);

  // Bytes written so far, length byte included, sum not yet.
  size_t size() const { return m_pos; }
  bool ok() const { return !m_overflow; }

  // Writes the length byte and the sum and stores the whole length
  // (len + 2). Returns 0, or -1 with *len = 0 when the packet did not fit.
  int32_t finish(uint16_t* len);
  int32_t finish(uint8_t* len);

 private:
  bool room(size_t n);
  int32_t finishLength(size_t* whole);

  uint8_t* m_buf;
  size_t m_capacity;
  size_t m_pos = 2;
  bool m_overflow = false;
};

// Bounded big-endian reads for parsers: every read checks the length the
// caller was given and reads nothing beyond it.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t len) : m_data(data), m_len(data ? len : 0) {}

  size_t size() const { return m_len; }
  bool has(size_t offset, size_t n) const { return offset <= m_len && n <= m_len - offset; }

  uint8_t u8(size_t offset) const;    // 0 past the end
  int8_t s8(size_t offset) const { return static_cast<int8_t>(u8(offset)); }
  uint16_t be16(size_t offset) const;  // 0 unless both bytes are there
  int16_t s16(size_t offset) const { return static_cast<int16_t>(be16(offset)); }
  uint32_t be32(size_t offset) const;  // 0 unless all four bytes are there
  int32_t s32(size_t offset) const { return static_cast<int32_t>(be32(offset)); }
  const uint8_t* data() const { return m_data; }

 private:
  const uint8_t* m_data;
  size_t m_len;
};

}  // namespace proto
