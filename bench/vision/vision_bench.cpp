// Video path throughput on one core: each clip (the test pattern encoded at
// 1080p30 and 720p30) goes through
//   - Decoder::decode along the ARGB path (I420 -> BGRX -> JPEG),
//   - Decoder::decode straight from the YUV planes (range stretched),
//   - a bare loop of the three library calls of the ARGB path
//     (DecodeFrameNoDelay, I420ToARGB, tjCompress2) with every buffer made
//     beforehand,
// in the same run, interleaved, best of the repetitions. The clips carry a
// light grain, so that decoding and compression work as on camera pictures.
// Then the PSNR
// between the pictures of the two paths.
//
//   vision_bench [seconds-of-video=4] [repetitions=3]

#include <libyuv.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/h264_test_encoder.hpp"
#include "vision/decoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Bytes;

// One encoded clip; messages holds one frameMessage per encoded frame, in encoding order, which
// every run replays from the start.
struct Clip {
  const char* name;
  int width, height;
  std::vector<Bytes> messages;
};

// frames is 30 x seconds, so at 30 fps with keyInterval 30 each second of video opens with a key
// frame; grain 4 adds the noise the header mentions.
Clip makeClip(const char* name, int width, int height, int bitRate, int frames) {
  testsupport::EncoderOptions o;
  o.width = width;
  o.height = height;
  o.frameRate = 30;
  o.keyInterval = 30;
  o.bitRate = bitRate;
  o.step = 6;
  o.grain = 4;
  testsupport::H264TestEncoder encoder(o);
  Clip clip{name, width, height, {}};
  for (int i = 0; i < frames; ++i) clip.messages.push_back(testsupport::frameMessage(encoder.next()));
  return clip;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Frames per second of the decoder along one path; keeps the pictures when asked.
double runDecoder(const Clip& clip, Decoder::Path path, std::vector<std::string>* pictures) {
  // A fresh Decoder per run, so each timed pass starts from the same empty decoder state.
  Decoder decoder(path);
  std::size_t made = 0;
  const auto start = Clock::now();
  // wait is passed as true until the first picture comes out, then false for every later message.
  bool wait = true;
  for (const auto& m : clip.messages) {
    auto jpeg = decoder.decode(m.data(), m.size(), wait);
    if (jpeg) {
      wait = false;
      ++made;
      if (pictures) pictures->push_back(std::move(*jpeg));
    }
  }
  const double s = secondsSince(start);
  if (made != clip.messages.size()) std::fprintf(stderr, "%s: only %zu pictures\n", clip.name, made);
  // The rate counts every message, not only those that gave a picture, so a short run shows beside
  // the stderr warning rather than in the figure.
  return static_cast<double>(clip.messages.size()) / s;
}

// An OpenH264 decoder set up as the Decoder sets up its own.
ISVCDecoder* openDecoder() {
  // Error concealment and the AVC bitstream type match the Decoder's own setup, so the bare loop
  // and the reference decode the same pictures.
  ISVCDecoder* dec = nullptr;
  WelsCreateDecoder(&dec);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.eEcActiveIdc = ERROR_CON_SLICE_MV_COPY_CROSS_IDR;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&param);
  return dec;
}

void closeDecoder(ISVCDecoder* dec) {
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
}

// One DecodeFrameNoDelay call; true when it gave a picture.
bool decodeOne(ISVCDecoder* dec, const Bytes& stream, SBufferInfo& info) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  std::memset(&info, 0, sizeof info);
  dec->DecodeFrameNoDelay(stream.data(), static_cast<int>(stream.size()), planes, &info);
  // In OpenH264, iBufferStatus 1 means pDst and the system buffer describe a finished picture; any
  // other value means no picture came out of this call.
  return info.iBufferStatus == 1;
}

// The same three library calls with nothing around them.
double runBare(const Clip& clip) {
  std::vector<Bytes> joined;
  // The stream bytes are taken out of each message before the clock starts, so parsing is not
  // timed in the bare loop; parse is assumed to succeed on every message.
  for (const auto& m : clip.messages) joined.push_back(*Decoder::parse(m.data(), m.size()));
  ISVCDecoder* dec = openDecoder();
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> argb(static_cast<std::size_t>(clip.width * clip.height * 4));
  // tjBufSize gives the worst-case JPEG size for these dimensions, which is what lets
  // TJFLAG_NOREALLOC compress into one buffer allocated once.
  unsigned long capacity = tjBufSize(clip.width, clip.height, TJSAMP_420);
  auto* out = tjAlloc(static_cast<int>(capacity));
  std::size_t made = 0;
  const auto start = Clock::now();
  for (const auto& j : joined) {
    SBufferInfo info;
    if (!decodeOne(dec, j, info)) continue;
    const auto& b = info.UsrData.sSystemBuffer;
    // U and V share one stride in OpenH264's output, so iStride[1] serves for both chroma planes.
    libyuv::I420ToARGB(info.pDst[0], b.iStride[0], info.pDst[1], b.iStride[1], info.pDst[2], b.iStride[1],
                       argb.data(), 4 * b.iWidth, b.iWidth, b.iHeight);
    unsigned long size = capacity;
    // libyuv's ARGB lies in memory as B, G, R, A, so TJPF_BGRX reads it correctly and ignores the
    // alpha byte; quality 65 with fast DCT and 4:2:0 sampling.
    if (tjCompress2(tj, argb.data(), b.iWidth, 0, b.iHeight, TJPF_BGRX, &out, &size, TJSAMP_420, 65,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) == 0)
      ++made;
  }
  const double s = secondsSince(start);
  tjFree(out);
  tjDestroy(tj);
  closeDecoder(dec);
  if (made != clip.messages.size()) std::fprintf(stderr, "%s bare: only %zu pictures\n", clip.name, made);
  return static_cast<double>(clip.messages.size()) / s;
}

std::vector<uint8_t> toRgb(const std::string& jpeg, int& w, int& h) {
  // Decodes one JPEG back to packed RGB; w and h are filled from its header.
  tjhandle t = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs);
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
  tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(t);
  return rgb;
}

// Sums over a's length, so both pictures must have the same dimensions.
double squaredError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  return se;
}

double psnrOf(double se, double samples) {
  const double mse = se / samples;
  // An exact match returns 99 dB in place of infinity; for example an MSE of 1 gives 10 x
  // log10(65025), about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The decoded frames in RGB, converted exactly (BT.601, limited range, each
// chroma sample over its 2 x 2 pixels): what both paths try to reproduce.
std::vector<std::vector<uint8_t>> referenceFrames(const Clip& clip) {
  ISVCDecoder* dec = openDecoder();
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& m : clip.messages) {
    SBufferInfo info;
    if (!decodeOne(dec, *Decoder::parse(m.data(), m.size()), info)) continue;
    const auto& b = info.UsrData.sSystemBuffer;
    std::vector<uint8_t> rgb(static_cast<std::size_t>(b.iWidth * b.iHeight * 3));
    for (int y = 0; y < b.iHeight; ++y) {
      for (int x = 0; x < b.iWidth; ++x) {
        // 1.164383 is 255/219, stretching the limited 16..235 luma range to 0..255: Y = 235 with U
        // = V = 128 gives 219 x 1.164383 = 255, pure white.
        const double Y = 1.164383 * (info.pDst[0][y * b.iStride[0] + x] - 16);
        // Each chroma sample covers a 2 x 2 block: pixel (5, 3) reads chroma at (2, 1).
        const double U = info.pDst[1][(y / 2) * b.iStride[1] + x / 2] - 128;
        const double V = info.pDst[2][(y / 2) * b.iStride[1] + x / 2] - 128;
        const double px[3] = {Y + 1.596027 * V, Y - 0.391762 * U - 0.812968 * V, Y + 2.017232 * U};
        for (int c = 0; c < 3; ++c)
          rgb[static_cast<std::size_t>((y * b.iWidth + x) * 3 + c)] =
              static_cast<uint8_t>(std::clamp(px[c] + 0.5, 0.0, 255.0));
      }
    }
    frames.push_back(std::move(rgb));
  }
  closeDecoder(dec);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("encoding the clips (%d s of 30 fps each)...\n", seconds);
  const std::vector<Clip> clips = {
      makeClip("1080p30", 1920, 1080, 8'000'000, 30 * seconds),
      makeClip("720p30", 1280, 720, 4'000'000, 30 * seconds),
  };
  for (const auto& clip : clips) {
    double argb = 0, yuv = 0, bare = 0;
    // The three paths run one after another within each repetition, so load that drifts during the
    // run reaches all of them alike; the best rate of each is kept.
    for (int r = 0; r < reps; ++r) {
      bare = std::max(bare, runBare(clip));
      argb = std::max(argb, runDecoder(clip, Decoder::Path::argb, nullptr));
      yuv = std::max(yuv, runDecoder(clip, Decoder::Path::yuv, nullptr));
    }
    std::vector<std::string> argbPictures, yuvPictures;
    // The pictures for the quality comparison come from separate, untimed runs, so keeping them
    // costs no throughput in the figures above.
    runDecoder(clip, Decoder::Path::argb, &argbPictures);
    runDecoder(clip, Decoder::Path::yuv, &yuvPictures);
    const auto reference = referenceFrames(clip);
    // worst starts at 1e9 so the first frame's PSNR replaces it.
    double worst = 1e9, between = 0, argbError = 0, yuvError = 0, samples = 0;
    std::size_t argbBytes = 0, yuvBytes = 0;
    // Only frames that exist in all three sets are compared, pairing them by position.
    const std::size_t n = std::min({argbPictures.size(), yuvPictures.size(), reference.size()});
    for (std::size_t i = 0; i < n; ++i) {
      int w = 0, h = 0;
      const auto a = toRgb(argbPictures[i], w, h);
      const auto b = toRgb(yuvPictures[i], w, h);
      const double se = squaredError(a, b);
      // The per-frame PSNR feeds the worst frame, while between accumulates the squared error for
      // the PSNR over the whole clip.
      worst = std::min(worst, psnrOf(se, static_cast<double>(a.size())));
      between += se;
      argbError += squaredError(a, reference[i]);
      yuvError += squaredError(b, reference[i]);
      // samples counts RGB bytes, w x h x 3 per frame, the same count both errors are divided by.
      samples += static_cast<double>(a.size());
      argbBytes += argbPictures[i].size();
      yuvBytes += yuvPictures[i].size();
    }
    std::printf("%s (%zu frames, one core, best of %d)\n", clip.name, clip.messages.size(), reps);
    std::printf("  bare loop (decode, I420ToARGB, tjCompress2): %7.1f fps\n", bare);
    std::printf("  Decoder, ARGB path:                          %7.1f fps  (%.3f of the bare loop)\n", argb,
                argb / bare);
    std::printf("  Decoder, YUV path:                           %7.1f fps  (%.3f of the bare loop, %.2fx ARGB)\n",
                yuv, yuv / bare, yuv / argb);
    std::printf("  PSNR YUV path vs ARGB path: %.1f dB over the clip, worst frame %.1f dB\n",
                psnrOf(between, samples), worst);
    std::printf("  PSNR vs the exactly converted decoded frames: ARGB path %.1f dB, YUV path %.1f dB\n",
                psnrOf(argbError, samples), psnrOf(yuvError, samples));
    std::printf("  mean JPEG size: ARGB path %.0f bytes, YUV path %.0f bytes\n",
                static_cast<double>(argbBytes) / static_cast<double>(n),
                static_cast<double>(yuvBytes) / static_cast<double>(n));
  }
  return 0;
}
