/*
 * Produces H.264 test pictures. Each call to next() paints the shifted colour-bar pattern into one
 * reused I420 buffer and may add luma grain. It then hands the buffer to the OpenH264 encoder
 * configured in the constructor and sorts the returned NAL units into parameter sets and slices.
 * The counter m_index drives both the pattern shift and the timestamp, so frames come out in call
 * order from one encoder. frameMessage wraps any two blobs behind a fixed 16-byte header, each
 * blob preceded by its length.
 */
#include "tests/support/h264_test_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

const std::vector<Rgb>& colourBars() {
  static const std::vector<Rgb> bars = {
      {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
  };
  return bars;
}

Rgb patternPixel(int x, int /*y*/, int width, int index, int step) {
  // The double modulo keeps the column in [0, width) even when x - index*step is negative: with
  // width 1280, step 4, index 1 and x 0, -4 % 1280 is -4, and adding 1280 gives 1276.
  const int shifted = ((x - index * step) % width + width) % width;
  // Scales the shifted column to a bar 0..7: 1276 * 8 / 1280 = 7 (black), so the rightmost bar's
  // pixels wrap round to the left edge. A width of 0 would divide by zero.
  return colourBars()[static_cast<std::size_t>(shifted * 8 / width)];
}

namespace {

// BT.601, limited range, as cameras deliver it.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }
// The coefficients sum to 219, so white gives 16 + 219 = 235 and black gives 16. clampByte adds
// 0.5 before truncating, so this rounds to nearest.
uint8_t lumaOf(const Rgb& p) { return clampByte(16 + (65.481 * p.r + 128.553 * p.g + 24.966 * p.b) / 255.0); }
// For any grey the coefficients cancel, so Cb here and Cr below stay at 128.
uint8_t cbOf(const Rgb& p) { return clampByte(128 + (-37.797 * p.r - 74.203 * p.g + 112.0 * p.b) / 255.0); }
uint8_t crOf(const Rgb& p) { return clampByte(128 + (112.0 * p.r - 93.786 * p.g - 18.214 * p.b) / 255.0); }

void appendBigEndian32(Bytes& out, uint32_t v) {
  // Most significant byte first: 0x00000102 is appended as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Offset of the NAL header after the start code at `p`.
std::size_t startCodeLength(const uint8_t* p, std::size_t n) {
  // Gives 4 or 3 for the two start code forms and 0 when neither begins at p. n bounds the reads,
  // so a NAL shorter than a start code is never overrun.
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

}  // namespace

H264TestEncoder::H264TestEncoder(EncoderOptions options) : m_options(options) {
  // Both the status and the pointer are checked. Nothing else is held yet, so throwing here leaks
  // nothing.
  if (WelsCreateSVCEncoder(&m_encoder) != 0 || m_encoder == nullptr)
    throw std::runtime_error("H.264 encoder could not be created");
  int quiet = WELS_LOG_QUIET;
  m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt param;
  m_encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = options.width;
  param.iPicHeight = options.height;
  param.iTargetBitrate = options.bitRate;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = options.frameRate;
  param.iSpatialLayerNum = 1;
  param.iTemporalLayerNum = 1;
  // Counted in frames, so the default 30 makes every 30th picture an IDR.
  param.uiIntraPeriod = static_cast<unsigned int>(options.keyInterval);
  // Keeps the parameter set ids fixed, so each IDR repeats the same SPS and PPS ids.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  // With frame skip off, rate control never drops a picture, so every call to next() yields one
  // encoded frame.
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  // 0 selects CAVLC entropy coding rather than CABAC.
  param.iEntropyCodingModeFlag = 0;
  param.bEnableSceneChangeDetect = false;
  param.bEnableBackgroundDetection = false;
  param.bEnableAdaptiveQuant = false;
  param.bEnableDenoise = false;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = options.width;
  layer.iVideoHeight = options.height;
  layer.fFrameRate = options.frameRate;
  layer.iSpatialBitrate = options.bitRate;
  layer.iMaxSpatialBitrate = options.bitRate * 2;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // A constructor that throws never runs the destructor, so the encoder is destroyed here before
  // throwing.
  if (m_encoder->InitializeExt(&param) != 0) {
    WelsDestroySVCEncoder(m_encoder);
    throw std::runtime_error("H.264 encoder could not be initialised");
  }
  int format = videoFormatI420;
  m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  // w*h luma bytes plus two quarter-size chroma planes: 1280x720 gives 921600 + 2 * 230400 =
  // 1382400 bytes.
  m_yuv.resize(static_cast<std::size_t>(options.width * options.height * 3 / 2));
}

H264TestEncoder::~H264TestEncoder() {
  m_encoder->Uninitialize();
  WelsDestroySVCEncoder(m_encoder);
}

EncodedFrame H264TestEncoder::next() {
  const int w = m_options.width, h = m_options.height;
  // The bars are vertical: build one row of each plane and repeat it.
  uint8_t* y = m_yuv.data();
  // U starts right after the w*h luma bytes, and V after a (w/2)*(h/2) U plane, matching the size
  // allocated in the constructor.
  uint8_t* u = y + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  for (int x = 0; x < w; ++x) y[x] = lumaOf(patternPixel(x, 0, w, m_index, m_options.step));
  for (int x = 0; x < w / 2; ++x) {
    // Chroma of a pixel pair: both pixels lie in one bar except at edges,
    // where the left one is taken.
    const Rgb p = patternPixel(2 * x, 0, w, m_index, m_options.step);
    u[x] = cbOf(p);
    v[x] = crOf(p);
  }
  // Copies row 0 into every later row; the pattern ignores y, so all rows are the same.
  for (int row = 1; row < h; ++row) std::memcpy(y + row * w, y, static_cast<std::size_t>(w));
  for (int row = 1; row < h / 2; ++row) {
    std::memcpy(u + row * (w / 2), u, static_cast<std::size_t>(w / 2));
    std::memcpy(v + row * (w / 2), v, static_cast<std::size_t>(w / 2));
  }

  if (m_options.grain > 0) {
    // Camera-like texture for benchmarks: a fixed-seed generator, so clips
    // are the same from run to run.
    const int span = 2 * m_options.grain + 1;
    for (int i = 0; i < w * h; ++i) {
      // A linear congruential step modulo 2^32, since unsigned overflow wraps. m_seed persists
      // across calls, so each frame gets new grain while a fresh encoder replays the same
      // sequence.
      m_seed = m_seed * 1664525u + 1013904223u;
      // The upper 16 bits are reduced to 0..span-1 and then shifted down by grain: grain 3 gives
      // span 7 and offsets -3..+3.
      const int noisy = y[i] + static_cast<int>((m_seed >> 16) % static_cast<uint32_t>(span)) - m_options.grain;
      // Clamped to 16..235, the same limited luma range the colour conversion produces.
      y[i] = static_cast<uint8_t>(std::clamp(noisy, 16, 235));
    }
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  // Milliseconds derived from the frame index: at 30 fps, frame 45 is stamped 45 * 1000 / 30 =
  // 1500.
  pic.uiTimeStamp = static_cast<long long>(m_index * 1000 / m_options.frameRate);

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (m_encoder->EncodeFrame(&pic, &info) != cmResultSuccess) throw std::runtime_error("H.264 encoding failed");

  EncodedFrame frame;
  // Post-increment: the frame keeps the index it was painted with, and the next call shifts the
  // bars one step further.
  frame.index = m_index++;
  frame.keyFrame = info.eFrameType == videoFrameTypeIDR;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const uint8_t* p = layer.pBsBuf;
    // NAL units lie back to back in pBsBuf, and each length includes its start code, so p advances
    // by the full length.
    for (int n = 0; n < layer.iNalCount; ++n) {
      const auto len = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      const std::size_t sc = startCodeLength(p, len);
      // The NAL type is the low five bits of the header byte. A NAL with no start code, or with
      // nothing after it, gets type 0 and goes with the slices.
      const int type = sc < len ? (p[sc] & 0x1f) : 0;
      // Types 7 and 8 (SPS and PPS) go to parameterSets; every other type goes to slices. Start
      // codes are kept in both.
      Bytes& into = (type == 7 || type == 8) ? frame.parameterSets : frame.slices;
      into.insert(into.end(), p, p + len);
      p += len;
    }
  }
  return frame;
}

Bytes frameMessage(const Bytes& first, const Bytes& second) {
  Bytes m(16, 0);
  // The header is the bytes 0xA0 through 0xAF in order, written over the 16 zeros.
  for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<uint8_t>(0xA0 + i);
  // Each blob follows its 32-bit big-endian size. An empty blob still costs four zero bytes, so
  // the message is always 24 bytes plus both blobs.
  appendBigEndian32(m, static_cast<uint32_t>(first.size()));
  m.insert(m.end(), first.begin(), first.end());
  appendBigEndian32(m, static_cast<uint32_t>(second.size()));
  m.insert(m.end(), second.begin(), second.end());
  return m;
}

}  // namespace testsupport
