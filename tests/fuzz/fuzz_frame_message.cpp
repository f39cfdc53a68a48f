// Fuzzes the camera accessory's frame message through the decoder: the
// framing check, the key-frame gate and the H.264 decoder behind them. The
// first byte chooses whether to wait for a key frame; the rest is the message.

#include <cstddef>
#include <cstdint>

#include "vision/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool waitKeyFrame = data[0] & 1;
  const uint8_t* message = data + 1;
  const size_t length = size - 1;

  const auto blobs = splitFrameMessage(message, length);
  if (blobs) {
    // The blobs lie inside the message, one after the other.
    const uint8_t* end = message + length;
    if (blobs->first != message + 20 || blobs->firstSize > length - 20 ||
        blobs->second < blobs->first + blobs->firstSize || blobs->secondSize > static_cast<size_t>(end - blobs->second))
      __builtin_trap();
  }

  static Decoder decoder;
  const Decoder::Status before = decoder.getStatus();
  const auto jpeg = decoder.decode(message, length, waitKeyFrame);
  if (!blobs && (jpeg || decoder.getStatus() != before)) __builtin_trap();
  if (jpeg && (jpeg->empty() || decoder.getStatus() != Decoder::Status::picture)) __builtin_trap();
  return 0;
}
