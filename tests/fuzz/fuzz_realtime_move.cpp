// Arbitrary move records (any float bit pattern, NaN and infinities
// included, any value count) into the real-time move builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/corvan_api.hpp"
#include "protocol/device_status.hpp"
#include "protocol/slip.hpp"
#include "tests/fuzz/fuzz_reader.hpp"

using fuzz::Reader;

// Only an enabled axis with more than 3 values must be refused; the count on a disabled axis does
// not matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  BelvantorApiRealTimeMove move;
  move.scale = r.take<float>();
  move.duration = r.take<float>();
  bool tooMany = false;
  for (BelvantorApiRealTimeAxis& axis : move.axes) {
    axis.enabled = (r.take<uint8_t>() & 1) != 0;
    axis.count = r.take<uint8_t>();
    for (float& v : axis.values) v = r.take<float>();
    tooMany = tooMany || (axis.enabled && axis.count > 3);
  }
  proto::DevicePacket packet;
  const int32_t rc = libBelvantorApi_realTimeMotion_move_fixedDuration(&packet, &move);
  if (tooMany) {
    if (rc != -1 || packet.len != 0) std::abort();
    return 0;
  }
  // An accepted packet is 9 to 100 bytes, and its first byte is the length minus 2, for example 7
  // for 9 bytes. It must pass the checksum control, and wrapping it in a broadcast SLIP frame must
  // succeed.
  if (rc != 0 || packet.len < 9 || packet.len > 100 || packet.data[0] + 2 != packet.len) std::abort();
  if (libBelvantorMoco_checksumControl(packet.data, packet.len) != 0) std::abort();
  proto::SlipFrame frame;
  if (libBelvantorApi_canbusTransferData_broadcast(&frame, packet) != 0) std::abort();
  return 0;
}
