/*
 * Checks the dongle protocol layer byte for byte: request builders, reply parsers and the
 * advertisement decoder. Each request builder comes in two forms. The raw form fills a caller
 * buffer and length. The other form fills a proto::SlipFrame, and its output is compared with
 * testsupport::slipFrame applied to the expected payload. Every wire frame shown is the payload,
 * then the 16-bit big-endian sum of the payload bytes, then 0xC0. Reply parsers take frames built
 * by the tests/support helpers, and every refusal is checked to return -1 and to leave length
 * outputs at 0 or output records unwritten.
 */
#include "protocol/corvan_api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/protocol_replies.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the first len bytes, so bytes left over from an earlier build are not compared.
Bytes frameBytes(const proto::SlipFrame& f) { return Bytes(f.data, f.data + f.len); }

// Wraps raw bytes as a device packet whose len is the vector size, so route wrappers can be fed
// literal packets.
proto::DevicePacket packetOf(const Bytes& b) {
  proto::DevicePacket p;
  std::copy(b.begin(), b.end(), p.data);
  p.len = static_cast<uint16_t>(b.size());
  return p;
}

using RawBuilder = int32_t (*)(uint8_t*, int32_t*);

// A device packet whose first byte counts the bytes before its two-byte sum: two bytes, and 0x02 +
// 0xB3 = 0x00B5. NumericLimits.Request in device_status_test.cpp expects the same four bytes.
const Bytes kLimitsRequest{0x02, 0xB3, 0x00, 0xB5};

// Raw-form builders must produce the whole wire frame. For example, radioStatusGet sends payload
// 0x11 0x00, whose sum is 0x0011, so the frame is 0x11 0x00 0x00 0x11 0xC0.
TEST(DongleRequests, WorkedExamples) {
  struct Case {
    std::string name;
    std::function<int32_t(uint8_t*, int32_t*)> build;
    Bytes wire;
  };
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  // A pairing request with no devices still carries the count byte and a master byte.
  LibBelvantorPairDevicesArg noDevices;
  noDevices.deviceCount = 0;
  noDevices.forcedMasterDevice = BvtDevice_Api_none;
  // Sums traced from the payloads: canbusAutoPair none sends 0xFF and 0x15 + 0xFF = 0x0114.
  // radioPairDevices none sends count 0 and master 0xFF, and its sum is 0x0119. statusGet_rj45
  // sums to 0x01E2.
  const std::vector<Case> cases = {
      {"radioStatusGet", RawBuilder(libBelvantorApi_radioStatusGet), {0x11, 0x00, 0x00, 0x11, 0xC0}},
      {"corvan_detect", RawBuilder(libBelvantorApi_corvan_detect), {0x19, 0x00, 0x19, 0xC0}},
      {"comChannelSet 3",
       [](uint8_t* b, int32_t* l) {
         // The channel value 3 in the case name is the byte after 0x1A, and 0x1A + 0x03 = 0x001D.
         return libBelvantorApi_corvan_comChannelSet(b, l, BelvantorApiCorvanComChannel_radio);
       },
       {0x1A, 0x03, 0x00, 0x1D, 0xC0}},
      {"canbusAutoPair 255",
       [](uint8_t* b, int32_t* l) { return libBelvantorApi_canbusAutoPair(b, l, BvtDevice_Api_none); },
       {0x15, 0xFF, 0x01, 0x14, 0xC0}},
      {"statusGet_rj45", RawBuilder(libBelvantorApi_statusGet_rj45), {0x12, 0x02, 0xE6, 0x00, 0xE8, 0x01, 0xE2, 0xC0}},
      {"radioAttachToKnownPair",
       [&mac](uint8_t* b, int32_t* l) { return libBelvantorApi_radioAttachToKnownPair(b, l, mac); },
       {0x11, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x2E, 0xC0}},
      {"radioPairDevices none",
       [&noDevices](uint8_t* b, int32_t* l) { return libBelvantorApi_radioPairDevices(b, l, &noDevices); },
       {0x11, 0x09, 0x00, 0xFF, 0x01, 0x19, 0xC0}},
      {"versionGet", RawBuilder(libBelvantorApi_versionGet), {0x1C, 0x00, 0x1C, 0xC0}},
  };
  for (const Case& c : cases) {
    uint8_t buf[proto::kSlipFrameMax];
    // Starting at -1 makes a builder that leaves the length unwritten fail the comparison.
    int32_t len = -1;
    ASSERT_EQ(c.build(buf, &len), 0) << c.name;
    EXPECT_EQ(Bytes(buf, buf + len), c.wire) << c.name;
  }
}

// Every builder, checked against the helper's framing so escaping and the sum come from one place;
// only the payloads are spelled out here.
TEST(DongleRequests, EveryRequestPayload) {
  struct Case {
    std::string name;
    std::function<int32_t(proto::SlipFrame*)> build;
    Bytes payload;
  };
  LibBelvantorPairDevicesArg two;
  two.deviceCount = 2;
  two.forcedMasterDevice = BvtDevice_Api_tarvikV2;
  // The addresses start with 0xC0 and 0xDB, the SLIP END and ESC bytes, so the escaping path of
  // the framing is exercised inside the payload.
  const uint8_t macs[2][6] = {{0xC0, 0x01, 0x02, 0x03, 0x04, 0x05}, {0xDB, 0x11, 0x12, 0x13, 0x14, 0x15}};
  // Both 6-byte addresses are copied into macList rows 0 and 1 in one pass.
  std::copy(&macs[0][0], &macs[0][0] + 12, &two.macList[0][0]);
  // The firmware piece also carries END and ESC bytes and is sent unescaped in the payload;
  // escaping happens only when it is framed.
  const uint8_t piece[5] = {0xC0, 0xDB, 0x00, 0xFF, 0x7E};
  // Route payloads: radio adds 0x11 0x0A and a length byte (0x04 for the 4-byte packet). The rj45,
  // canbus and broadcast routes prefix 0x12, 0x18 and 0x1B with no length byte. A pairing payload
  // is count, master byte (tarvikV2 gives 0x10), then the addresses.
  const std::vector<Case> cases = {
      {"radioStatusGet", [](proto::SlipFrame* f) { return libBelvantorApi_radioStatusGet(f); }, {0x11, 0x00}},
      {"esp32UpdateStart", [](proto::SlipFrame* f) { return libBelvantorApi_esp32UpdateStart(f); }, {0x11, 0x01}},
      {"esp32UpdateFinish", [](proto::SlipFrame* f) { return libBelvantorApi_esp32UpdateFinish(f); }, {0x11, 0x02}},
      {"esp32FwSend", [&piece](proto::SlipFrame* f) { return libBelvantorApi_esp32FwSend(f, piece, 5); },
       {0x11, 0x03, 0xC0, 0xDB, 0x00, 0xFF, 0x7E}},
      {"esp32Reset", [](proto::SlipFrame* f) { return libBelvantorApi_esp32Reset(f); }, {0x11, 0x04}},
      {"radioBleScanStart", [](proto::SlipFrame* f) { return libBelvantorApi_radioBleScanStart(f); }, {0x11, 0x05}},
      {"radioBleScanStop", [](proto::SlipFrame* f) { return libBelvantorApi_radioBleScanStop(f); }, {0x11, 0x06}},
      {"radioBleScanResultGet", [](proto::SlipFrame* f) { return libBelvantorApi_radioBleScanResultGet(f); },
       {0x11, 0x07}},
      {"radioAttachToKnownPair",
       [&macs](proto::SlipFrame* f) { return libBelvantorApi_radioAttachToKnownPair(f, macs[1]); },
       {0x11, 0x08, 0xDB, 0x11, 0x12, 0x13, 0x14, 0x15}},
      {"radioPairDevices two", [&two](proto::SlipFrame* f) { return libBelvantorApi_radioPairDevices(f, &two); },
       {0x11, 0x09, 0x02, 0x10, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xDB, 0x11, 0x12, 0x13, 0x14, 0x15}},
      {"radioDisconnect", [](proto::SlipFrame* f) { return libBelvantorApi_radioDisconnect(f); }, {0x11, 0x0C}},
      {"statusGet_rj45", [](proto::SlipFrame* f) { return libBelvantorApi_statusGet_rj45(f); },
       {0x12, 0x02, 0xE6, 0x00, 0xE8}},
      {"radioReset", [](proto::SlipFrame* f) { return libBelvantorApi_radioReset(f); }, {0x14}},
      {"canbusAutoPair tarvik",
       [](proto::SlipFrame* f) { return libBelvantorApi_canbusAutoPair(f, BvtDevice_Api_tarvik); }, {0x15, 0x01}},
      {"canbusAutoPair sorvaneV1 low byte",
       [](proto::SlipFrame* f) { return libBelvantorApi_canbusAutoPair(f, BvtDevice_Api_sorvaneV1); }, {0x15, 0xC9}},
      {"corvanStatusGet", [](proto::SlipFrame* f) { return libBelvantorApi_corvanStatusGet(f); }, {0x16}},
      {"canbusScanResultGet", [](proto::SlipFrame* f) { return libBelvantorApi_canbusScanResultGet(f); }, {0x17}},
      {"corvan_detect", [](proto::SlipFrame* f) { return libBelvantorApi_corvan_detect(f); }, {0x19}},
      {"comChannelSet none",
       [](proto::SlipFrame* f) { return libBelvantorApi_corvan_comChannelSet(f, BelvantorApiCorvanComChannel_none); },
       {0x1A, 0x00}},
      {"comChannelSet rj45",
       [](proto::SlipFrame* f) { return libBelvantorApi_corvan_comChannelSet(f, BelvantorApiCorvanComChannel_rj45); },
       {0x1A, 0x01}},
      {"comChannelSet canbus",
       [](proto::SlipFrame* f) {
         return libBelvantorApi_corvan_comChannelSet(f, BelvantorApiCorvanComChannel_canbus);
       },
       {0x1A, 0x02}},
      {"versionGet", [](proto::SlipFrame* f) { return libBelvantorApi_versionGet(f); }, {0x1C}},
      {"espProgrammingModeEnter", [](proto::SlipFrame* f) { return libBelvantorApi_espProgrammingModeEnter(f); },
       {0x7F}},
      {"radioTransferData",
       [](proto::SlipFrame* f) { return libBelvantorApi_radioTransferData(f, packetOf(kLimitsRequest)); },
       {0x11, 0x0A, 0x04, 0x02, 0xB3, 0x00, 0xB5}},
      {"rj45TransferData",
       [](proto::SlipFrame* f) { return libBelvantorApi_rj45TransferData(f, packetOf(kLimitsRequest)); },
       {0x12, 0x02, 0xB3, 0x00, 0xB5}},
      {"canbusTransferData_easy",
       [](proto::SlipFrame* f) { return libBelvantorApi_canbusTransferData_easy(f, packetOf(kLimitsRequest)); },
       {0x18, 0x02, 0xB3, 0x00, 0xB5}},
      {"canbusTransferData_broadcast",
       [](proto::SlipFrame* f) { return libBelvantorApi_canbusTransferData_broadcast(f, packetOf(kLimitsRequest)); },
       {0x1B, 0x02, 0xB3, 0x00, 0xB5}},
  };
  for (const Case& c : cases) {
    proto::SlipFrame frame;
    ASSERT_EQ(c.build(&frame), 0) << c.name;
    // The whole frame is compared, so a wrong sum or missing END fails here as well as a wrong
    // payload.
    EXPECT_EQ(frameBytes(frame), testsupport::slipFrame(c.payload)) << c.name;
  }
}

// Route wrappers seen on the wire. Radio sums 0x11+0x0A+0x04+0x02+0xB3+0x00+0xB5 = 393 = 0x0189,
// and broadcast sums to 389 = 0x0185.
TEST(DongleRequests, RouteWrapperExamples) {
  struct Case {
    std::string name;
    std::function<int32_t(proto::SlipFrame*, const proto::DevicePacket&)> wrap;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {"radio", [](proto::SlipFrame* f, const proto::DevicePacket& p) { return libBelvantorApi_radioTransferData(f, p); },
       {0x11, 0x0A, 0x04, 0x02, 0xB3, 0x00, 0xB5, 0x01, 0x89, 0xC0}},
      {"broadcast",
       [](proto::SlipFrame* f, const proto::DevicePacket& p) {
         return libBelvantorApi_canbusTransferData_broadcast(f, p);
       },
       {0x1B, 0x02, 0xB3, 0x00, 0xB5, 0x01, 0x85, 0xC0}},
  };
  for (const Case& c : cases) {
    proto::SlipFrame frame;
    ASSERT_EQ(c.wrap(&frame, packetOf(kLimitsRequest)), 0) << c.name;
    EXPECT_EQ(frameBytes(frame), c.wire) << c.name;
  }
}

// The largest piece that fits. The piece bytes are i * 7 mod 256, and since 7 is odd the first 256
// of them take every byte value, including 0xC0 and 0xDB.
TEST(DongleRequests, FirmwarePieceOfThousandBytes) {
  Bytes piece(1000);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  Bytes payload{0x11, 0x03};
  payload.insert(payload.end(), piece.begin(), piece.end());
  proto::SlipFrame frame;
  ASSERT_EQ(libBelvantorApi_esp32FwSend(&frame, piece.data(), 1000), 0);
  EXPECT_EQ(frameBytes(frame), testsupport::slipFrame(payload));

  // All END bytes: every one doubled, 2005 bytes in all.
  const Bytes ends(1000, 0xC0);
  // 2 command bytes + 1000 escaped pairs + 2 sum bytes + END = 2005. The sum is 0x14 + 1000 * 0xC0
  // = 192020, whose low 16 bits are 0xEE14, and neither of those bytes needs escaping.
  ASSERT_EQ(libBelvantorApi_esp32FwSend(&frame, ends.data(), 1000), 0);
  EXPECT_EQ(frame.len, 2005);
}

// Each refused build returns -1 and resets the frame length to 0. Presetting 99 shows the reset
// really happens.
TEST(DongleRequests, Refusals) {
  struct Case {
    std::string name;
    std::function<int32_t(proto::SlipFrame*)> build;
  };
  // 1100 END bytes would double to over 2200 framed bytes.
  const Bytes bigPiece(1100, 0xC0);
  LibBelvantorPairDevicesArg tooMany;
  // One past kPairDevicesMax (32, as the case name says).
  tooMany.deviceCount = kPairDevicesMax + 1;
  LibBelvantorPairDevicesArg all255;
  all255.deviceCount = 255;
  // A 256-byte packet cannot be stated in the radio route's single length byte, whose largest
  // value is 255.
  proto::DevicePacket p256 = packetOf(Bytes(256, 0x01));
  proto::DevicePacket empty;
  proto::DevicePacket corrupt;
  // A length beyond what a device packet can hold, with no data set.
  corrupt.len = 300;
  const std::vector<Case> cases = {
      {"firmware piece that cannot fit",
       [&bigPiece](proto::SlipFrame* f) { return libBelvantorApi_esp32FwSend(f, bigPiece.data(), 1100); }},
      {"piece without data", [](proto::SlipFrame* f) { return libBelvantorApi_esp32FwSend(f, nullptr, 10); }},
      {"33 devices to pair", [&tooMany](proto::SlipFrame* f) { return libBelvantorApi_radioPairDevices(f, &tooMany); }},
      {"255 devices to pair", [&all255](proto::SlipFrame* f) { return libBelvantorApi_radioPairDevices(f, &all255); }},
      {"no pairing argument", [](proto::SlipFrame* f) { return libBelvantorApi_radioPairDevices(f, nullptr); }},
      {"no address", [](proto::SlipFrame* f) { return libBelvantorApi_radioAttachToKnownPair(f, nullptr); }},
      {"radio route, 256-byte packet",
       [&p256](proto::SlipFrame* f) { return libBelvantorApi_radioTransferData(f, p256); }},
      {"radio route, empty packet", [&empty](proto::SlipFrame* f) { return libBelvantorApi_radioTransferData(f, empty); }},
      {"rj45 route, empty packet", [&empty](proto::SlipFrame* f) { return libBelvantorApi_rj45TransferData(f, empty); }},
      {"can route, length beyond a packet",
       [&corrupt](proto::SlipFrame* f) { return libBelvantorApi_canbusTransferData_easy(f, corrupt); }},
      {"broadcast, length beyond a packet",
       [&corrupt](proto::SlipFrame* f) { return libBelvantorApi_canbusTransferData_broadcast(f, corrupt); }},
  };
  for (const Case& c : cases) {
    proto::SlipFrame frame;
    frame.len = 99;
    EXPECT_EQ(c.build(&frame), -1) << c.name;
    EXPECT_EQ(frame.len, 0) << c.name;
  }
  // The raw form refuses a missing buffer too.
  int32_t len = 5;
  // With no buffer the raw form still zeroes the caller's length.
  EXPECT_EQ(libBelvantorApi_radioStatusGet(nullptr, &len), -1);
  EXPECT_EQ(len, 0);
}

// Route capacity limits, tested at their exact edges.
TEST(DongleRequests, LongestPacketsPerRoute) {
  // 255 bytes fit every route; 257 bytes (the largest device packet) fit
  // every route but the radio one, whose length byte cannot hold it.
  const Bytes b255(255, 0x01);
  const Bytes b257(257, 0x01);
  proto::SlipFrame frame;
  ASSERT_EQ(libBelvantorApi_radioTransferData(&frame, packetOf(b255)), 0);
  Bytes payload{0x11, 0x0A, 0xFF};
  payload.insert(payload.end(), b255.begin(), b255.end());
  EXPECT_EQ(frameBytes(frame), testsupport::slipFrame(payload));

  // The canbus route carries no length byte, so the full 257-byte packet is accepted.
  ASSERT_EQ(libBelvantorApi_canbusTransferData_easy(&frame, packetOf(b257)), 0);
  payload = {0x18};
  payload.insert(payload.end(), b257.begin(), b257.end());
  EXPECT_EQ(frameBytes(frame), testsupport::slipFrame(payload));
  // Radio refuses the same 257 bytes that canbus just took.
  EXPECT_EQ(libBelvantorApi_radioTransferData(&frame, packetOf(b257)), -1);

  // 32 addresses, the most a pairing request holds.
  LibBelvantorPairDevicesArg full;
  full.deviceCount = kPairDevicesMax;
  full.forcedMasterDevice = BvtDevice_Api_none;
  // Bytes 0xC0 + i + j include 0xC0 and 0xDB (i + j = 0 and 27), so the full request also
  // exercises escaping.
  for (int i = 0; i < kPairDevicesMax; ++i)
    for (int j = 0; j < 6; ++j) full.macList[i][j] = static_cast<uint8_t>(0xC0 + i + j);
  ASSERT_EQ(libBelvantorApi_radioPairDevices(&frame, &full), 0);
  // Count 32, then 0xFF for no forced master, then 192 address bytes.
  payload = {0x11, 0x09, 32, 0xFF};
  payload.insert(payload.end(), &full.macList[0][0], &full.macList[0][0] + 32 * 6);
  EXPECT_EQ(frameBytes(frame), testsupport::slipFrame(payload));
}

// A radio status reply decides as source 1. Scan and version replies decide as source 0, with
// types 2 and 3. A lone 0x03 gives source 3 but type -1, and empty input gives -1 for both. The
// radio and corvan type deciders must agree on every case.
TEST(DongleReplies, Decisions) {
  struct Case {
    std::string name;
    Bytes frame;
    int32_t source;
    int32_t type;
  };
  const std::vector<Case> cases = {
      {"radio status", testsupport::radioStatusReply(2, 0, 0), 1, 0},
      {"can scan", testsupport::canScanReply({}), 0, 2},
      {"version", testsupport::versionReply(1, 2, 3, 4), 0, 3},
      {"one byte", {0x03}, 3, -1},
      {"empty", {}, -1, -1},
  };
  for (const Case& c : cases) {
    const int32_t n = static_cast<int32_t>(c.frame.size());
    EXPECT_EQ(libBelvantorApi_packetSourceDecide(c.frame.data(), n), c.source) << c.name;
    EXPECT_EQ(libBelvantorApi_radioPacketTypeDecide(c.frame.data(), n), c.type) << c.name;
    EXPECT_EQ(libBelvantorApi_corvanPacketTypeDecide(c.frame.data(), n), c.type) << c.name;
  }
}

// The prefix is the route bytes followed by the command byte given as 0x1A. routeBytes counts the
// bytes before the command, so the prefix length is routeBytes + 1. The 0x21 argument appears only
// in the canbus prefix.
TEST(DongleReplies, DeviceReplyPrefixPerRoute) {
  struct Case {
    const char* name;
    BelvantorApiPacketSource route;
    Bytes prefix;  // empty: refused
    int32_t routeBytes;
  };
  const std::vector<Case> cases = {
      {"radio", BelvantorApiPacketSource_radio, {0x01, 0x02, 0x1A}, 2},
      {"can", BelvantorApiPacketSource_canbus, {0x02, 0x21, 0x1F, 0x41, 0x1A}, 4},
      {"rj45", BelvantorApiPacketSource_rj45, {0x03, 0x1A}, 1},
      {"the dongle itself", BelvantorApiPacketSource_corvan, {}, 0},
      {"unknown source", static_cast<BelvantorApiPacketSource>(7), {}, 0},
  };
  for (const auto& c : cases) {
    uint8_t prefix[kDeviceReplyPrefixMax] = {};
    // Both outputs start at 99, so a refused route must write 0 to each.
    int32_t len = 99;
    int32_t routeBytes = 99;
    const int32_t r = libBelvantorApi_deviceReplyPrefix(c.route, 0x1A, 0x21, prefix, &len, &routeBytes);
    EXPECT_EQ(r, c.prefix.empty() ? -1 : 0) << c.name;
    EXPECT_EQ(Bytes(prefix, prefix + len), c.prefix) << c.name;
    EXPECT_EQ(routeBytes, c.routeBytes) << c.name;
  }
}

// Status codes map to enums: radio state 3 is problem and error 8 is connectionProblem, and byte 3
// is kept raw. Corvan state 3 is connectionOk and error 4 is cantAppendDevice. Version bytes map
// in order to main high and low, then radio high and low.
TEST(DongleReplies, StatusesAndVersions) {
  LibBelvantorRadioStatus radio;
  Bytes f = testsupport::radioStatusReply(3, 0x77, 8);
  ASSERT_EQ(libBelvantorApi_radioStatusParse(f.data(), static_cast<int32_t>(f.size()), &radio), 0);
  EXPECT_EQ(radio.wirelessPairState, BelvantorRadioPairState_problem);
  EXPECT_EQ(radio.lastPairError, BelvantorRadioPairError_connectionProblem);
  EXPECT_EQ(radio.replyByte3, 0x77u);

  LibBelvantorCorvanStatus can;
  f = testsupport::corvanStatusReply(3, 4);
  ASSERT_EQ(libBelvantorApi_corvanStatusParse(f.data(), static_cast<int32_t>(f.size()), &can), 0);
  EXPECT_EQ(can.canbusPairState, BelvantorCanbusPairState_connectionOk);
  EXPECT_EQ(can.lastPairError, BelvantorCanbusPairError_cantAppendDevice);

  BelvantorApiVersions v;
  f = testsupport::versionReply(1, 12, 0, 9);
  ASSERT_EQ(libBelvantorApi_versionParse(f.data(), static_cast<int32_t>(f.size()), &v), 0);
  EXPECT_EQ(v.mainVersionHigh, 1);
  EXPECT_EQ(v.mainVersionLow, 12);
  EXPECT_EQ(v.radioVersionHigh, 0);
  EXPECT_EQ(v.radioVersionLow, 9);
}

// Each parser must accept its full reply and refuse every shorter prefix and a negative length.
TEST(DongleReplies, ShortRepliesAreRefused) {
  struct Case {
    std::string name;
    Bytes full;
    std::function<int32_t(const uint8_t*, int32_t)> parse;
  };
  const std::vector<Case> cases = {
      {"radio status", testsupport::radioStatusReply(1, 2, 3),
       [](const uint8_t* d, int32_t n) {
         LibBelvantorRadioStatus r;
         r.replyByte3 = 42;
         const int32_t rc = libBelvantorApi_radioStatusParse(d, n, &r);
         // -2 marks a refusal that still wrote into the record, so the check below fails
         // distinctly.
         return rc == -1 && r.replyByte3 != 42 ? -2 : rc;  // refused must leave it untouched
       }},
      {"corvan status", testsupport::corvanStatusReply(1, 2),
       [](const uint8_t* d, int32_t n) {
         LibBelvantorCorvanStatus r;
         return libBelvantorApi_corvanStatusParse(d, n, &r);
       }},
      {"versions", testsupport::versionReply(1, 2, 3, 4),
       [](const uint8_t* d, int32_t n) {
         BelvantorApiVersions r;
         r.radioVersionLow = 42;
         const int32_t rc = libBelvantorApi_versionParse(d, n, &r);
         return rc == -1 && r.radioVersionLow != 42 ? -2 : rc;
       }},
      {"can scan head", testsupport::canScanReply({}),
       [](const uint8_t* d, int32_t n) {
         LibBelvantorCanbusScanResult r;
         return libBelvantorApi_canbusScanResultParse(d, n, &r);
       }},
      {"radio scan head", testsupport::radioScanReply({}),
       [](const uint8_t* d, int32_t n) {
         LibBelvantorRadioBleScanResult r;
         return libBelvantorApi_radioBleScanResultParse(d, n, &r);
       }},
  };
  for (const Case& c : cases) {
    const int32_t full = static_cast<int32_t>(c.full.size());
    EXPECT_EQ(c.parse(c.full.data(), full), 0) << c.name;
    for (int32_t n = 0; n < full; ++n) {
      // Hand the parser a copy of exactly n bytes, so ASan sees any overread.
      Bytes cut(c.full.begin(), c.full.begin() + n);
      // Zero bytes are passed as nullptr, so the parser must check the length before touching the
      // pointer.
      EXPECT_EQ(c.parse(n ? cut.data() : nullptr, n), -1) << c.name << " with " << n << " bytes";
    }
    EXPECT_EQ(c.parse(c.full.data(), -1), -1) << c.name << " negative length";
  }
}

// Entry i has type i + 1 and rssi -30 - i. advertisement[0] = 0x25 makes every decoded setup 5.
// Bytes 10 and 11 (0xAA + i and 0xAB + i) become the groupId.
testsupport::RadioScanEntry radioEntry(int i) {
  testsupport::RadioScanEntry e;
  e.type = static_cast<uint8_t>(i + 1);
  e.rssi = static_cast<int8_t>(-30 - i);
  for (int j = 0; j < 6; ++j) e.mac[j] = static_cast<uint8_t>(i * 16 + j);
  for (int j = 0; j < 12; ++j) e.advertisement[j] = static_cast<uint8_t>(0xA0 + i + j);
  e.advertisement[0] = 0x25;
  return e;
}

// The parsed count is the smallest of the count byte, the entries actually present and
// kRadioScanCapacity (32). A count below the entries present wins, as in the last case.
TEST(DongleReplies, RadioScanCountsAreClamped) {
  struct Case {
    std::string name;
    int entriesSent;
    int countByte;
    int expectedCount;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, 0},
      {"three", 3, 3, 3},
      {"count larger than the bytes", 2, 12, 2},
      {"count 255 with 12 entries (a full 255-byte reply)", 12, 255, 12},
      {"40 entries, record holds 32", 40, 40, kRadioScanCapacity},
      {"count smaller than the bytes", 5, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<testsupport::RadioScanEntry> entries;
    for (int i = 0; i < c.entriesSent; ++i) entries.push_back(radioEntry(i));
    const Bytes f = testsupport::radioScanReply(entries, c.countByte);
    LibBelvantorRadioBleScanResult r;
    // Sentinel in a float field: with count 0 no entry is written.
    r.rssi[0] = 99.0f;  // untouched when nothing is read
    ASSERT_EQ(libBelvantorApi_radioBleScanResultParse(f.data(), static_cast<int32_t>(f.size()), &r), 0) << c.name;
    EXPECT_EQ(r.count, c.expectedCount) << c.name;
    if (c.expectedCount == 0) {
      EXPECT_EQ(r.rssi[0], 99.0f) << c.name;
    }
    for (int i = 0; i < r.count; ++i) {
      EXPECT_EQ(r.type[i], i + 1) << c.name << " entry " << i;
      EXPECT_EQ(r.rssi[i], static_cast<float>(-30 - i)) << c.name << " entry " << i;
      EXPECT_EQ(Bytes(r.mac[i], r.mac[i] + 6), Bytes(entries[i].mac.begin(), entries[i].mac.end())) << c.name;
      EXPECT_EQ(Bytes(r.advertisement[i], r.advertisement[i] + 12),
                Bytes(entries[i].advertisement.begin(), entries[i].advertisement.end()))
          << c.name;
      EXPECT_EQ(r.decoded[i].setup, 5) << c.name;
      // For i = 0 this is 0xAA * 256 + 0xAB = 43691, the big-endian value of advertisement bytes
      // 10 and 11.
      EXPECT_EQ(r.decoded[i].groupId, (0xA0 + i + 10) * 256 + (0xA0 + i + 11)) << c.name;
    }
  }
}

TEST(DongleReplies, RadioScanNegativeRssi) {
  testsupport::RadioScanEntry e = radioEntry(0);
  // 0xC4 read as a signed byte is -60, so rssi must be sign-extended before conversion to float.
  e.rssi = static_cast<int8_t>(0xC4);
  const Bytes f = testsupport::radioScanReply({e});
  LibBelvantorRadioBleScanResult r;
  ASSERT_EQ(libBelvantorApi_radioBleScanResultParse(f.data(), static_cast<int32_t>(f.size()), &r), 0);
  EXPECT_EQ(r.rssi[0], -60.0f);
}

// Same clamping for CAN scan entries of type, firmware major and firmware minor, with
// kCanbusScanCapacity (17) as the cap.
TEST(DongleReplies, CanScanCountsAreClamped) {
  struct Case {
    std::string name;
    int entriesSent;
    int countByte;
    int expectedCount;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, 0},
      {"two", 2, 2, 2},
      {"count larger than the bytes", 4, 200, 4},
      {"20 entries, record holds 17", 20, 20, kCanbusScanCapacity},
  };
  for (const Case& c : cases) {
    std::vector<testsupport::CanScanEntry> entries;
    for (int i = 0; i < c.entriesSent; ++i)
      entries.push_back({static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i), static_cast<uint8_t>(100 + i)});
    const Bytes f = testsupport::canScanReply(entries, c.countByte);
    LibBelvantorCanbusScanResult r;
    ASSERT_EQ(libBelvantorApi_canbusScanResultParse(f.data(), static_cast<int32_t>(f.size()), &r), 0) << c.name;
    EXPECT_EQ(r.count, c.expectedCount) << c.name;
    for (int i = 0; i < r.count; ++i) {
      EXPECT_EQ(r.type[i], i + 1) << c.name;
      EXPECT_EQ(r.firmwareMajor[i], i) << c.name;
      EXPECT_EQ(r.firmwareMinor[i], 100 + i) << c.name;
    }
  }
}

// Bit 7 of byte 0 goes to byte0Bit7 and never appears in setup. Byte 1, 0x2B, splits into isTilted
// (bit 0) and 0x2B >> 1 = 0x15. Byte 3, 0xA5, splits into nibbles 0x0A and 0x05, and bytes 10 and
// 11 form groupId 0x1234.
TEST(Advertisement, Decoding) {
  struct Case {
    std::string name;
    uint8_t byte0;
    int32_t setup;
    uint8_t bit7;
    uint8_t pairing;
  };
  const std::vector<Case> cases = {
      {"booting up, bit 7", 0xE0, 96, 1, 0},
      {"dolly only, pairing", 0x25, 5, 0, 1},
      {"possible CAN master, pairing", 0x3F, 31, 0, 1},
      {"ignore", 0x7F, 127, 0, 0},
      {"firmware error", 0x70, 112, 0, 0},
      {"pan tilt, bit 7, no pairing", 0x83, 3, 1, 0},
  };
  for (const Case& c : cases) {
    const uint8_t adv[12] = {c.byte0, 0x2B, 0x11, 0xA5, 4, 5, 6, 7, 8, 9, 0x12, 0x34};
    BelvantorApiAdvertisement d;
    ASSERT_EQ(libBelvantorApi_advertisementDecode(adv, 12, &d), 0) << c.name;
    EXPECT_EQ(d.setup, c.setup) << c.name;
    EXPECT_EQ(d.byte0Bit7, c.bit7) << c.name;
    EXPECT_EQ(d.linkPairingActive, c.pairing) << c.name;
    EXPECT_EQ(d.isTilted, 1) << c.name;
    EXPECT_EQ(d.deviceFirmwareVersion, 0x15) << c.name;
    EXPECT_EQ(d.radioFirmwareVersion, 0x11) << c.name;
    EXPECT_EQ(d.byte3High, 0x0A) << c.name;
    EXPECT_EQ(d.byte3Low, 0x05) << c.name;
    EXPECT_EQ(d.groupId, 0x1234) << c.name;
    EXPECT_EQ(Bytes(d.bytes4to9, d.bytes4to9 + 6), (Bytes{4, 5, 6, 7, 8, 9})) << c.name;
  }
  const uint8_t adv[12] = {};
  BelvantorApiAdvertisement d;
  // Eleven bytes are one short of a full advertisement and are refused.
  EXPECT_EQ(libBelvantorApi_advertisementDecode(adv, 11, &d), -1);
}

}  // namespace
