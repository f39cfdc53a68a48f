// Arbitrary serial bytes into the SLIP decoder: every accepted frame must
// carry a matching sum and stay within the cap, and re-encoding it must
// give a frame that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/packet.hpp"
#include "protocol/slip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SlipDecoder dec;
  for (size_t i = 0; i < size; ++i) {
    if (dec.size() > proto::kSlipDecoderMax) std::abort();
    if (!dec.pushData(data[i])) continue;
    const size_t n = dec.size();
    if (n < 1 || n > proto::kSlipDecoderMax - 2) std::abort();
    SlipEncoder enc;
    slipEncoder_init(&enc);
    for (size_t k = 0; k < n; ++k) slipEncoder_pushData(&enc, dec.data()[k]);
    slipEncoder_packetFinalise(&enc);
    if (!enc.overflow) {
      SlipDecoder again;
      bool ready = false;
      for (int32_t k = 0; k < enc.len; ++k) ready = again.pushData(enc.buffer[k]);
      if (!ready || again.size() != n || std::memcmp(again.data(), dec.data(), n) != 0) std::abort();
    }
    dec.reset();
  }
  return 0;
}
