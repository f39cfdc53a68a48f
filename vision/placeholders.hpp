#pragma once
// The four placeholder pictures the video path shows when there is no usable
// video. Each is a complete JPEG file (1920 x 1080, progressive, 4:4:4, sRGB
// profile, Adobe marker) compiled into the program from assets/placeholders/,
// where the generator that draws them lives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Vision {

namespace placeholders {
extern const uint8_t notConnected1080pBuff[];
extern const std::size_t notConnected1080pBuffSize;
extern const uint8_t resNotSupported1080pBuff[];
extern const std::size_t resNotSupported1080pBuffSize;
extern const uint8_t poorNetwork1080pBuff[];
extern const std::size_t poorNetwork1080pBuffSize;
extern const uint8_t gettingImage1080pBuff[];
extern const std::size_t gettingImage1080pBuffSize;
}  // namespace placeholders

enum class Placeholder {
  notConnected,           // no HDMI signal
  resolutionNotSupported, // the HDMI signal's resolution is not supported
  poorNetwork,            // frames arrive too slowly
  gettingImage,           // waiting for a key frame
};

// The picture's bytes, valid for the program's lifetime.
std::string_view placeholderBytes(Placeholder which);

// The picture as one whole part of the MJPEG stream (MjpegDispatcher::
// buildPart), built once on first use and shared, never changed, by every
// picture and viewer that shows it. Any thread.
const std::shared_ptr<const std::string>& placeholderPart(Placeholder which);

}  // namespace Vision
