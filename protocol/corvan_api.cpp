/*
 * Builds framed requests for the controller and its radio module, wraps device packets for the
 * radio, RJ45 and CAN routes, and reads the controller's replies at fixed offsets. Every request
 * goes through build(), which pushes head bytes and then tail bytes into a SlipEncoder, finalises
 * the frame and copies it into the caller's buffer. The SlipFrame overloads run the same builders
 * through typed() into the frame's own data and len. Parsers check the frame length before
 * reading, and the two scan parsers clamp the stated entry count to the entries that arrived and
 * to the output's capacity.
 */
#include "protocol/corvan_api.hpp"

#include "protocol/device_status.hpp"

#include <cstring>
#include <initializer_list>

namespace {

// First byte of every radio module request; the second byte comes from the list below.
constexpr uint8_t kRadioPrefix = 0x11;
// Heads both the routed RJ45 packets and the RJ45 status request.
constexpr uint8_t kRj45Route = 0x12;
constexpr uint8_t kRadioModuleReset = 0x14;
constexpr uint8_t kCanbusAutoPair = 0x15;
constexpr uint8_t kCorvanStatusGet = 0x16;
constexpr uint8_t kCanbusScanResultGet = 0x17;
constexpr uint8_t kCanbusRoute = 0x18;
constexpr uint8_t kDetect = 0x19;
constexpr uint8_t kComChannelSet = 0x1A;
constexpr uint8_t kCanbusBroadcastRoute = 0x1B;
constexpr uint8_t kVersionGet = 0x1C;
constexpr uint8_t kProgrammingMode = 0x7F;

// Second byte of the radio module's requests (after 11).
constexpr uint8_t kRadioStatusGet = 0x00;
constexpr uint8_t kRadioUpdateStart = 0x01;
constexpr uint8_t kRadioUpdateFinish = 0x02;
constexpr uint8_t kRadioFwPiece = 0x03;
constexpr uint8_t kRadioChipReset = 0x04;
constexpr uint8_t kRadioScanStart = 0x05;
constexpr uint8_t kRadioScanStop = 0x06;
constexpr uint8_t kRadioScanResultGet = 0x07;
constexpr uint8_t kRadioAttach = 0x08;
constexpr uint8_t kRadioPair = 0x09;
constexpr uint8_t kRadioRoute = 0x0A;
constexpr uint8_t kRadioDisconnect = 0x0C;

// Route bytes of a device reply.
constexpr uint8_t kCanbusDeviceAnswer = 0x41;  // CAN: a device's answer

// The length is zeroed whenever a pointer is given, so a caller reading it after a -1 never sees a
// stale count.
int32_t refuse(int32_t* len) {
  if (len) *len = 0;
  return -1;
}

// Frames the head bytes followed by tailLen bytes of tail.
int32_t build(uint8_t* buffer, int32_t* len, std::initializer_list<uint8_t> head, const uint8_t* tail = nullptr,
              size_t tailLen = 0) {
  // Both outputs are required; with a null len there is nowhere to report a length, so nothing is
  // zeroed.
  if (buffer == nullptr || len == nullptr) return refuse(len);
  // A stated tail with no bytes behind it is refused before anything is encoded.
  if (tailLen > 0 && tail == nullptr) return refuse(len);
  SlipEncoder enc;
  slipEncoder_init(&enc);
  for (uint8_t b : head) slipEncoder_pushData(&enc, b);
  // Pushing stops as soon as the encoder reports overflow; finalising and copying still run, and
  // the result is whatever slipEncoder_copyOut returns.
  for (size_t i = 0; i < tailLen && !enc.overflow; ++i) slipEncoder_pushData(&enc, tail[i]);
  slipEncoder_packetFinalise(&enc);
  return slipEncoder_copyOut(&enc, buffer, len);
}

// A null frame gives -1 and touches nothing; otherwise the builder writes straight into out->data
// and out->len.
template <typename F>
int32_t typed(proto::SlipFrame* out, F&& f) {
  if (out == nullptr) return -1;
  return f(out->data, &out->len);
}

// Empty packets and packets longer than kDevicePacketMax are both refused.
bool packetFits(const proto::DevicePacket& packet) {
  return packet.len > 0 && packet.len <= proto::kDevicePacketMax;
}

// The route head comes first, then the packet bytes unchanged as the tail.
int32_t route(proto::SlipFrame* out, std::initializer_list<uint8_t> head, const proto::DevicePacket& packet) {
  if (out == nullptr) return -1;
  if (!packetFits(packet)) return refuse(&out->len);
  return build(out->data, &out->len, head, packet.data, packet.len);
}

// Returns -1 for a null or too-short frame; any byte read is 0..255, so -1 cannot be mistaken for
// one.
int32_t byteAt(const uint8_t* frame, int32_t len, int32_t index) {
  if (frame == nullptr || len <= index) return -1;
  return frame[index];
}

}  // namespace

// Does nothing; no builder or parser here depends on it being called.
void libBelvantorApi_init() {}

int32_t libBelvantorApi_radioStatusGet(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioStatusGet});
}
int32_t libBelvantorApi_esp32UpdateStart(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioUpdateStart});
}
int32_t libBelvantorApi_esp32UpdateFinish(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioUpdateFinish});
}
int32_t libBelvantorApi_esp32Reset(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioChipReset});
}
int32_t libBelvantorApi_radioBleScanStart(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioScanStart});
}
int32_t libBelvantorApi_radioBleScanStop(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioScanStop});
}
int32_t libBelvantorApi_radioBleScanResultGet(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioScanResultGet});
}
int32_t libBelvantorApi_radioDisconnect(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kRadioPrefix, kRadioDisconnect});
}
int32_t libBelvantorApi_statusGet_rj45(uint8_t* buffer, int32_t* len) {
  // The RJ45 route byte followed by the device status request packet as its tail.
  const proto::DevicePacket request = libBelvantorApi_statusRequest();
  return build(buffer, len, {kRj45Route}, request.data, request.len);
}
int32_t libBelvantorApi_radioReset(uint8_t* buffer, int32_t* len) { return build(buffer, len, {kRadioModuleReset}); }
int32_t libBelvantorApi_corvanStatusGet(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kCorvanStatusGet});
}
int32_t libBelvantorApi_canbusScanResultGet(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kCanbusScanResultGet});
}
int32_t libBelvantorApi_corvan_detect(uint8_t* buffer, int32_t* len) { return build(buffer, len, {kDetect}); }
int32_t libBelvantorApi_versionGet(uint8_t* buffer, int32_t* len) { return build(buffer, len, {kVersionGet}); }
int32_t libBelvantorApi_espProgrammingModeEnter(uint8_t* buffer, int32_t* len) {
  return build(buffer, len, {kProgrammingMode});
}

// Sends exactly kMacSize bytes read from mac after the two head bytes.
int32_t libBelvantorApi_radioAttachToKnownPair(uint8_t* buffer, int32_t* len, const uint8_t* mac) {
  if (mac == nullptr) return refuse(len);
  return build(buffer, len, {kRadioPrefix, kRadioAttach}, mac, kMacSize);
}

// More than kPairDevicesMax devices is refused. The head carries the count and the forced master
// narrowed to one byte; the tail is deviceCount MACs read contiguously from macList, so two
// devices give four head bytes and 2 * kMacSize tail bytes.
int32_t libBelvantorApi_radioPairDevices(uint8_t* buffer, int32_t* len, const LibBelvantorPairDevicesArg* arg) {
  if (arg == nullptr || arg->deviceCount > kPairDevicesMax) return refuse(len);
  return build(buffer, len,
               {kRadioPrefix, kRadioPair, arg->deviceCount, static_cast<uint8_t>(arg->forcedMasterDevice)},
               &arg->macList[0][0], static_cast<size_t>(arg->deviceCount) * kMacSize);
}

int32_t libBelvantorApi_canbusAutoPair(uint8_t* buffer, int32_t* len, BvtDevice_Api forcedMaster) {
  return build(buffer, len, {kCanbusAutoPair, static_cast<uint8_t>(forcedMaster)});
}

int32_t libBelvantorApi_corvan_comChannelSet(uint8_t* buffer, int32_t* len, BelvantorApiCorvanComChannel channel) {
  return build(buffer, len, {kComChannelSet, static_cast<uint8_t>(channel)});
}

// A pieceLen of 0 gives just the two head bytes; a null piece with a nonzero length is refused by
// build().
int32_t libBelvantorApi_esp32FwSend(uint8_t* buffer, int32_t* len, const uint8_t* piece, uint16_t pieceLen) {
  return build(buffer, len, {kRadioPrefix, kRadioFwPiece}, piece, pieceLen);
}

// Defines the SlipFrame overload of a builder; inside the lambda, name(b, l) resolves to the
// buffer-and-length overload by its argument types.
#define BELVANTOR_TYPED_REQUEST(name) \
  int32_t name(proto::SlipFrame* out) { \
    return typed(out, [](uint8_t* b, int32_t* l) { return name(b, l); }); \
  }

// Only requests that take no argument use the macro; those with arguments have hand-written
// overloads below.
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioStatusGet)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_corvanStatusGet)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioBleScanResultGet)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioBleScanStart)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioBleScanStop)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioDisconnect)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_radioReset)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_canbusScanResultGet)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_corvan_detect)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_versionGet)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_espProgrammingModeEnter)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_esp32Reset)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_esp32UpdateStart)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_esp32UpdateFinish)
BELVANTOR_TYPED_REQUEST(libBelvantorApi_statusGet_rj45)

#undef BELVANTOR_TYPED_REQUEST

int32_t libBelvantorApi_radioAttachToKnownPair(proto::SlipFrame* out, const uint8_t* mac) {
  return typed(out, [mac](uint8_t* b, int32_t* l) { return libBelvantorApi_radioAttachToKnownPair(b, l, mac); });
}
int32_t libBelvantorApi_radioPairDevices(proto::SlipFrame* out, const LibBelvantorPairDevicesArg* arg) {
  return typed(out, [arg](uint8_t* b, int32_t* l) { return libBelvantorApi_radioPairDevices(b, l, arg); });
}
int32_t libBelvantorApi_canbusAutoPair(proto::SlipFrame* out, BvtDevice_Api forcedMaster) {
  return typed(out,
               [forcedMaster](uint8_t* b, int32_t* l) { return libBelvantorApi_canbusAutoPair(b, l, forcedMaster); });
}
int32_t libBelvantorApi_corvan_comChannelSet(proto::SlipFrame* out, BelvantorApiCorvanComChannel channel) {
  return typed(out,
               [channel](uint8_t* b, int32_t* l) { return libBelvantorApi_corvan_comChannelSet(b, l, channel); });
}
int32_t libBelvantorApi_esp32FwSend(proto::SlipFrame* out, const uint8_t* piece, uint16_t pieceLen) {
  return typed(out, [piece, pieceLen](uint8_t* b, int32_t* l) {
    return libBelvantorApi_esp32FwSend(b, l, piece, pieceLen);
  });
}

// The length must fit one byte, so a 300-byte packet is refused with out->len 0; a null out falls
// through to route(), which returns -1.
int32_t libBelvantorApi_radioTransferData(proto::SlipFrame* out, const proto::DevicePacket& packet) {
  // The radio route carries the packet length in a single byte.
  if (out != nullptr && packet.len > 255) return refuse(&out->len);
  // Radio packets carry a three-byte head, the last byte being the packet length; route() still
  // applies the kDevicePacketMax limit.
  return route(out, {kRadioPrefix, kRadioRoute, static_cast<uint8_t>(packet.len)}, packet);
}
int32_t libBelvantorApi_rj45TransferData(proto::SlipFrame* out, const proto::DevicePacket& packet) {
  return route(out, {kRj45Route}, packet);
}
int32_t libBelvantorApi_canbusTransferData_easy(proto::SlipFrame* out, const proto::DevicePacket& packet) {
  return route(out, {kCanbusRoute}, packet);
}
int32_t libBelvantorApi_canbusTransferData_broadcast(proto::SlipFrame* out, const proto::DevicePacket& packet) {
  return route(out, {kCanbusBroadcastRoute}, packet);
}

// The frame's first byte names where the frame came from.
int32_t libBelvantorApi_packetSourceDecide(const uint8_t* frame, int32_t len) { return byteAt(frame, len, 0); }
// Radio and controller frames both keep their type in the second byte.
int32_t libBelvantorApi_radioPacketTypeDecide(const uint8_t* frame, int32_t len) { return byteAt(frame, len, 1); }
int32_t libBelvantorApi_corvanPacketTypeDecide(const uint8_t* frame, int32_t len) { return byteAt(frame, len, 1); }

// Builds the bytes that precede a device's reply on the given route, then the response type: radio
// gives two route bytes, CAN four, RJ45 one. For CAN this yields routeBytes 4 and len 5, so prefix
// must hold at least five bytes.
int32_t libBelvantorApi_deviceReplyPrefix(BelvantorApiPacketSource route, uint8_t responseType, uint8_t canNode,
                                          uint8_t* prefix, int32_t* len, int32_t* routeBytes) {
  // Outputs are zeroed before the null check, so any pointer that was given reads 0 after a
  // failure.
  if (len) *len = 0;
  if (routeBytes) *routeBytes = 0;
  if (prefix == nullptr || len == nullptr || routeBytes == nullptr) return -1;
  int32_t n = 0;
  switch (route) {
    case BelvantorApiPacketSource_radio:
      prefix[n++] = BelvantorApiPacketSource_radio;
      prefix[n++] = BelvantorApiRadioPacketType_deviceData;
      break;
    case BelvantorApiPacketSource_canbus:
      prefix[n++] = BelvantorApiPacketSource_canbus;
      prefix[n++] = canNode;
      prefix[n++] = kCanbusToCorvan;
      prefix[n++] = kCanbusDeviceAnswer;
      break;
    case BelvantorApiPacketSource_rj45:
      prefix[n++] = BelvantorApiPacketSource_rj45;
      break;
    // An unknown route returns -1 with prefix untouched and both counts left at 0.
    default:
      return -1;
  }
  *routeBytes = n;  // kRadioRouteBytes, kCanbusRouteBytes or kRj45RouteBytes
  // The response type is written after routeBytes is set, so routeBytes counts route bytes only
  // while len includes it.
  prefix[n++] = responseType;
  *len = n;
  return 0;
}

// A non-positive len is treated as an empty frame, so the length check fails. Needs five bytes;
// reads offsets 2, 3 and 4.
int32_t libBelvantorApi_radioStatusParse(const uint8_t* frame, int32_t len, LibBelvantorRadioStatus* out) {
  const proto::ByteReader r(frame, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, 5)) return -1;
  out->wirelessPairState = static_cast<BelvantorRadioPairState>(r.u8(2));
  out->lastPairError = static_cast<BelvantorRadioPairError>(r.u8(4));
  out->replyByte3 = r.u8(3);
  return 0;
}

// Needs four bytes; the pair state is at offset 2 and the last error at offset 3.
int32_t libBelvantorApi_corvanStatusParse(const uint8_t* frame, int32_t len, LibBelvantorCorvanStatus* out) {
  const proto::ByteReader r(frame, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, 4)) return -1;
  out->canbusPairState = static_cast<BelvantorCanbusPairState>(r.u8(2));
  out->lastPairError = static_cast<BelvantorCanbusPairError>(r.u8(3));
  return 0;
}

// Needs six bytes; offsets 2 to 5 hold the main and radio versions, high byte first.
int32_t libBelvantorApi_versionParse(const uint8_t* frame, int32_t len, BelvantorApiVersions* out) {
  const proto::ByteReader r(frame, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, 6)) return -1;
  out->mainVersionHigh = r.u8(2);
  out->mainVersionLow = r.u8(3);
  out->radioVersionHigh = r.u8(4);
  out->radioVersionLow = r.u8(5);
  return 0;
}

// The count byte sits at offset 2 and entries start at offset 3, three bytes read from each.
// Integer division drops a partial entry.
int32_t libBelvantorApi_canbusScanResultParse(const uint8_t* frame, int32_t len, LibBelvantorCanbusScanResult* out) {
  const proto::ByteReader r(frame, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, 3)) return -1;
  int32_t count = r.u8(2);
  const int32_t arrived = static_cast<int32_t>((r.size() - 3) / kCanbusScanEntrySize);
  // If the frame claims five entries but only two arrived, two are read; entries past the final
  // count in out are left as they were.
  if (count > arrived) count = arrived;
  if (count > kCanbusScanCapacity) count = kCanbusScanCapacity;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = 3 + static_cast<size_t>(i) * kCanbusScanEntrySize;
    out->type[i] = static_cast<BvtDevice_Api>(r.u8(at));
    out->firmwareMajor[i] = r.u8(at + 1);
    out->firmwareMinor[i] = r.u8(at + 2);
  }
  out->count = count;
  return 0;
}

// Same clamping as the CAN scan. Each entry has its type at +0, a signed RSSI at +1, the MAC from
// +2 and the raw advertisement from +8.
int32_t libBelvantorApi_radioBleScanResultParse(const uint8_t* frame, int32_t len,
                                                LibBelvantorRadioBleScanResult* out) {
  const proto::ByteReader r(frame, len > 0 ? static_cast<size_t>(len) : 0);
  if (out == nullptr || !r.has(0, 3)) return -1;
  int32_t count = r.u8(2);
  const int32_t arrived = static_cast<int32_t>((r.size() - 3) / kRadioScanEntrySize);
  if (count > arrived) count = arrived;
  if (count > kRadioScanCapacity) count = kRadioScanCapacity;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = 3 + static_cast<size_t>(i) * kRadioScanEntrySize;
    out->type[i] = static_cast<BvtDevice_Api>(r.u8(at));
    out->rssi[i] = static_cast<float>(r.s8(at + 1));
    std::memcpy(out->mac[i], frame + at + 2, kMacSize);
    std::memcpy(out->advertisement[i], frame + at + 8, kAdvertisementSize);
    // Decoding is given kAdvertisementSize bytes that sit inside out, so its -1 case cannot arise
    // here and the result is not checked.
    libBelvantorApi_advertisementDecode(out->advertisement[i], kAdvertisementSize, &out->decoded[i]);
  }
  out->count = count;
  return 0;
}

// Needs kAdvertisementSize bytes; reads bytes 0 to 3 and 10 to 11, and copies bytes 4 to 9 as they
// are.
int32_t libBelvantorApi_advertisementDecode(const uint8_t* adv, int32_t len, BelvantorApiAdvertisement* out) {
  if (adv == nullptr || out == nullptr || len < kAdvertisementSize) return -1;
  std::memcpy(out->bytes4to9, adv + 4, sizeof out->bytes4to9);
  // Big-endian, so bytes 0x01 0x02 give 258.
  out->groupId = static_cast<uint16_t>(adv[10] * 256 + adv[11]);
  // The low seven bits of byte 0 are checked against three special setup codes; a special code is
  // kept whole, and then the pairing flag reads 0.
  const int32_t wide = adv[0] & 0x7F;
  const bool special = wide == BvtSetup_Api_bootingUp || wide == BvtSetup_Api_firmwareError || wide == BvtSetup_Api_ignore;
  // Otherwise only the low five bits are the setup and bit 5 is the pairing flag: byte 0 of 0xA3,
  // if 0x23 is not special, gives setup 3, pairing 1 and bit 7 set.
  out->setup = static_cast<BvtSetup_Api>(special ? wide : (adv[0] & 0x1F));
  out->byte3High = static_cast<uint8_t>(adv[3] >> 4);
  out->byte3Low = adv[3] & 0x0F;
  // Byte 1 packs the tilt flag in bit 0 and the device firmware version in bits 1 to 7, so 0x0B
  // gives tilted 1 and version 5.
  out->isTilted = adv[1] & 1;
  out->byte0Bit7 = static_cast<uint8_t>(adv[0] >> 7);
  out->radioFirmwareVersion = adv[2];
  out->deviceFirmwareVersion = static_cast<uint8_t>(adv[1] >> 1);
  out->linkPairingActive = special ? 0 : static_cast<uint8_t>((adv[0] >> 5) & 1);
  return 0;
}
