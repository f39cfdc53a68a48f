#pragma once
// Requests to the link dongle and its replies.
//
// Requests (SLIP payload before framing; "packet" is a device packet):
//
//   11 00            radio pairing status        11 08 MAC         attach to a radio bundle
//   11 01 / 11 02    radio update start / finish 11 09 n m n*MAC   create a radio bundle
//   11 03 piece      radio firmware piece        11 0A L packet    radio route (L = packet length)
//   11 04            reset the radio chip        11 0C             drop the radio connection
//   11 05 / 11 06    radio scan start / stop     12 packet         RJ45 route
//   11 07            radio scan results          14                reset the radio module
//   15 t             CAN auto pairing            16                CAN pairing status
//   17               CAN scan results            18 packet         CAN route
//   19               detect probe                1A c              select the route
//   1B packet        CAN route, broadcast        1C                firmware versions
//   7F               radio chip programming mode
//
// Replies (decoded frame, sum removed): byte 0 the source (0 dongle, 1 radio
// module, 2 CAN bus, 3 RJ45), byte 1 the reply type, fields from byte 2:
//
//   01 00 state b3 error                     radio pairing status
//   01 01 n  n * (type rssi mac[6] adv[12])  radio scan results
//   00 00 state error                        CAN pairing status
//   00 02 n  n * (type major minor)          CAN scan results
//   00 03 mainHigh mainLow radioHigh radioLow firmware versions
//   00 00                                    acknowledgement of a dongle request
//   01 00                                    acknowledgement of a radio request
//   00 01                                    acknowledgement of the CAN auto pairing
//
// Device replies come back wrapped by the route they travel (t the device's
// reply type, n the answering CAN node):
//
//   01 02 t ...        radio   (2 route bytes before t)
//   02 n 1F 41 t ...   CAN bus (4 route bytes)
//   03 t ...           RJ45    (1 route byte)
//
// Builders write a whole SLIP frame into a buffer of proto::kSlipFrameMax
// bytes, store its length and return 0; a request that cannot be built
// returns -1 with length 0. Parsers read only the bytes they are given:
// too short a reply returns -1 and leaves the record untouched; counts are
// clamped to the entries that arrived and to the record's capacity.

#include <cstdint>
#include <string>

#include "protocol/device_model.hpp"
#include "protocol/packet.hpp"
#include "protocol/slip.hpp"

enum BelvantorApiCorvanComChannel : int32_t {
  BelvantorApiCorvanComChannel_none = 0,
  BelvantorApiCorvanComChannel_rj45 = 1,
  BelvantorApiCorvanComChannel_canbus = 2,
  BelvantorApiCorvanComChannel_radio = 3,
};

// Reply sources (byte 0 of a dongle frame).
enum BelvantorApiPacketSource : int32_t {
  BelvantorApiPacketSource_corvan = 0,
  BelvantorApiPacketSource_radio = 1,
  BelvantorApiPacketSource_canbus = 2,
  BelvantorApiPacketSource_rj45 = 3,
};

// Reply types of the dongle's own frames (byte 1, source 0).
enum BelvantorApiCorvanPacketType : int32_t {
  BelvantorApiCorvanPacketType_status = 0,  // acknowledgement or CAN pairing status
  BelvantorApiCorvanPacketType_canbusAutoPair = 1,
  BelvantorApiCorvanPacketType_canbusScanResults = 2,
  BelvantorApiCorvanPacketType_versions = 3,
  BelvantorApiCorvanPacketType_last = BelvantorApiCorvanPacketType_versions,
};

// Reply types of the radio module's frames (byte 1, source 1).
enum BelvantorApiRadioPacketType : int32_t {
  BelvantorApiRadioPacketType_status = 0,  // acknowledgement or radio pairing status
  BelvantorApiRadioPacketType_scanResults = 1,
  BelvantorApiRadioPacketType_deviceData = 2,
};

// Route bytes before a device reply's type byte, per source; on the CAN bus
// the byte at kCanbusDestinationAt names the receiver, kCanbusToCorvan the
// dongle.
inline constexpr int32_t kRadioRouteBytes = 2;
inline constexpr int32_t kCanbusRouteBytes = 4;
inline constexpr int32_t kRj45RouteBytes = 1;
inline constexpr int32_t kCanbusDestinationAt = 2;
inline constexpr uint8_t kCanbusToCorvan = 0x1F;

enum BelvantorRadioPairState : int32_t {
  BelvantorRadioPairState_idle = 0,
  BelvantorRadioPairState_connecting = 1,
  BelvantorRadioPairState_connectionOk = 2,
  BelvantorRadioPairState_problem = 3,
};

enum BelvantorRadioPairError : int32_t {
  BelvantorRadioPairError_none = 0,
  BelvantorRadioPairError_wifiChannelMismatch = 1,
  BelvantorRadioPairError_impossibleScenario = 2,
  BelvantorRadioPairError_radioFirmwareUpdateRequired = 3,
  BelvantorRadioPairError_deviceFirmwareUpdateRequired = 4,
  BelvantorRadioPairError_unknown = 5,
  BelvantorRadioPairError_deviceSearchProblem = 6,
  BelvantorRadioPairError_alreadyGroupMember = 7,
  BelvantorRadioPairError_connectionProblem = 8,
};

enum BelvantorCanbusPairState : int32_t {
  BelvantorCanbusPairState_idle = 0,
  BelvantorCanbusPairState_pingReceived = 1,
  BelvantorCanbusPairState_connecting = 2,
  BelvantorCanbusPairState_connectionOk = 3,
};

enum BelvantorCanbusPairError : int32_t {
  BelvantorCanbusPairError_none = 0,
  BelvantorCanbusPairError_impossibleScenario = 1,
  BelvantorCanbusPairError_deviceFirmwareUpdateRequired = 2,
  BelvantorCanbusPairError_unknown = 3,
  BelvantorCanbusPairError_cantAppendDevice = 4,
};

inline constexpr int32_t kRadioScanCapacity = 32;
inline constexpr int32_t kRadioScanAnnotations = 17;
inline constexpr int32_t kRadioScanEntrySize = 20;
inline constexpr int32_t kCanbusScanCapacity = 17;
inline constexpr int32_t kCanbusScanEntrySize = 3;
inline constexpr int32_t kAdvertisementSize = 12;
inline constexpr int32_t kMacSize = 6;
// Most addresses one radio pairing request carries.
inline constexpr int32_t kPairDevicesMax = 32;

struct LibBelvantorRadioStatus {
  BelvantorRadioPairState wirelessPairState = BelvantorRadioPairState_idle;  // frame[2]
  BelvantorRadioPairError lastPairError = BelvantorRadioPairError_none;      // frame[4]
  uint32_t replyByte3 = 0;                                                   // frame[3]
};

struct LibBelvantorCorvanStatus {
  BelvantorCanbusPairState canbusPairState = BelvantorCanbusPairState_idle;  // frame[2]
  BelvantorCanbusPairError lastPairError = BelvantorCanbusPairError_none;    // frame[3]
};

struct BelvantorApiVersions {
  uint8_t mainVersionHigh = 0;   // frame[2]
  uint8_t mainVersionLow = 0;    // frame[3]
  uint8_t radioVersionHigh = 0;  // frame[4]
  uint8_t radioVersionLow = 0;   // frame[5]
};

// Twelve advertisement bytes a[0..11] of a scanned radio device, decoded.
struct BelvantorApiAdvertisement {
  uint8_t bytes4to9[6] = {};          // a[4..9]
  uint16_t groupId = 0;               // a[10] * 256 + a[11]
  BvtSetup_Api setup = BvtSetup_Api_none;  // a[0] & 0x7F for 96/112/127, else a[0] & 0x1F
  uint8_t byte3High = 0;              // a[3] >> 4
  int32_t byte3Low = 0;               // a[3] & 0x0F
  uint8_t isTilted = 0;               // a[1] & 1
  uint8_t byte0Bit7 = 0;              // a[0] >> 7
  uint8_t radioFirmwareVersion = 0;   // a[2]
  uint8_t deviceFirmwareVersion = 0;  // a[1] >> 1
  uint8_t linkPairingActive = 0;      // bit 5 of a[0]; 0 for setups 96, 112, 127
};

struct LibBelvantorCanbusScanResult {
  int32_t count = 0;
  BvtDevice_Api type[kCanbusScanCapacity] = {};
  uint8_t firmwareMinor[kCanbusScanCapacity] = {};
  uint8_t firmwareMajor[kCanbusScanCapacity] = {};
  bool isDeviceFirmwareUpdateAvailable[kCanbusScanCapacity] = {};  // set by the link handler
  std::string changelog[kCanbusScanCapacity];                      // set by the link handler
};

struct LibBelvantorRadioBleScanResult {
  int32_t count = 0;
  float rssi[kRadioScanCapacity] = {};
  uint8_t mac[kRadioScanCapacity][kMacSize] = {};
  uint8_t advertisement[kRadioScanCapacity][kAdvertisementSize] = {};
  BvtDevice_Api type[kRadioScanCapacity] = {};
  BelvantorApiAdvertisement decoded[kRadioScanCapacity] = {};
  // Set by the link handler for the first kRadioScanAnnotations entries.
  bool isRadioFirmwareUpdateAvailable[kRadioScanAnnotations] = {};
  bool isDeviceFirmwareUpdateAvailable[kRadioScanAnnotations] = {};
  std::string radioChangelog[kRadioScanAnnotations];
  std::string deviceChangelog[kRadioScanAnnotations];
};

// What a dongle reply starts with and how long it is at least; a shorter
// message of the same prefix is something else (an acknowledgement is two
// bytes, a pairing status four or five).
struct BelvantorApiReplyShape {
  uint8_t source;
  uint8_t type;
  int32_t minLength;
};
inline constexpr BelvantorApiReplyShape kReplyDongleAck = {BelvantorApiPacketSource_corvan,
                                                          BelvantorApiCorvanPacketType_status, 2};
inline constexpr BelvantorApiReplyShape kReplyRadioAck = {BelvantorApiPacketSource_radio,
                                                         BelvantorApiRadioPacketType_status, 2};
inline constexpr BelvantorApiReplyShape kReplyCanbusAutoPair = {BelvantorApiPacketSource_corvan,
                                                               BelvantorApiCorvanPacketType_canbusAutoPair, 2};
inline constexpr BelvantorApiReplyShape kReplyCorvanStatus = {BelvantorApiPacketSource_corvan,
                                                             BelvantorApiCorvanPacketType_status, 4};
inline constexpr BelvantorApiReplyShape kReplyRadioStatus = {BelvantorApiPacketSource_radio,
                                                            BelvantorApiRadioPacketType_status, 5};
inline constexpr BelvantorApiReplyShape kReplyVersions = {BelvantorApiPacketSource_corvan,
                                                         BelvantorApiCorvanPacketType_versions, 6};
inline constexpr BelvantorApiReplyShape kReplyCanbusScan = {BelvantorApiPacketSource_corvan,
                                                           BelvantorApiCorvanPacketType_canbusScanResults, 3};
inline constexpr BelvantorApiReplyShape kReplyRadioScan = {BelvantorApiPacketSource_radio,
                                                          BelvantorApiRadioPacketType_scanResults, 3};

// Longest route prefix of a device reply, its type byte included.
inline constexpr int32_t kDeviceReplyPrefixMax = 5;

// Argument of the radio pairing request. deviceCount above kPairDevicesMax
// is refused by the builder.
struct LibBelvantorPairDevicesArg {
  uint8_t deviceCount = 0;
  BvtDevice_Api forcedMasterDevice = BvtDevice_Api_none;
  uint8_t macList[kPairDevicesMax][kMacSize] = {};
};

void libBelvantorApi_init();

// Requests without arguments.
int32_t libBelvantorApi_radioStatusGet(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_corvanStatusGet(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_radioBleScanResultGet(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_radioBleScanStart(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_radioBleScanStop(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_radioDisconnect(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_radioReset(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_canbusScanResultGet(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_corvan_detect(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_versionGet(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_espProgrammingModeEnter(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_esp32Reset(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_esp32UpdateStart(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_esp32UpdateFinish(uint8_t* buffer, int32_t* len);
int32_t libBelvantorApi_statusGet_rj45(uint8_t* buffer, int32_t* len);

// Requests with arguments.
int32_t libBelvantorApi_radioAttachToKnownPair(uint8_t* buffer, int32_t* len, const uint8_t* mac);
int32_t libBelvantorApi_radioPairDevices(uint8_t* buffer, int32_t* len, const LibBelvantorPairDevicesArg* arg);
int32_t libBelvantorApi_canbusAutoPair(uint8_t* buffer, int32_t* len, BvtDevice_Api forcedMaster);
int32_t libBelvantorApi_corvan_comChannelSet(uint8_t* buffer, int32_t* len, BelvantorApiCorvanComChannel channel);
// One piece of the radio firmware image; the piece length is not sent.
int32_t libBelvantorApi_esp32FwSend(uint8_t* buffer, int32_t* len, const uint8_t* piece, uint16_t pieceLen);

// Typed forms of every request: the frame lands in a SlipFrame.
int32_t libBelvantorApi_radioStatusGet(proto::SlipFrame* out);
int32_t libBelvantorApi_corvanStatusGet(proto::SlipFrame* out);
int32_t libBelvantorApi_radioBleScanResultGet(proto::SlipFrame* out);
int32_t libBelvantorApi_radioBleScanStart(proto::SlipFrame* out);
int32_t libBelvantorApi_radioBleScanStop(proto::SlipFrame* out);
int32_t libBelvantorApi_radioDisconnect(proto::SlipFrame* out);
int32_t libBelvantorApi_radioReset(proto::SlipFrame* out);
int32_t libBelvantorApi_canbusScanResultGet(proto::SlipFrame* out);
int32_t libBelvantorApi_corvan_detect(proto::SlipFrame* out);
int32_t libBelvantorApi_versionGet(proto::SlipFrame* out);
int32_t libBelvantorApi_espProgrammingModeEnter(proto::SlipFrame* out);
int32_t libBelvantorApi_esp32Reset(proto::SlipFrame* out);
int32_t libBelvantorApi_esp32UpdateStart(proto::SlipFrame* out);
int32_t libBelvantorApi_esp32UpdateFinish(proto::SlipFrame* out);
int32_t libBelvantorApi_statusGet_rj45(proto::SlipFrame* out);
int32_t libBelvantorApi_radioAttachToKnownPair(proto::SlipFrame* out, const uint8_t* mac);
int32_t libBelvantorApi_radioPairDevices(proto::SlipFrame* out, const LibBelvantorPairDevicesArg* arg);
int32_t libBelvantorApi_canbusAutoPair(proto::SlipFrame* out, BvtDevice_Api forcedMaster);
int32_t libBelvantorApi_corvan_comChannelSet(proto::SlipFrame* out, BelvantorApiCorvanComChannel channel);
int32_t libBelvantorApi_esp32FwSend(proto::SlipFrame* out, const uint8_t* piece, uint16_t pieceLen);

// Route wrappers: a device packet in, a SLIP frame out. A packet whose
// length is 0 or above 257 is refused; the radio route carries its length
// in one byte and refuses packets above 255 bytes.
int32_t libBelvantorApi_radioTransferData(proto::SlipFrame* out, const proto::DevicePacket& packet);
int32_t libBelvantorApi_rj45TransferData(proto::SlipFrame* out, const proto::DevicePacket& packet);
int32_t libBelvantorApi_canbusTransferData_easy(proto::SlipFrame* out, const proto::DevicePacket& packet);
int32_t libBelvantorApi_canbusTransferData_broadcast(proto::SlipFrame* out, const proto::DevicePacket& packet);

// Reply decisions; -1 when the frame is too short to hold the byte.
int32_t libBelvantorApi_packetSourceDecide(const uint8_t* frame, int32_t len);
int32_t libBelvantorApi_radioPacketTypeDecide(const uint8_t* frame, int32_t len);
int32_t libBelvantorApi_corvanPacketTypeDecide(const uint8_t* frame, int32_t len);

// The prefix of a device's reply of type `responseType` that comes back over
// `route` (the reply's source: radio, CAN bus or RJ45; over CAN from node
// `canNode`), written into `prefix` (kDeviceReplyPrefixMax bytes), with its
// length and the count of route bytes before the type byte. Returns 0, or -1
// with both counts 0 for a source that carries no device replies.
int32_t libBelvantorApi_deviceReplyPrefix(BelvantorApiPacketSource route, uint8_t responseType, uint8_t canNode,
                                          uint8_t* prefix, int32_t* len, int32_t* routeBytes);

// Reply parsers: frame is the decoded frame from its source byte on.
int32_t libBelvantorApi_radioStatusParse(const uint8_t* frame, int32_t len, LibBelvantorRadioStatus* out);
int32_t libBelvantorApi_corvanStatusParse(const uint8_t* frame, int32_t len, LibBelvantorCorvanStatus* out);
int32_t libBelvantorApi_versionParse(const uint8_t* frame, int32_t len, BelvantorApiVersions* out);
int32_t libBelvantorApi_canbusScanResultParse(const uint8_t* frame, int32_t len, LibBelvantorCanbusScanResult* out);
int32_t libBelvantorApi_radioBleScanResultParse(const uint8_t* frame, int32_t len,
                                                LibBelvantorRadioBleScanResult* out);

// Decodes the twelve advertisement bytes of a scanned device (also used for
// the radio module's own advertisements). -1 when fewer than 12 bytes.
int32_t libBelvantorApi_advertisementDecode(const uint8_t* adv, int32_t len, BelvantorApiAdvertisement* out);
