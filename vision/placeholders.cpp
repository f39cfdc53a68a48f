/*
 * Maps each placeholder to its compiled-in picture bytes and wraps each one, a single time, into a
 * shared stream part. placeholderBytes gives a view over the static arrays without copying them.
 * placeholderPart builds all four parts on its first call and afterwards only hands out references
 * to them.
 */
#include "vision/placeholders.hpp"

#include <array>

#include "vision/mjpeg_dispatcher.hpp"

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
      // gettingImage falls through to the return after the switch, as does any value outside the
      // enum.
      break;
  }
  return view(gettingImage1080pBuff, gettingImage1080pBuffSize);
}

const std::shared_ptr<const std::string>& placeholderPart(Placeholder which) {
  // A function-local static is initialized exactly once, even when several threads make the first
  // call together, so the parts are built a single time.
  static const std::array<std::shared_ptr<const std::string>, 4> parts = [] {
    std::array<std::shared_ptr<const std::string>, 4> built;
    for (const Placeholder p : {Placeholder::notConnected, Placeholder::resolutionNotSupported,
                                Placeholder::poorNetwork, Placeholder::gettingImage}) {
      built[static_cast<std::size_t>(p)] =
          std::make_shared<const std::string>(MjpegDispatcher::buildPart(std::string(placeholderBytes(p))));
    }
    return built;
  }();
  // The array is indexed by the enum's underlying value, so the enumerators must stay 0 to 3 in
  // declaration order.
  return parts[static_cast<std::size_t>(which)];
}

}  // namespace Vision
