#include "link/radio_firmware_image.hpp"

// Defined in the generated source (with or without an image).
const uint8_t* belvantorRadioImageData();
size_t belvantorRadioImageSize();

namespace radio_image {

const uint8_t* data() { return belvantorRadioImageData(); }
size_t size() { return belvantorRadioImageSize(); }

bool looksValid(const uint8_t* bytes, size_t count) {
  return bytes != nullptr && count == kSize && bytes[0] == kFirstByte;
}

}  // namespace radio_image
