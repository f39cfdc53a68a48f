// Arbitrary decoded frames into every dongle reply parser, the decisions
// and the advertisement decoder. The input buffer is exactly the bytes that
// arrived, so any read past them is caught.
#include <cstdint>
#include <cstdlib>

#include "protocol/corvan_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int32_t len = static_cast<int32_t>(size);
  libBelvantorApi_packetSourceDecide(data, len);
  libBelvantorApi_radioPacketTypeDecide(data, len);
  libBelvantorApi_corvanPacketTypeDecide(data, len);

  LibBelvantorRadioStatus radio;
  libBelvantorApi_radioStatusParse(data, len, &radio);
  LibBelvantorCorvanStatus corvan;
  libBelvantorApi_corvanStatusParse(data, len, &corvan);
  BelvantorApiVersions versions;
  libBelvantorApi_versionParse(data, len, &versions);

  static LibBelvantorCanbusScanResult can;
  if (libBelvantorApi_canbusScanResultParse(data, len, &can) == 0) {
    if (can.count < 0 || can.count > kCanbusScanCapacity || 3 + can.count * kCanbusScanEntrySize > len) std::abort();
  }
  static LibBelvantorRadioBleScanResult ble;
  if (libBelvantorApi_radioBleScanResultParse(data, len, &ble) == 0) {
    if (ble.count < 0 || ble.count > kRadioScanCapacity || 3 + ble.count * kRadioScanEntrySize > len) std::abort();
  }
  BelvantorApiAdvertisement adv;
  libBelvantorApi_advertisementDecode(data, len, &adv);
  return 0;
}
