/*
 * Checks the decoder against clips from the test H.264 encoder: each frame message is decoded to a
 * JPEG, read back with TurboJPEG, and checked for size, 4:2:0 subsampling and colour bars. Other
 * tests drive the key-frame wait, the status kept across messages, the framing check on malformed
 * messages, and compression failures on hand-built pictures. DecoderClip encodes one six-frame
 * clip once per suite, and its tests share those frames through frameMessage.
 */
#include "vision/decoder.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/h264_test_encoder.hpp"

namespace {

using testsupport::Bytes;
using testsupport::frameMessage;

struct DecodedJpeg {
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> rgb;
};

// If the header cannot be read, this returns width 0 and no pixels. If decompression fails, the
// pixels are cleared. Either way expectBars fails on the empty buffer.
DecodedJpeg readJpeg(const std::string& jpeg) {
  DecodedJpeg out;
  tjhandle h = tjInitDecompress();
  int colourspace = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, bytes, jpeg.size(), &out.width, &out.height, &out.subsampling, &colourspace) == 0) {
    out.rgb.resize(static_cast<std::size_t>(out.width * out.height * 3));
    // A pitch of 0 packs rows tightly at width * 3 bytes, which matches the buffer size.
    if (tjDecompress2(h, bytes, jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
      out.rgb.clear();
  }
  tjDestroy(h);
  return out;
}

// Compares the middle of every bar, away from edges that chroma
// subsampling and the codec blur.
void expectBars(const DecodedJpeg& img, int index, int step, int tolerance) {
  ASSERT_FALSE(img.rgb.empty());
  // For example, 1280 pixels give bars 160 wide.
  const int barWidth = img.width / 8;
  for (int bar = 0; bar < 8; ++bar) {
    // This takes the bar's middle, shifted by how far the pattern has moved by frame `index`, and
    // wraps at the width. With a width of 1280, bar 2 of frame 0 gives x = 2 * 160 + 80 = 400.
    const int x = ((bar * barWidth + barWidth / 2 + index * step) % img.width);
    const auto want = testsupport::patternPixel(x, 0, img.width, index, step);
    // The sampled rows are 8 rows from the top, the middle row, and 8 rows above the last row.
    for (int y : {8, img.height / 2, img.height - 9}) {
      const uint8_t* px = &img.rgb[static_cast<std::size_t>((y * img.width + x) * 3)];
      SCOPED_TRACE("bar " + std::to_string(bar) + " at " + std::to_string(x) + "," + std::to_string(y));
      EXPECT_NEAR(px[0], want.r, tolerance);
      EXPECT_NEAR(px[1], want.g, tolerance);
      EXPECT_NEAR(px[2], want.b, tolerance);
    }
  }
}

struct ClipCase {
  const char* name;
  int width, height;
  Decoder::Path path;
};

TEST(Decoder, ColourBarsSurviveTheRoundTrip) {
  const std::vector<ClipCase> cases = {
      {"720p through ARGB", 1280, 720, Decoder::Path::argb},
      {"720p from YUV", 1280, 720, Decoder::Path::yuv},
      {"1080p through ARGB", 1920, 1080, Decoder::Path::argb},
      {"1080p from YUV", 1920, 1080, Decoder::Path::yuv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EncoderOptions options;
    options.width = c.width;
    options.height = c.height;
    // A high bit rate keeps the coding loss within the tolerance of 12 per channel.
    options.bitRate = 20'000'000;
    testsupport::H264TestEncoder encoder(options);
    Decoder decoder(c.path);
    for (int i = 0; i < 3; ++i) {
      const auto frame = encoder.next();
      // Only the first of the three frames is a key frame, so waiting is asked for on that frame
      // alone.
      EXPECT_EQ(frame.keyFrame, i == 0);
      const Bytes message = frameMessage(frame);
      const auto jpeg = decoder.decode(message.data(), message.size(), i == 0);
      ASSERT_TRUE(jpeg.has_value()) << "frame " << i;
      EXPECT_EQ(decoder.getStatus(), Decoder::Status::picture);
      const auto img = readJpeg(*jpeg);
      EXPECT_EQ(img.width, c.width);
      EXPECT_EQ(img.height, c.height);
      EXPECT_EQ(img.subsampling, TJSAMP_420);
      expectBars(img, frame.index, options.step, 12);
    }
  }
}

TEST(Decoder, OddPictureSizesKeepTheirChromaInBounds) {
  for (const auto path : {Decoder::Path::argb, Decoder::Path::yuv}) {
    Decoder decoder(path);
    // A picture whose planes come from the H.264 decoder: odd sizes read
    // ceil(w/2) x ceil(h/2) chroma samples, never more.
    const int w = 321, h = 181;
    // The chroma planes are 161 x 91, which is ceil(321/2) x ceil(181/2).
    std::vector<uint8_t> y(static_cast<std::size_t>(w * h), 128), u(161 * 91, 128), v(161 * 91, 128);
    // The fields are width and height, then the Y, U and V plane pointers, then each plane's
    // stride.
    const Decoder::Picture picture{w, h, {y.data(), u.data(), v.data()}, {w, 161, 161}};
    const auto jpeg = decoder.compress(picture);
    ASSERT_TRUE(jpeg.has_value());
    const auto img = readJpeg(*jpeg);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
  }
}

TEST(Decoder, FailedCompressionGivesNothingAndKeepsTheStatus) {
  for (const auto path : {Decoder::Path::argb, Decoder::Path::yuv}) {
    Decoder decoder(path);
    // JPEG cannot hold a picture wider than 65500 pixels.
    const int w = 70000, h = 2;
    // With a height of 2 there is one chroma row of w / 2 samples, and the U and V pointers share
    // it.
    std::vector<uint8_t> y(static_cast<std::size_t>(w * h), 100), uv(static_cast<std::size_t>(w / 2), 128);
    const Decoder::Picture picture{w, h, {y.data(), uv.data(), uv.data()}, {w, w / 2, w / 2}};
    EXPECT_FALSE(decoder.compress(picture).has_value());
    // The failure is counted. No picture has been made, so the status stays at waiting.
    EXPECT_EQ(decoder.failedCompressions(), 1u);
    EXPECT_EQ(decoder.getStatus(), Decoder::Status::waitingForKeyFrame);
  }
}

class DecoderClip : public ::testing::Test {
 protected:
  // With a key interval of 4, frames 0 and 4 are IDRs, and the rest are P frames.
  static void SetUpTestSuite() {
    testsupport::EncoderOptions options;
    options.width = 320;
    options.height = 180;
    options.keyInterval = 4;
    testsupport::H264TestEncoder encoder(options);
    for (int i = 0; i < 6; ++i) frames().push_back(encoder.next());
  }
  // A function-local static holds the clip for the whole suite, filled once by SetUpTestSuite.
  static std::vector<testsupport::EncodedFrame>& frames() {
    static std::vector<testsupport::EncodedFrame> f;
    return f;
  }
  // Each call builds a fresh message from the stored frame.
  static Bytes message(int i) { return frameMessage(frames()[static_cast<std::size_t>(i)]); }
};

TEST_F(DecoderClip, WaitsForAKeyFrameWhenAsked) {
  ASSERT_TRUE(frames()[0].keyFrame);
  ASSERT_FALSE(frames()[1].keyFrame);
  ASSERT_TRUE(frames()[4].keyFrame);
  Decoder decoder;
  // Joining mid-GOP: P frames are skipped with status 1 until the next IDR.
  for (int i : {1, 2, 3}) {
    const Bytes m = message(i);
    EXPECT_FALSE(decoder.decode(m.data(), m.size(), true).has_value());
    EXPECT_EQ(decoder.getStatus(), Decoder::Status::waitingForKeyFrame);
  }
  Bytes m = message(4);
  // The 16-byte header, L1, the parameter sets, L2 and a 4-byte start code come first. So offset
  // 28 + parameter-set size is the slice's NAL header, and type 5 there means IDR.
  ASSERT_EQ(m[28 + frames()[4].parameterSets.size()] & 0x1f, 5);
  EXPECT_TRUE(decoder.decode(m.data(), m.size(), true).has_value());
  EXPECT_EQ(decoder.getStatus(), Decoder::Status::picture);
  // Without waiting, the following P frame decodes.
  m = message(5);
  EXPECT_TRUE(decoder.decode(m.data(), m.size(), false).has_value());
  EXPECT_EQ(decoder.getStatus(), Decoder::Status::picture);
}

TEST_F(DecoderClip, ParameterSetsAloneLeaveTheStatusUnchanged) {
  Decoder decoder;
  // A message with parameter sets and an empty second blob decodes to nothing and leaves the
  // status as it was.
  const Bytes only = frameMessage(frames()[0].parameterSets, {});
  EXPECT_FALSE(decoder.decode(only.data(), only.size(), false).has_value());
  EXPECT_EQ(decoder.getStatus(), Decoder::Status::waitingForKeyFrame);
  const Bytes key = message(0);
  ASSERT_TRUE(decoder.decode(key.data(), key.size(), true).has_value());
  EXPECT_FALSE(decoder.decode(only.data(), only.size(), false).has_value());
  EXPECT_EQ(decoder.getStatus(), Decoder::Status::picture);
  // A message with an empty slice blob is not counted as malformed.
  EXPECT_EQ(decoder.malformedMessages(), 0u);
}

// This builds a 16-byte zero header, then big-endian L1, then up to bodyBytes zeros, then
// big-endian L2, then the remaining zeros. For example, (4, 0xFFFFFFE4, 8) makes 16 + 4 + 4 + 4 +
// 4 = 32 bytes.
Bytes withLengths(uint32_t l1, uint32_t l2, std::size_t bodyBytes) {
  Bytes m(16, 0);
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(l1 >> shift));
  // Where L2 sits depends on L1; for the huge ones it is simply not there.
  const std::size_t first = std::min<std::size_t>(l1, bodyBytes);
  m.insert(m.end(), first, 0x00);
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(l2 >> shift));
  m.insert(m.end(), bodyBytes - first, 0x00);
  return m;
}

TEST_F(DecoderClip, MalformedMessagesGiveNothing) {
  const Bytes key = message(0);
  Bytes l2PastEnd = key;
  // Dropping the last byte leaves L2 claiming one byte more than remains.
  l2PastEnd.pop_back();
  Bytes l1PastEnd = key;
  l1PastEnd.resize(20 + frames()[0].parameterSets.size() + 2);
  struct Case {
    const char* name;
    Bytes bytes;
    bool framing;  // refused by the framing check itself
  };
  // Header and lengths take 24 bytes. So 24 + 4 + 0xFFFFFFE4 is exactly 2^32, and 24 + 0xFFFFFFF0
  // is 2^32 + 8; in 32 bits these come to 0 and 8. Only the framing cases are counted as
  // malformed, and parse refuses only those.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"header only", Bytes(16, 0), true},
      {"19 bytes", Bytes(19, 0), true},
      {"L1 but no L2", Bytes(20, 0), true},
      {"both lengths zero", Bytes(24, 0), false},
      {"L2 one byte past the end", l2PastEnd, true},
      {"L1 past the end", l1PastEnd, true},
      {"huge L1", withLengths(0xFFFFFFFFu, 0, 8), true},
      {"L1 + L2 wraps in 32 bits", withLengths(4, 0xFFFFFFE4u, 8), true},
      {"L2 alone wraps with the header", withLengths(0, 0xFFFFFFF0u, 32), true},
      {"no start code", frameMessage(Bytes{}, Bytes(64, 0x5A)), false},
      {"start code and garbage", frameMessage(Bytes{0, 0, 0, 1, 0x67, 0xFF, 0xFF}, Bytes{0, 0, 0, 1, 0x65, 0xFF}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder fresh;
    EXPECT_FALSE(fresh.decode(c.bytes.data(), c.bytes.size(), false).has_value());
    EXPECT_EQ(fresh.getStatus(), Decoder::Status::waitingForKeyFrame);
    EXPECT_EQ(fresh.malformedMessages(), c.framing ? 1u : 0u);
    EXPECT_EQ(Decoder::parse(c.bytes.data(), c.bytes.size()).has_value(), !c.framing);

    // After a good picture the status stays 0 through a malformed message.
    Decoder running;
    ASSERT_TRUE(running.decode(key.data(), key.size(), true).has_value());
    EXPECT_FALSE(running.decode(c.bytes.data(), c.bytes.size(), false).has_value());
    EXPECT_EQ(running.getStatus(), Decoder::Status::picture);
  }
  // While waiting, an empty second blob is no key frame: status 1.
  Decoder waiting;
  ASSERT_TRUE(waiting.decode(key.data(), key.size(), true).has_value());
  const Bytes zero(24, 0);
  // Both lengths are zero, so with waiting asked for, the empty second blob is not a key frame and
  // the status drops back to 1.
  EXPECT_FALSE(waiting.decode(zero.data(), zero.size(), true).has_value());
  EXPECT_EQ(waiting.getStatus(), Decoder::Status::waitingForKeyFrame);
}

TEST_F(DecoderClip, KeyFrameTestReadsTheSecondBlobsFirstNalHeader) {
  const Bytes idr = frameMessage(Bytes{}, Bytes{0, 0, 0, 1, 0x65, 0x88});
  const Bytes nonIdr = frameMessage(Bytes{}, Bytes{0, 0, 0, 1, 0x41, 0x9A});
  // A start code with no NAL header byte after it is not a key frame.
  const Bytes shortBlob = frameMessage(Bytes{}, Bytes{0, 0, 0, 1});
  EXPECT_TRUE(startsWithKeyFrame(*splitFrameMessage(idr.data(), idr.size())));
  EXPECT_FALSE(startsWithKeyFrame(*splitFrameMessage(nonIdr.data(), nonIdr.size())));
  EXPECT_FALSE(startsWithKeyFrame(*splitFrameMessage(shortBlob.data(), shortBlob.size())));
  Decoder decoder;
  EXPECT_FALSE(decoder.decode(nonIdr.data(), nonIdr.size(), true).has_value());
  EXPECT_EQ(decoder.getStatus(), Decoder::Status::waitingForKeyFrame);
  // parse joins the two blobs, parameter sets first and then slices.
  const auto joined = Decoder::parse(message(0).data(), message(0).size());
  ASSERT_TRUE(joined.has_value());
  Bytes expected = frames()[0].parameterSets;
  expected.insert(expected.end(), frames()[0].slices.begin(), frames()[0].slices.end());
  EXPECT_EQ(*joined, expected);
}

}  // namespace
