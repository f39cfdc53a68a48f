#pragma once
// Decoder: turns one frame message of a camera tracking accessory into one
// JPEG picture (H.264 -> I420 -> JPEG, 4:2:0, quality 65, fast DCT).
//
// In: one frame message as received. Out: a JPEG file, or nothing (a
// malformed message, a frame skipped while waiting for a key frame, no
// picture from the H.264 decoder yet, a failed compression). Malformed
// messages are counted, never thrown.
//
// Thread: one Decoder belongs to one thread (its handler's frame loop); it
// holds no lock. The H.264 decoder and the JPEG compressor live as long as
// the Decoder; the constructor throws std::runtime_error when either cannot
// be created.
//
// Frame message (lengths big-endian):
//
//   offset   size  field
//   0        16    header; not read
//   16       4     L1, length of the first blob
//   20       L1    first blob: H.264 Annex B byte stream (parameter sets)
//   20+L1    4     L2, length of the second blob
//   24+L1    L2    second blob: H.264 Annex B byte stream (the picture)
//
// The key-frame test reads the fifth byte of the second blob, the NAL unit
// header after a four-byte start code: nal_unit_type 5 is an IDR slice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ISVCDecoder;

// The two blobs of a frame message, pointing into the message.
struct FrameBlobs {
  const uint8_t* first = nullptr;
  std::size_t firstSize = 0;
  const uint8_t* second = nullptr;
  std::size_t secondSize = 0;
};

// Splits a frame message. Nothing when the message does not hold the two
// blobs its lengths announce (the sum is taken in 64 bits).
std::optional<FrameBlobs> splitFrameMessage(const uint8_t* data, std::size_t size);

// True when the second blob starts, after a four-byte start code, with an
// IDR slice. A blob shorter than five bytes is not a key frame.
bool startsWithKeyFrame(const FrameBlobs& blobs);

class Decoder {
 public:
  // How a decoded picture reaches the compressor: through 32-bit pixels
  // (I420 -> BGRX -> JPEG) or straight from the YUV planes, their limited
  // video range stretched to the full range JPEG uses. The YUV path is the
  // default: it is faster and gives the same picture (bench/vision).
  enum class Path { argb, yuv };

  // What the last decode left: a picture made a JPEG, or the decoder waits
  // for a key frame (also before the first call).
  enum class Status { picture = 0, waitingForKeyFrame = 1 };

  explicit Decoder(Path path = Path::yuv);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one frame message. With waitKeyFrame, a message whose second
  // blob does not start with an IDR slice is skipped and the status becomes
  // waitingForKeyFrame. A JPEG sets it to picture; every other outcome leaves
  // it as it was.
  std::optional<std::string> decode(const uint8_t* data, std::size_t size, bool waitKeyFrame);

  Status getStatus() const { return m_status; }

  // The two blobs joined, first before second; nothing when malformed.
  static std::optional<std::vector<uint8_t>> parse(const uint8_t* data, std::size_t size);

  // One decoded picture in the H.264 decoder's layout: I420 planes, limited
  // range; chroma planes hold ceil(width / 2) x ceil(height / 2) samples.
  struct Picture {
    int width;
    int height;
    const uint8_t* planes[3];
    int strides[3];
  };
  // Compresses one picture along this decoder's path; nothing (and one more
  // failed compression) when the compressor refuses it.
  std::optional<std::string> compress(const Picture& picture);

  // Messages refused because they did not hold their blobs.
  uint64_t malformedMessages() const { return m_malformed; }
  // Pictures the JPEG compressor refused.
  uint64_t failedCompressions() const { return m_failedCompressions; }

 private:
  std::optional<std::string> compressArgb(const Picture& picture);
  std::optional<std::string> compressYuv(const Picture& picture);

  struct DecoderDeleter {
    void operator()(ISVCDecoder* d) const;
  };
  struct CompressorDeleter {
    void operator()(void* handle) const;
  };

  Path m_path;
  std::unique_ptr<void, CompressorDeleter> m_jpegCompressor;
  Status m_status = Status::waitingForKeyFrame;
  std::unique_ptr<ISVCDecoder, DecoderDeleter> m_h264Decoder;
  std::vector<uint8_t> m_joined;       // both blobs, when the first is not empty
  std::vector<uint8_t> m_planeBuffer;  // full-range planes (YUV path), reused
  std::vector<uint8_t> m_pixelBuffer;  // BGRX pixels (ARGB path), reused
  struct JpegBufferDeleter {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char, JpegBufferDeleter> m_jpegBuffer;  // compressor output, reused
  unsigned long m_jpegCapacity = 0;
  unsigned char* jpegBuffer(int width, int height);
  uint64_t m_malformed = 0;
  uint64_t m_failedCompressions = 0;
};
