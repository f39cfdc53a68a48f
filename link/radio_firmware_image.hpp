#pragma once
// The dongle's radio firmware image, embedded at build time (CMake option
// BELVANTOR_RADIO_FIRMWARE_IMAGE, checked for its size and its first byte).

#include <cstddef>
#include <cstdint>

namespace radio_image {

inline constexpr size_t kSize = 819120;
inline constexpr uint8_t kFirstByte = 0xE9;  // mark of an application image
inline constexpr size_t kPieceSize = 1000;
inline constexpr uint8_t kPadding = 0xFF;

// The embedded image, or nullptr (size 0) in a build without one.
const uint8_t* data();
size_t size();

// True when a buffer has the image's size and first byte.
bool looksValid(const uint8_t* data, size_t size);

}  // namespace radio_image
