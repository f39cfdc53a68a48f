#pragma once
// H.264 test clips for the video path: OpenH264's encoder fed with a moving
// colour-bar pattern, each encoded picture packed as a camera accessory's
// frame message (parameter sets in the first blob, slices in the second).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ISVCEncoder;

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// One pixel of the pattern, 8-bit RGB.
struct Rgb {
  uint8_t r, g, b;
};

// The eight bars, left to right: white, yellow, cyan, green, magenta, red,
// blue, black.
const std::vector<Rgb>& colourBars();

// The pattern at frame `index`: eight vertical bars of equal width, shifted
// right by `step` pixels per frame (wrapping), so every frame differs.
Rgb patternPixel(int x, int y, int width, int index, int step);

struct EncoderOptions {
  int width = 1280;
  int height = 720;
  float frameRate = 30.0F;
  int keyInterval = 30;          // frames from one IDR to the next
  int bitRate = 8'000'000;       // bits per second
  int step = 4;                  // pattern motion, pixels per frame
  int grain = 0;                 // luma grain, +-grain, new every frame (0: clean bars)
};

struct EncodedFrame {
  Bytes parameterSets;  // SPS and PPS NAL units with start codes (IDR frames only)
  Bytes slices;         // the picture's NAL units with start codes
  bool keyFrame = false;
  int index = 0;
};

class H264TestEncoder {
 public:
  explicit H264TestEncoder(EncoderOptions options = {});
  ~H264TestEncoder();
  H264TestEncoder(const H264TestEncoder&) = delete;
  H264TestEncoder& operator=(const H264TestEncoder&) = delete;

  // Encodes the next frame of the pattern. The encoder never skips a frame.
  EncodedFrame next();
  const EncoderOptions& options() const { return m_options; }

 private:
  EncoderOptions m_options;
  ISVCEncoder* m_encoder = nullptr;
  Bytes m_yuv;
  uint32_t m_seed = 1;
  int m_index = 0;
};

// A frame message: a 16-byte header, then each blob behind its big-endian
// 32-bit length.
Bytes frameMessage(const Bytes& first, const Bytes& second);
inline Bytes frameMessage(const EncodedFrame& f) { return frameMessage(f.parameterSets, f.slices); }

}  // namespace testsupport
