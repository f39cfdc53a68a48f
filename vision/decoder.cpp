/*
 * Turns a frame message into a JPEG in three stages: splitFrameMessage finds the two
 * length-prefixed blobs, the OpenH264 decoder turns the Annex B stream into I420 planes, and
 * TurboJPEG compresses those planes along the path chosen at construction. The decoder, the
 * compressor and the output buffer are made once and reused; m_joined, m_planeBuffer,
 * m_pixelBuffer and the JPEG buffer keep their capacity, so a steady stream of same-sized frames
 * does not reallocate them. Outcomes are recorded in m_status, m_malformed and
 * m_failedCompressions, never thrown.
 */
#include "vision/decoder.hpp"

#include <libyuv.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int jpegQuality = 65;

// Reads four bytes most significant first: the bytes 00 00 01 02 give 258.
uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Stretches limited-range video samples to the full range: luma 16..235 and
// chroma 16..240 (centred on 128) onto 0..255, clamped.
struct RangeTables {
  std::array<uint8_t, 256> luma;
  std::array<uint8_t, 256> chroma;
  // Each value is scaled and rounded to nearest by adding half the divisor before the integer
  // division: luma 16 gives 0 and 235 gives (219 * 510 + 219) / 438 = 255; chroma 16 gives 128 -
  // 128 = 0 and 240 gives 128 + 128 = 256, clamped to 255. Values outside the nominal range clamp
  // to 0 or 255.
  RangeTables() {
    for (int v = 0; v < 256; ++v) {
      const int y = ((v - 16) * 255 * 2 + 219) / (219 * 2);
      const int c = 128 + ((v - 128) * 255 * 2 + (v >= 128 ? 224 : -224)) / (224 * 2);
      luma[v] = static_cast<uint8_t>(std::clamp(y, 0, 255));
      chroma[v] = static_cast<uint8_t>(std::clamp(c, 0, 255));
    }
  }
};

// Built on first use; a function-local static is initialised once even when several threads reach
// it together.
const RangeTables& rangeTables() {
  static const RangeTables tables;
  return tables;
}

}  // namespace

std::optional<FrameBlobs> splitFrameMessage(const uint8_t* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  const uint64_t total = size;
  if (total < 20) return std::nullopt;
  const uint64_t l1 = readBigEndian32(data + 16);
  // The 20 bytes checked above are the header and L1's field. Sums in 64 bits cannot wrap even for
  // L1 near 2^32. Example: for size 30 and L1 = 2, L2 is read at offset 22 and may be at most 4.
  if (total < 24 + l1) return std::nullopt;
  const uint64_t l2 = readBigEndian32(data + 20 + l1);
  if (total < 24 + l1 + l2) return std::nullopt;
  FrameBlobs blobs;
  blobs.first = data + 20;
  blobs.firstSize = static_cast<std::size_t>(l1);
  blobs.second = data + 24 + l1;
  blobs.secondSize = static_cast<std::size_t>(l2);
  return blobs;
}

bool startsWithKeyFrame(const FrameBlobs& blobs) {
  return blobs.secondSize >= 5 && (blobs.second[4] & 0x1f) == 5;
}

void Decoder::DecoderDeleter::operator()(ISVCDecoder* d) const {
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

void Decoder::CompressorDeleter::operator()(void* handle) const { tjDestroy(handle); }

void Decoder::JpegBufferDeleter::operator()(unsigned char* p) const { tjFree(p); }

// Returns a buffer big enough for TurboJPEG's worst case at this size, reusing the current one
// when it suffices. The old buffer is freed and the capacity zeroed before allocating, so a failed
// allocation leaves nothing stale and the next call tries again; a size tjBufSize rejects, or one
// above INT32_MAX (tjAlloc takes an int), gives nothing.
unsigned char* Decoder::jpegBuffer(int width, int height) {
  const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return nullptr;
  if (needed > m_jpegCapacity) {
    m_jpegBuffer.reset();
    m_jpegCapacity = 0;
    if (needed > static_cast<unsigned long>(INT32_MAX)) return nullptr;
    m_jpegBuffer.reset(tjAlloc(static_cast<int>(needed)));
    if (!m_jpegBuffer) return nullptr;
    m_jpegCapacity = needed;
  }
  return m_jpegBuffer.get();
}

Decoder::Decoder(Path path) : m_path(path) {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) throw std::runtime_error("H.264 decoder could not be created");
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.eEcActiveIdc = ERROR_CON_SLICE_MV_COPY_CROSS_IDR;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // On a failed Initialize the raw decoder is not yet owned by m_h264Decoder, so it is destroyed
  // here, without Uninitialize.
  if (raw->Initialize(&param) != 0) {
    WelsDestroyDecoder(raw);
    throw std::runtime_error("H.264 decoder could not be initialised");
  }
  m_h264Decoder.reset(raw);
  m_jpegCompressor.reset(tjInitCompress());
  // Throwing here still releases the H.264 decoder: members already built are destroyed when a
  // constructor throws.
  if (!m_jpegCompressor) throw std::runtime_error("JPEG compressor could not be created");
}

Decoder::~Decoder() = default;

// Copies both blobs into a fresh vector; unlike decode it counts nothing and changes no state.
std::optional<std::vector<uint8_t>> Decoder::parse(const uint8_t* data, std::size_t size) {
  const auto blobs = splitFrameMessage(data, size);
  if (!blobs) return std::nullopt;
  std::vector<uint8_t> joined(blobs->first, blobs->first + blobs->firstSize);
  joined.insert(joined.end(), blobs->second, blobs->second + blobs->secondSize);
  return joined;
}

std::optional<std::string> Decoder::decode(const uint8_t* data, std::size_t size, bool waitKeyFrame) {
  const auto blobs = splitFrameMessage(data, size);
  if (!blobs) {
    ++m_malformed;
    return std::nullopt;
  }
  if (waitKeyFrame && !startsWithKeyFrame(*blobs)) {
    m_status = Status::waitingForKeyFrame;
    return std::nullopt;
  }
  // The blobs are joined only when the first holds something (parameter
  // sets, once per key frame); otherwise the second is decoded in place.
  const uint8_t* stream = blobs->second;
  std::size_t streamSize = blobs->secondSize;
  if (blobs->firstSize > 0) {
    m_joined.assign(blobs->first, blobs->first + blobs->firstSize);
    m_joined.insert(m_joined.end(), blobs->second, blobs->second + blobs->secondSize);
    stream = m_joined.data();
    streamSize = m_joined.size();
  }
  // OpenH264 takes the length as an int; a message that large is no frame.
  if (streamSize == 0 || streamSize > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  // OpenH264 sets iBufferStatus to 1 only when a picture is ready; a message that completes no
  // picture gives nothing here and leaves the status as it was.
  m_h264Decoder->DecodeFrameNoDelay(stream, static_cast<int>(streamSize), planes, &info);
  if (info.iBufferStatus != 1) return std::nullopt;

  Picture picture;
  picture.width = info.UsrData.sSystemBuffer.iWidth;
  picture.height = info.UsrData.sSystemBuffer.iHeight;
  picture.strides[0] = info.UsrData.sSystemBuffer.iStride[0];
  // The decoder reports one stride for both chroma planes.
  picture.strides[1] = picture.strides[2] = info.UsrData.sSystemBuffer.iStride[1];
  for (int i = 0; i < 3; ++i) picture.planes[i] = info.pDst[i];
  if (picture.width <= 0 || picture.height <= 0 || !picture.planes[0] || !picture.planes[1] || !picture.planes[2])
    return std::nullopt;

  auto jpeg = compress(picture);
  if (!jpeg) return std::nullopt;
  m_status = Status::picture;
  return jpeg;
}

std::optional<std::string> Decoder::compress(const Picture& picture) {
  auto jpeg = m_path == Path::argb ? compressArgb(picture) : compressYuv(picture);
  if (!jpeg) ++m_failedCompressions;
  return jpeg;
}

namespace {

// The compressor's output as a JPEG file, or nothing when it failed.
std::optional<std::string> takeJpeg(int rc, const unsigned char* out, unsigned long outSize) {
  if (rc != 0 || out == nullptr || outSize == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), outSize);
}

}  // namespace

std::optional<std::string> Decoder::compressArgb(const Picture& p) {
  // The conversion reads the decoder's planes where they are, ceil(w / 2) x
  // ceil(h / 2) chroma samples for odd sizes, through their strides.
  const std::size_t w = static_cast<std::size_t>(p.width), h = static_cast<std::size_t>(p.height);
  // BGRX is four packed bytes a pixel: 640 x 480 needs 1,228,800 bytes. libyuv's ARGB stores each
  // pixel as the bytes B, G, R, A, which is the order TJPF_BGRX reads; the pitch 0 given to
  // tjCompress2 means width times 4.
  m_pixelBuffer.resize(w * h * 4);
  libyuv::I420ToARGB(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2], p.strides[2],
                     m_pixelBuffer.data(), static_cast<int>(4 * w), p.width, p.height);

  unsigned char* out = jpegBuffer(p.width, p.height);
  // outSize starts as the buffer's capacity and comes back as the JPEG's length; with
  // TJFLAG_NOREALLOC the compressor writes into this buffer instead of allocating one.
  unsigned long outSize = m_jpegCapacity;
  if (!out) return std::nullopt;
  const int rc = tjCompress2(m_jpegCompressor.get(), m_pixelBuffer.data(), p.width, 0, p.height, TJPF_BGRX, &out,
                             &outSize, TJSAMP_420, jpegQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  return takeJpeg(rc, out, outSize);
}

std::optional<std::string> Decoder::compressYuv(const Picture& p) {
  // Odd sizes: chroma planes hold the rounded-up half.
  const std::size_t w = static_cast<std::size_t>(p.width), h = static_cast<std::size_t>(p.height);
  // Example 5 x 3: chroma is 3 x 2, the buffer holds 15 + 2 * 6 = 27 bytes, and the planes start
  // at 0, 15 and 21.
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  m_planeBuffer.resize(w * h + 2 * cw * ch);
  uint8_t* planes[3] = {m_planeBuffer.data(), m_planeBuffer.data() + w * h, m_planeBuffer.data() + w * h + cw * ch};
  const std::size_t widths[3] = {w, cw, cw};
  const std::size_t heights[3] = {h, ch, ch};
  const auto& tables = rangeTables();
  // Each row is mapped through its range table and copied without the decoder's row padding, so
  // the output planes are packed and their strides equal their widths.
  for (int i = 0; i < 3; ++i) {
    const auto& table = i == 0 ? tables.luma : tables.chroma;
    for (std::size_t row = 0; row < heights[i]; ++row) {
      const uint8_t* src = p.planes[i] + row * static_cast<std::size_t>(p.strides[i]);
      uint8_t* dst = planes[i] + row * widths[i];
      for (std::size_t x = 0; x < widths[i]; ++x) dst[x] = table[src[x]];
    }
  }
  const unsigned char* src[3] = {planes[0], planes[1], planes[2]};
  const int strides[3] = {static_cast<int>(w), static_cast<int>(cw), static_cast<int>(cw)};
  unsigned char* out = jpegBuffer(p.width, p.height);
  unsigned long outSize = m_jpegCapacity;
  if (!out) return std::nullopt;
  const int rc = tjCompressFromYUVPlanes(m_jpegCompressor.get(), src, p.width, strides, p.height, TJSAMP_420, &out,
                                         &outSize, jpegQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  return takeJpeg(rc, out, outSize);
}
