#include "vision/placeholders.hpp"

namespace Vision {

std::string_view placeholderBytes(Placeholder which) {
  using namespace placeholders;
  const auto view = [](const uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
  };
  switch (which) {
    case Placeholder::notConnected:
      return view(notConnected1080pBuff, notConnected1080pBuffSize);
    case Placeholder::resolutionNotSupported:
      return view(resNotSupported1080pBuff, resNotSupported1080pBuffSize);
    case Placeholder::poorNetwork:
      return view(poorNetwork1080pBuff, poorNetwork1080pBuffSize);
    case Placeholder::gettingImage:
      break;
  }
  return view(gettingImage1080pBuff, gettingImage1080pBuffSize);
}

}  // namespace Vision
