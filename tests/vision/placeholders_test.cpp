/*
 * Checks every placeholder picture the vision code serves. `inspect` decodes the JPEG bytes with
 * libjpeg into a `JpegFacts` record holding the header properties, the ICC profile and the
 * greyscale pixels. The test then compares those facts with what each placeholder must be. It also
 * checks that no two placeholders share bytes, and that the cached multipart stream part wraps
 * exactly those bytes. The number of bright horizontal bands in the decoded picture must equal the
 * number of text lines each case expects.
 */
#include "vision/placeholders.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {

// Defaults matter here. A decode that fails returns a value-initialised record, so `read` stays
// false. `noSubsampling` starts true because it is ANDed over every component.
struct JpegFacts {
  bool read = false;
  unsigned width = 0, height = 0;
  bool progressive = false;
  int components = 0;
  bool noSubsampling = true;
  bool adobeMarker = false;
  std::vector<uint8_t> icc;
  // Decoded grey levels (the pictures are white on black).
  std::vector<uint8_t> luma;
};

// `mgr` must stay the first member: the error callback casts `cinfo.err`, which points at `mgr`,
// back to `ErrorExit` to reach `jump`.
struct ErrorExit {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

JpegFacts inspect(std::string_view bytes) {
  JpegFacts f;
  jpeg_decompress_struct cinfo;
  ErrorExit err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's standard `error_exit` ends the process, so it is replaced with a longjmp back to the
  // `setjmp` below.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorExit*>(c->err)->jump, 1); };
  jpeg_create_decompress(&cinfo);
  // Any libjpeg error raised while reading the header or the scanlines lands here. The
  // decompressor is destroyed and an empty record (`read == false`) is returned instead of
  // half-filled facts.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegFacts{};
  }
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // APP2 markers must be saved before `jpeg_read_header`, or `jpeg_read_icc_profile` finds no
  // profile.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  f.width = cinfo.image_width;
  f.height = cinfo.image_height;
  f.progressive = cinfo.progressive_mode;
  f.components = cinfo.num_components;
  for (int c = 0; c < cinfo.num_components; ++c)
    f.noSubsampling &= cinfo.comp_info[c].h_samp_factor == 1 && cinfo.comp_info[c].v_samp_factor == 1;
  f.adobeMarker = cinfo.saw_Adobe_marker;
  JOCTET* icc = nullptr;
  unsigned iccSize = 0;
  // libjpeg allocates the profile with `malloc`, so it is copied out and then freed here.
  if (jpeg_read_icc_profile(&cinfo, &icc, &iccSize)) {
    f.icc.assign(icc, icc + iccSize);
    std::free(icc);
  }
  // Requesting greyscale output makes every pixel one byte, even though the file has 3 components.
  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  // Output dimensions are known only after `jpeg_start_decompress`; for 1920×1080 this is
  // 2,073,600 bytes.
  f.luma.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Points one row into `luma` at the current scanline, so each call writes exactly one row in
    // place.
    JSAMPROW row = f.luma.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  f.read = true;
  return f;
}

TEST(Placeholders, EachIsAProgressive444PictureWithProfileAndAdobeMarker) {
  const struct {
    const char* name;
    Vision::Placeholder which;
    int lines;
  } cases[] = {
      {"not connected", Vision::Placeholder::notConnected, 1},
      {"resolution not supported", Vision::Placeholder::resolutionNotSupported, 2},
      {"poor network", Vision::Placeholder::poorNetwork, 2},
      {"getting image", Vision::Placeholder::gettingImage, 1},
  };
  std::vector<std::string_view> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Vision::placeholderBytes(c.which);
    // Each placeholder's bytes are compared with every earlier one, so all four must differ
    // pairwise.
    for (const auto& other : seen) EXPECT_NE(bytes, other);
    seen.push_back(bytes);
    // As a stream part: built once, the same part every time.
    const auto& part = Vision::placeholderPart(c.which);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, "--mjpegstream\r\nContent-Length: " + std::to_string(bytes.size()) +
                         "\r\nContent-Type: image/jpeg\r\n\r\n" + std::string(bytes));
    // A second call returning the same pointer shows the part is built once and then reused.
    EXPECT_EQ(Vision::placeholderPart(c.which).get(), part.get());
    const auto f = inspect(bytes);
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_TRUE(f.progressive);
    EXPECT_EQ(f.components, 3);
    EXPECT_TRUE(f.noSubsampling);
    EXPECT_TRUE(f.adobeMarker);
    // An ICC profile of the RGB colour space ('acsp' signature at 36).
    ASSERT_GT(f.icc.size(), 128u);
    EXPECT_EQ(std::string(f.icc.begin() + 16, f.icc.begin() + 20), "RGB ");
    EXPECT_EQ(std::string(f.icc.begin() + 36, f.icc.begin() + 40), "acsp");

    // White text on black: dark corners, and bright rows in the middle
    // forming as many bands as the picture has lines.
    EXPECT_LT(f.luma.front(), 16);
    EXPECT_LT(f.luma.back(), 16);
    // A row counts as text if any pixel exceeds 200. A band starts at a text row that follows a
    // non-text row, and that start must lie between rows 300 and 780. For example, a two-line
    // placeholder yields 2 bands because the gap between its lines has no bright pixel.
    int bands = 0;
    bool inBand = false;
    for (unsigned y = 0; y < f.height; ++y) {
      int bright = 0;
      for (unsigned x = 0; x < f.width; ++x) bright += f.luma[y * f.width + x] > 200;
      const bool textRow = bright > 0;
      if (textRow && !inBand) {
        ++bands;
        EXPECT_GT(y, 300u);
        EXPECT_LT(y, 780u);
      }
      inBand = textRow;
    }
    EXPECT_EQ(bands, c.lines);
  }
}

}  // namespace
