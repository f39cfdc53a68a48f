#include "tests/support/radio_image.hpp"

namespace testsupport {

// Fills kRadioImageSize bytes from a pseudo-random sequence derived from the seed, so the same
// seed always gives the same image.
std::shared_ptr<const std::vector<uint8_t>> generatedRadioImage(uint32_t seed) {
  auto image = std::make_shared<std::vector<uint8_t>>(kRadioImageSize);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < image->size(); ++i) {
    x = x * 1664525u + 1013904223u;
    uint8_t b = static_cast<uint8_t>(x >> 24);
    // Fixed strides guarantee C0 and DB bytes; where both strides hit one index, DB wins.
    if (i % 97 == 3) b = 0xC0;
    if (i % 89 == 5) b = 0xDB;
    (*image)[i] = b;
  }
  (*image)[0] = 0xE9;
  return image;
}

}  // namespace testsupport
