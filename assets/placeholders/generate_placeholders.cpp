// Draws the four placeholder pictures of the camera video path: white text
// centred on black, 1920 x 1080, written as progressive JPEG without chroma
// subsampling, with an sRGB colour profile and an Adobe marker.
//
//   generate_placeholders <output-folder> [font-folder]
//
// Fonts: DejaVu Sans and DejaVu Sans Bold (Debian package fonts-dejavu-core).
// The output is committed beside this file and compiled into the program.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <jpeglib.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The canvas, the JPEG and the horizontal centring all use these two sizes.
constexpr int width = 1920;
constexpr int height = 1080;
// libjpeg quality from 0 to 100; it is passed with force_baseline TRUE, so the quantisation values
// stay within 8 bits.
constexpr int quality = 80;

struct Line {
  std::string text;
  bool bold;
  // Pixel height given to FreeType; main also derives the line spacing from it (1.6 times).
  int pixelSize;
};

struct Picture {
  // Name of the output file, joined to the output folder.
  const char* file;
  std::vector<Line> lines;
};

const std::vector<Picture>& pictures() {
  // A function-local static, built once on the first call.
  static const std::vector<Picture> all = {
      {"not_connected_1080p.jpg", {{"The HDMI cable is not connected.", false, 64}}},
      {"resolution_not_supported_1080p.jpg",
       {{"This resolution is not supported.", true, 64},
        {"Only 720p and 1080p HDMI signals at up to 60 frames per second are supported.", false, 40}}},
      {"poor_network_1080p.jpg",
       {{"The network connection is poor.", false, 64}, {"Please check the status of your network.", false, 40}}},
      {"getting_image_1080p.jpg", {{"Getting the picture from the source\xE2\x80\xA6", false, 64}}},
  };
  return all;
}

// Decodes UTF-8 into code points (the texts above are well-formed).
std::vector<uint32_t> codePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes: 0xF0 and up means 3, 0xE0 means 2,
    // 0xC0 means 1, and anything lower is a single byte.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // 0x3F >> extra keeps the payload bits of the lead byte: 0x1F for two-byte forms, 0x0F for
    // three and 0x07 for four.
    uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    // Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

class Canvas {
 public:
  // One byte per pixel, starting all black (0).
  Canvas() : m_grey(static_cast<std::size_t>(width) * height, 0) {}

  // Draws one line centred horizontally with its baseline at `baseline`.
  void drawCentred(FT_Face face, const Line& line, int baseline) {
    // A width of 0 tells FreeType to use the height for both; a nonzero return means failure.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(line.pixelSize))) throw std::runtime_error("font size");
    const auto text = codePoints(line.text);
    // First pass: sums the advances in 26.6 fixed point (1/64 pixel) to measure the line before
    // drawing it.
    long advance = 0;
    for (uint32_t cp : text) {
      if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT)) throw std::runtime_error("glyph");
      advance += face->glyph->advance.x;
    }
    long penX = (static_cast<long>(width) * 64 - advance) / 2;
    for (uint32_t cp : text) {
      // Second pass: FT_LOAD_RENDER fills the slot with an 8-bit anti-aliased bitmap.
      if (FT_Load_Char(face, cp, FT_LOAD_RENDER)) throw std::runtime_error("glyph");
      const FT_GlyphSlot g = face->glyph;
      // bitmap_left is measured from the pen and bitmap_top upward from the baseline, hence the
      // subtraction; penX / 64 drops the fractional pixel.
      blend(g->bitmap, static_cast<int>(penX / 64) + g->bitmap_left, baseline - g->bitmap_top);
      penX += g->advance.x;
    }
  }

  const std::vector<uint8_t>& grey() const { return m_grey; }

 private:
  // Pixels outside the canvas are skipped, so glyphs can safely hang over an edge.
  void blend(const FT_Bitmap& bitmap, int left, int top) {
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = top + static_cast<int>(row);
      if (y < 0 || y >= height) continue;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int x = left + static_cast<int>(col);
        if (x < 0 || x >= width) continue;
        uint8_t& px = m_grey[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
        // Taking the maximum lets overlapping glyph edges keep the brighter coverage instead of
        // overwriting it; pitch is the bitmap's row stride in bytes.
        px = std::max(px, bitmap.buffer[row * static_cast<unsigned>(bitmap.pitch) + col]);
      }
    }
  }

  std::vector<uint8_t> m_grey;
};

std::vector<uint8_t> srgbProfile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  if (!profile) throw std::runtime_error("sRGB profile");
  cmsUInt32Number size = 0;
  // The first call, with no buffer, only reports the size needed.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) throw std::runtime_error("sRGB profile");
  cmsCloseProfile(profile);
  return bytes;
}

void writeJpeg(const std::string& path, const std::vector<uint8_t>& grey, const std::vector<uint8_t>& icc) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults depends on in_color_space, so it must come after it is set.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Sampling factors of 1 on all three components give 4:4:4, with no chroma subsampling.
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.write_Adobe_marker = TRUE;
  // Called after the defaults, which it would otherwise be overwritten by.
  jpeg_simple_progression(&cinfo);
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg requires the ICC profile between jpeg_start_compress and the first scanline.
  jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
  std::vector<uint8_t> row(static_cast<std::size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = grey.data() + static_cast<std::size_t>(cinfo.next_scanline) * width;
    // Each grey value is copied into R, G and B, as the encoder was told to expect three
    // components.
    for (int x = 0; x < width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(out);
}

}  // namespace

// Exits with 2 on a usage error, 1 on any failure and 0 on success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output-folder> [font-folder]\n", argv[0]);
    return 2;
  }
  const std::string outDir = argv[1];
  const std::string fontDir = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu";
  try {
    FT_Library library;
    if (FT_Init_FreeType(&library)) throw std::runtime_error("FreeType");
    FT_Face regular, bold;
    // Short-circuit evaluation: the bold face is opened only if the regular one opened.
    if (FT_New_Face(library, (fontDir + "/DejaVuSans.ttf").c_str(), 0, &regular) ||
        FT_New_Face(library, (fontDir + "/DejaVuSans-Bold.ttf").c_str(), 0, &bold))
      throw std::runtime_error("DejaVu Sans not found in " + fontDir);
    const auto icc = srgbProfile();
    for (const auto& picture : pictures()) {
      Canvas canvas;
      // Lines 1.6 font sizes apart, the block centred vertically.
      std::vector<int> heights;
      int total = 0;
      for (const auto& line : picture.lines) {
        // The integer 8/5 gives 1.6 times the size: 64 becomes 102 and 40 becomes 64.
        heights.push_back(line.pixelSize * 8 / 5);
        total += heights.back();
      }
      // Example: lines of 64 and 40 px give total = 166 and top = (1080 - 166) / 2 = 457.
      int top = (height - total) / 2;
      for (std::size_t i = 0; i < picture.lines.size(); ++i) {
        const Line& line = picture.lines[i];
        // The baseline sits three quarters down each slot: 457 + 76 = 533 for the first line, then
        // 559 + 48 = 607 for the second.
        canvas.drawCentred(line.bold ? bold : regular, line, top + heights[i] * 3 / 4);
        top += heights[i];
      }
      writeJpeg(outDir + "/" + picture.file, canvas.grey(), icc);
      // Prints each file name once it has been written.
      std::printf("%s\n", picture.file);
    }
    FT_Done_Face(regular);
    FT_Done_Face(bold);
    FT_Done_FreeType(library);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
