/*
 * Encodes the lens model and decodes the reply layouts that several device families share. Each
 * parser checks the full fixed length through ByteReader before it writes any output field.
 */
#include "protocol/family_records.hpp"

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

namespace proto {

// The count is bounded by 41 so the packet fits its length byte. Each entry takes six bytes: first
// x 100 and second, each as a 24-bit value, high byte then the low 16 bits. A first of 12 gives
// 1200, sent as 00 04 B0.
int32_t lensModelTransfer(uint8_t* buf, uint16_t* len, uint8_t command, const BelvantorLensModel& model) {
  if (model.count < 0 || model.count > kLensModelMaxEntries) return refuse(len);
  PacketWriter w(buf, kCap, command);
  w.u8(static_cast<uint32_t>(model.count)).i32(toWireInt(model.x));
  for (int32_t j = 0; j < model.count; ++j) {
    const uint32_t first = static_cast<uint32_t>(toWireInt(model.first[j])) * 100u;
    const uint32_t second = static_cast<uint32_t>(toWireInt(model.second[j]));
    w.u8(first >> 16).be16(first).u8(second >> 16).be16(second);
  }
  return w.finish(len);
}

int32_t versionBlockParse(const uint8_t* v, size_t len, BelvantorVersionBlock* out) {
  ByteReader r(v, len);
  if (!r.has(0, 15) || !out) return -1;
  out->value1 = r.be32(3);
  out->value2 = r.be32(7);
  out->value3 = r.be32(11);
  // Byte 0 holds two nibbles, so 0x32 gives low 2 and high 3.
  out->byte0Low = r.u8(0) & 0x0F;
  out->byte0High = r.u8(0) >> 4;
  out->byte2 = r.u8(2);
  out->byte1 = r.u8(1);
  return 0;
}

// Shot i sits in byte 3 + i/8, low bit first, and entries 0 to n are filled, capped at index 1399.
// With n = 10 two bytes are needed and shot 9 is bit 1 of byte 4. A negative count returns 0 with
// nothing written.
int32_t stopmotionShotListParse(const uint8_t* reply, size_t len, bool* shots) {
  ByteReader r(reply, len);
  if (!r.has(0, 3) || !shots) return -1;
  const int32_t n = r.s16(1);
  if (n < 0) return 0;
  const int32_t last = n < static_cast<int32_t>(kStopmotionShotListMax) ? n : kStopmotionShotListMax - 1;
  if (!r.has(3, static_cast<size_t>(last / 8) + 1)) return -1;
  for (int32_t i = 0; i <= last; ++i) shots[i] = bit(r.u8(3 + static_cast<size_t>(i / 8)), i % 8);
  return 0;
}

int32_t lensLearnStatusParse(const uint8_t* reply, size_t len, BelvantorLensLearnStatus* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 15) || !out) return -1;
  out->state = r.u8(1);
  out->bytes5to6 = ratio(r.s16(5), 10.0);
  out->bytes2to4 = s24(r, 2);
  out->bytes7to8 = ratio(r.s16(7), 10.0);
  out->bytes9to10 = ratio(r.s16(9), 10.0);
  out->bytes11to13 = s24(r, 11);
  out->byte14 = r.s8(14);
  return 0;
}

int32_t stopmotionStatusParse(const uint8_t* reply, size_t len, BelvantorStopmotionStatus* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 10) || !out) return -1;
  out->bytes7to9 = u24(r, 7);
  out->bytes1to3 = u24(r, 1);
  out->bytes4to6 = u24(r, 4);
  return 0;
}

// The output order differs from the wire order; the header lists the reply bytes each slot reads.
int32_t timelapseStatusParseHead(const uint8_t* reply, size_t len, BelvantorTimelapseStatus* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 27) || !out) return -1;
  out->value[0] = r.u8(18);
  out->value[1] = r.s32(19);
  out->value[2] = u24(r, 1);
  out->value[3] = r.s32(4);
  out->value[4] = u24(r, 8);
  out->value[5] = r.s32(11);
  out->value[6] = u24(r, 15);
  out->value[7] = r.s32(23);
  return 0;
}

}  // namespace proto
