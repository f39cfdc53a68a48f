#pragma once
// SLIP framing of the serial line to the link dongle, and the 16-bit sums of
// device packets.
//
// SLIP frame on the wire (both directions):
//
//   escaped payload | escaped sum high | escaped sum low | END (C0)
//
//   The sum is the 16-bit additive sum of the payload bytes before escaping.
//   C0 in the data is sent as DB DC, DB as DB DD. A host frame starts
//   directly with its payload; no END goes ahead of it.
//
// Device packet sums: the byte values added modulo 65536, high byte first
// (see packet.hpp for the device packet layout).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace proto {

inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// Largest encoded frame a builder produces.
inline constexpr size_t kSlipFrameMax = 2048;
// Longest frame the decoder collects before it gives up on it.
inline constexpr size_t kSlipDecoderMax = 4096;

// One complete SLIP frame for the dongle, ready for the serial port. A
// distinct type from DevicePacket: a frame cannot be wrapped as a packet.
struct SlipFrame {
  uint8_t data[kSlipFrameMax] = {};
  int32_t len = 0;
};

}  // namespace proto

// Encoder state, kept on the builder's stack. `overflow` is set when a byte
// did not fit: the frame is then incomplete and must not be sent.
struct SlipEncoder {
  int32_t len;
  uint8_t buffer[proto::kSlipFrameMax];
  uint16_t checksum;
  bool overflow;
};

void slipEncoder_init(SlipEncoder* enc);
// Adds b to the sum and appends it escaped. A byte that does not fit (with
// room left for the sum and END) sets `overflow`; so does a finalisation
// that does not fit. An overflowed encoder holds no usable frame.
void slipEncoder_pushData(SlipEncoder* enc, uint8_t b);
void slipEncoder_pushData_16b(SlipEncoder* enc, uint16_t v);
void slipEncoder_pushData_32b(SlipEncoder* enc, uint32_t v);
// Appends the escaped sum, high byte first, then END.
void slipEncoder_packetFinalise(SlipEncoder* enc);

// Copies a finalised encoder into the caller's buffer (which holds
// kSlipFrameMax bytes). Returns 0, or -1 and *len = 0 when the encoder
// overflowed.
int32_t slipEncoder_copyOut(const SlipEncoder* enc, uint8_t* buffer, int32_t* len);

// Collects one frame at a time from the bytes of the serial line.
//
// pushData() returns true once a frame whose sum matched stands in the
// buffer (sum bytes removed). The owner takes the frame and calls reset()
// before pushing further bytes; bytes pushed while a frame is ready are
// appended to it. A frame that is shorter than 3 bytes, has a wrong sum or
// grows beyond kSlipDecoderMax bytes is dropped silently at its END.
class SlipDecoder {
 public:
  SlipDecoder();

  bool pushData(uint8_t b);
  void reset();

  bool frameReady() const { return m_frameReady; }
  const uint8_t* data() const { return m_buffer.data(); }
  size_t size() const { return m_buffer.size(); }
  const std::vector<uint8_t>& buffer() const { return m_buffer; }

  // Frames dropped since construction (short, bad sum or too long).
  uint64_t droppedFrames() const { return m_dropped; }

 private:
  void append(uint8_t b);

  std::vector<uint8_t> m_buffer;
  bool m_frameReady = false;
  bool m_escape = false;
  bool m_discarding = false;  // the frame outgrew the cap: skip to next END
  uint64_t m_dropped = 0;
};

// Writes the sum of buf[0] .. buf[len-1] at buf[len] (high) and buf[len+1].
// len is at most 255; returns 0, or -1 (nothing written) for a length
// outside 0 .. 255 or a null buffer.
int32_t m_appendChecksum(uint8_t* buf, int32_t len);

// Family checkers: len is the whole message, sum included. 0 when len is at
// least 2 and the sum of data[0] .. data[len-3] equals the last two bytes
// (high first); -1 otherwise, and also for a message longer than a device
// message can be (257 bytes) or a null pointer.
int32_t tarvikApi_checksumControl(const uint8_t* data, uint8_t len);
int32_t libDolly_checksumControl(const uint8_t* data, uint16_t len);
int32_t libMirelo_checksumControl(const uint8_t* data, uint16_t len);
int32_t libHeadModuleMk2_checksumControl(const uint8_t* data, uint16_t len);
int32_t libGorvel_checksumControl(const uint8_t* data, uint16_t len);
int32_t libsorvane_checksumControl(const uint8_t* data, uint16_t len);
int32_t libBelvantorMoco_checksumControl(const uint8_t* data, int32_t len);
