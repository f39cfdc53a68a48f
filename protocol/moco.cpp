/*
 * Builds request packets for the radio-module command set and decodes its replies. Builders use
 * PacketWriter like the other sets, but this set reports lengths as int32. The helpers below
 * therefore finish into a 16-bit local and copy it out. Parsers write outputs only after checking
 * the reply length and the output pointers.
 */
#include "protocol/moco.hpp"

#include <cstring>

#include "protocol/command_util.hpp"
#include "protocol/packet.hpp"

using proto::ByteReader;
using proto::PacketWriter;
using namespace proto::cmd;

namespace {

// The set reports its lengths as int32.
int32_t finishInt(PacketWriter& w, int32_t* len) {
  // finish takes a 16-bit length, so the length lands here first; a null len is skipped, and the
  // status code is still returned.
  uint16_t whole = 0;
  const int32_t rc = w.finish(&whole);
  if (len) *len = whole;
  return rc;
}

int32_t bareInt(uint8_t* buf, int32_t* len, uint8_t command) {
  PacketWriter w(buf, kCap, command);
  return finishInt(w, len);
}

int32_t oneByteInt(uint8_t* buf, int32_t* len, uint8_t command, uint32_t b) {
  PacketWriter w(buf, kCap, command);
  w.u8(b);
  return finishInt(w, len);
}

}  // namespace

int32_t libBelvantorMoco_addPeer(uint8_t* buf, int32_t* len, const uint8_t address[6], uint8_t a, uint8_t b,
                                 uint16_t c) {
  if (!address) return refuse(len);
  PacketWriter w(buf, kCap, 0x01);
  // Ten payload bytes: the 6-byte address, a, b, then c big-endian.
  w.bytes(address, 6).u8(a).u8(b).be16(c);
  return finishInt(w, len);
}

int32_t libBelvantorMoco_ioctlStatusGet(uint8_t* buf, int32_t* len) { return bareInt(buf, len, 0x02); }

int32_t libBelvantorMoco_wifiInfoSet(uint8_t* buf, int32_t* len, const BelvantorMocoWifiInfo& info) {
  const size_t n = info.ssidLength;
  const size_t p = info.passwordLength;
  // Checking each length keeps the copies within the 32-byte ssid and password arrays, and keeps
  // their sum within the 62-byte body.
  if (n > kMocoWifiFieldSize || p > kMocoWifiFieldSize || n + p > kMocoWifiBodySize) return refuse(len);
  PacketWriter w(buf, kCap, 0x03);
  w.u8(info.channel).u8(info.ssidLength).u8(info.passwordLength);
  // Zeros fill the body to 62 bytes whatever the lengths, so the packet size stays fixed; e.g. n
  // 10 and p 8 give 44 zeros.
  w.bytes(info.ssid, n).bytes(info.password, p).zeros(kMocoWifiBodySize - n - p);
  return finishInt(w, len);
}

int32_t libBelvantorMoco_wifiInfoGet(uint8_t* buf, int32_t* len) { return bareInt(buf, len, 0x04); }
int32_t libBelvantorMoco_wifiAutoConnectSet(uint8_t* buf, int32_t* len, int32_t x) {
  return oneByteInt(buf, len, 0x05, static_cast<uint32_t>(x));
}
int32_t libBelvantorMoco_wifiChannelSet(uint8_t* buf, int32_t* len, uint8_t channel) {
  return oneByteInt(buf, len, 0x07, channel);
}
int32_t libBelvantorMoco_groupIdSelfSet(uint8_t* buf, int32_t* len, uint16_t id) {
  PacketWriter w(buf, kCap, 0x09);
  w.be16(id);
  return finishInt(w, len);
}
int32_t libBelvantorMoco_canbusInfoGet(uint8_t* buf, int32_t* len) { return bareInt(buf, len, 0xC4); }
int32_t libBelvantorMoco_canbusAutoPair(uint8_t* buf, int32_t* len) { return bareInt(buf, len, 0xC5); }

int32_t libBelvantorMoco_responseTypeGet(const uint8_t* reply, size_t len) {
  ByteReader r(reply, len);
  return r.has(0, 1) ? r.u8(0) : -1;
}

int32_t libBelvantorMoco_ioctlStatusParse(const uint8_t* reply, size_t len, BelvantorMocoIoctlStatus* out) {
  ByteReader r(reply, len);
  // Fields are assigned in the struct's declaration order, each from the offset in its name, so
  // the statement order does not affect the result.
  if (!r.has(0, 12) || !out) return -1;
  out->bytes1to2 = r.be16(1);
  out->byte3 = r.u8(3);
  out->byte4 = r.u8(4);
  out->byte5 = r.u8(5);
  out->byte6 = r.u8(6);
  out->byte9 = r.u8(9);
  out->byte7 = r.u8(7);
  out->byte8 = r.u8(8);
  out->byte11 = r.u8(11);
  out->byte10 = r.u8(10);
  return 0;
}

int32_t libBelvantorMoco_wifiInfoParse(const uint8_t* reply, size_t len, BelvantorMocoWifiInfo* out) {
  ByteReader r(reply, len);
  if (!r.has(0, 3) || !out) return -1;
  size_t n = r.u8(2);
  if (n > kMocoWifiFieldSize) n = kMocoWifiFieldSize;
  // has(0, 3) guarantees that len is at least 3, so len - 3 cannot wrap. E.g. len 10 with a
  // declared length of 20 copies 7 bytes, and ssid past that keeps its old bytes.
  if (n > len - 3) n = len - 3;
  out->channel = r.u8(1);
  out->ssidLength = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(out->ssid, reply + 3, n);
  return 0;
}

int32_t libBelvantorMoco_canbusInfoParse(const uint8_t* reply, size_t len, int32_t* first, int32_t* second) {
  ByteReader r(reply, len);
  if (!r.has(0, 3) || !first || !second) return -1;
  *first = r.u8(1);
  *second = r.u8(2);
  return 0;
}

int32_t libBelvantorMoco_advParse(const uint8_t* adv, size_t len, BelvantorApiAdvertisement* out) {
  // Longer input is accepted, but only the first kAdvertisementSize bytes are decoded.
  if (!adv || len < static_cast<size_t>(kAdvertisementSize) || !out) return -1;
  return libBelvantorApi_advertisementDecode(adv, kAdvertisementSize, out);
}
