// Arbitrary payloads through the request builder with the widest payload
// (a firmware piece): either refused with length 0 or a frame that decodes
// back to the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/corvan_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  proto::SlipFrame frame;
  const int32_t rc = libBelvantorApi_esp32FwSend(&frame, size ? data : nullptr, static_cast<uint16_t>(size));
  if (rc != 0) {
    if (frame.len != 0) std::abort();
    return 0;
  }
  if (frame.len <= 0 || frame.len > static_cast<int32_t>(proto::kSlipFrameMax)) std::abort();
  SlipDecoder dec;
  bool ready = false;
  for (int32_t k = 0; k < frame.len; ++k) ready = dec.pushData(frame.data[k]);
  if (!ready || dec.size() != size + 2 || dec.data()[0] != 0x11 || dec.data()[1] != 0x03) std::abort();
  if (size && std::memcmp(dec.data() + 2, data, size) != 0) std::abort();
  return 0;
}
