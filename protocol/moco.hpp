#pragma once
// Radio-module command set (libBelvantorMoco_): the devices' radio and bus
// module (peers, input/output status, Wi-Fi channel and credentials,
// automatic connection, group id, CAN pairing and information). The numeric
// limit request and its parser live with the device status; the sum checker
// with the framing.
//
// Request packet (device packet frame):
//
//   offset   size  meaning
//   0        1     len: bytes before the sum (2 for a packet without payload)
//   1        1     command byte (0x01 .. 0x09, 0xC4, 0xC5)
//   2        n     payload, multi-byte fields big-endian
//   len      2     sum of bytes 0 .. len-1 modulo 65536, high byte first
//
// Wi-Fi credentials packet (always 69 bytes):
//
//   offset   size  meaning
//   0        1     0x43
//   1        1     0x03
//   2        1     channel
//   3        1     name length n (at most 32)
//   4        1     pass-phrase length p (at most 32, n + p at most 62)
//   5        n     name
//   5+n      p     pass phrase
//   5+n+p    ..    zeros up to offset 66
//   67       2     sum of bytes 0 .. 66
//
// Builders store the whole length in an int32 and return 0 (-1 with length
// 0 when nothing is built). Parsers read nothing beyond the given length and
// return -1, record untouched, for a reply too short. The set keeps no state.

#include <cstddef>
#include <cstdint>

#include "protocol/corvan_api.hpp"

inline constexpr size_t kMocoWifiFieldSize = 32;
inline constexpr size_t kMocoWifiBodySize = 62;

struct BelvantorMocoWifiInfo {
  uint8_t ssid[kMocoWifiFieldSize] = {};      // not terminated
  uint8_t password[kMocoWifiFieldSize] = {};  // not terminated
  uint8_t ssidLength = 0;
  uint8_t passwordLength = 0;
  uint8_t channel = 0;
};

// Radio input/output status, in reply order of declaration.
struct BelvantorMocoIoctlStatus {
  uint16_t bytes1to2 = 0;
  int32_t byte3 = 0;
  int32_t byte4 = 0;
  int32_t byte5 = 0;
  int32_t byte6 = 0;
  uint8_t byte9 = 0;
  int32_t byte7 = 0;
  uint8_t byte8 = 0;
  uint8_t byte11 = 0;
  uint8_t byte10 = 0;
};

// Builders.
int32_t libBelvantorMoco_addPeer(uint8_t* buf, int32_t* len, const uint8_t address[6], uint8_t a, uint8_t b,
                                 uint16_t c);
int32_t libBelvantorMoco_ioctlStatusGet(uint8_t* buf, int32_t* len);
// Name over 32 bytes, pass phrase over 32, or both over 62: length 0, -1.
int32_t libBelvantorMoco_wifiInfoSet(uint8_t* buf, int32_t* len, const BelvantorMocoWifiInfo& info);
int32_t libBelvantorMoco_wifiInfoGet(uint8_t* buf, int32_t* len);
int32_t libBelvantorMoco_wifiAutoConnectSet(uint8_t* buf, int32_t* len, int32_t x);
int32_t libBelvantorMoco_wifiChannelSet(uint8_t* buf, int32_t* len, uint8_t channel);
int32_t libBelvantorMoco_groupIdSelfSet(uint8_t* buf, int32_t* len, uint16_t id);
int32_t libBelvantorMoco_canbusInfoGet(uint8_t* buf, int32_t* len);
int32_t libBelvantorMoco_canbusAutoPair(uint8_t* buf, int32_t* len);

// Parsers.
int32_t libBelvantorMoco_responseTypeGet(const uint8_t* reply, size_t len);  // byte 0, or -1
int32_t libBelvantorMoco_ioctlStatusParse(const uint8_t* reply, size_t len, BelvantorMocoIoctlStatus* out);
// channel = byte 1; the name from byte 3, at most 32 bytes and at most what
// the reply holds; ssidLength is set to the bytes copied. The pass phrase is
// left untouched.
int32_t libBelvantorMoco_wifiInfoParse(const uint8_t* reply, size_t len, BelvantorMocoWifiInfo* out);
int32_t libBelvantorMoco_canbusInfoParse(const uint8_t* reply, size_t len, int32_t* first, int32_t* second);
// Twelve advertisement bytes.
int32_t libBelvantorMoco_advParse(const uint8_t* adv, size_t len, BelvantorApiAdvertisement* out);
