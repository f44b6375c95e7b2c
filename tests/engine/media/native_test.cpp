// The platform layer: the native image decoder with its loader restrictions, PDF page counts and
// renders, and the drawing surface.

#include "engine/media/native.hpp"

#include <sys/stat.h>
#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using library::Image;
using library::Layout;
using testing::error_text;

std::string fixture(std::string_view name) { return testing::image_fixture(name); }

struct Rgb {
  int r, g, b;
};
Rgb pixel(const Image& im, uint32_t x, uint32_t y) {
  size_t n = library::channels(im.layout);
  const uint8_t* p = &im.pixels[(size_t{y} * im.width + x) * n];
  return n >= 3 ? Rgb{p[0], p[1], p[2]} : Rgb{p[0], p[0], p[0]};
}
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Writes a solid PNG of any size through libvips (test files too large to keep in the repository).
void make_png(const std::string& path, int width, int height, int bands) {
  ASSERT_OK(native::start_vips());
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  ASSERT_EQ(vips_pngsave(black, path.c_str(), "compression", 1, nullptr), 0) << vips_error_buffer();
  g_object_unref(black);
}

TEST(Sniff, RecognisesFormatsByContentOnly) {
  using native::Format;
  struct Case {
    std::string_view head;
    Format format;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", Format::Jpeg},
      {"\x89PNG\r\n\x1A\n....", Format::Png},
      {std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), Format::Webp},
      {std::string_view("II*\0\x08\0\0\0", 8), Format::Tiff},
      {std::string_view("MM\0*\0\0\0\x08", 8), Format::Tiff},
      {"GIF89a", Format::Gif},
      {"BM6\0\0\0", Format::Bmp},
      {std::string_view("\0\0\0\x18"
                        "ftypheic\0\0\0\0mif1heic",
                        24),
       Format::Heif},
      {std::string_view("\0\0\0\x1c"
                        "ftypavif\0\0\0\0avifmif1miaf",
                        28),
       Format::Heif},
      {std::string_view("\0\0\0\x14"
                        "ftypisom\0\0\0\0mp41",
                        20),
       Format::Unknown},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", Format::Unknown},
      {"%PDF-1.4", Format::Unknown},
      {"", Format::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(native::sniff(c.head), c.format) << c.head;
}

TEST(NativeDecode, DecodesEveryFormatUprightAsRgb) {
  struct Case {
    const char* file;
    uint32_t width, height;
    Rgb top_left, bottom_right;
    int tolerance;  // lossy codecs blur colours a little
  } cases[] = {
      // Stored 64 x 32 on its side (EXIF orientation 6): upright, red on top.
      {"orient6.jpg", 32, 64, kRed, kBlue, 40},
      // HEIC content under a JPEG name; its transform boxes turn it upright the same way.
      {"heic-photo.jpg", 32, 64, kRed, kBlue, 40},
      {"plain.avif", 64, 32, kRed, kBlue, 40},
      {"lzw.tiff", 16, 8, kRed, kGreen, 0},
      {"lossless.webp", 16, 8, kGreen, kBlue, 0},
      // The first frame only; its transparent half composed over white.
      {"two-frames.gif", 8, 8, kWhite, kGreen, 0},
      {"rgba.png", 16, 8, kRed, kWhite, 0},
      {"rgb24.bmp", 5, 3, {0, 0, 7}, {200, 200, 7}, 0},
      {"palette8.bmp", 5, 3, {0, 0, 7}, {200, 200, 7}, 0},
      {"mono1.bmp", 9, 2, kWhite, kWhite, 0},
      {"rgba32.bmp", 6, 2, {10, 20, 30}, {40, 50, 60}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Image im = ASSERT_OK(native::decode(fixture(c.file)));
    EXPECT_EQ(im.layout, Layout::Rgb8);
    ASSERT_EQ(im.width, c.width);
    ASSERT_EQ(im.height, c.height);
    ASSERT_EQ(im.pixels.size(), size_t{c.width} * c.height * 3);
    EXPECT_TRUE(near(pixel(im, 0, 0), c.top_left, c.tolerance));
    EXPECT_TRUE(near(pixel(im, c.width - 1, c.height - 1), c.bottom_right, c.tolerance));
  }
}

TEST(NativeDecode, BmpPixelsAreExact) {
  Image im = ASSERT_OK(native::decode(fixture("rgb24.bmp")));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      Rgb p = pixel(im, x, y);
      EXPECT_EQ(p.r, int(x * 50));
      EXPECT_EQ(p.g, int(y * 100));
      EXPECT_EQ(p.b, 7);
    }
}

TEST(NativeDecode, DamagedAndHostileFilesFailWithTheirTexts) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);  // opening must not wait for a writer
  testing::write_file(dir.file("page.svg"), "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  // A BMP of a few bytes whose pixel data would start 4 GiB into the file (found by fuzzing: it
  // made the reader reserve that much before looking at the file's size).
  std::string far(60, '\0');
  far.replace(0, 2, "BM");
  for (int k = 0; k < 4; ++k) far[10 + k] = char(0xff);  // pixel offset
  far[14] = 40;                                          // header size
  far[18] = 5, far[22] = 3, far[26] = 1, far[28] = 24;   // 5 x 3, one plane, 24 bits
  testing::write_file(dir.file("far.bmp"), far);
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {"", "Invalid file path"},
      {std::string("a\0b", 3), "Invalid file path"},
      {dir.file("missing.png"), "Unsupported or unreadable image"},
      {dir.file("pipe.png"), "Unsupported or unreadable image"},
      {dir.path, "Unsupported or unreadable image"},
      {fixture("empty.png"), "Unsupported or unreadable image"},
      {fixture("notes.png"), "Unsupported or unreadable image"},
      {dir.file("page.svg"), "Unsupported or unreadable image"},
      {fixture("letter.pdf"), "Unsupported or unreadable image"},
      {fixture("truncated.png"), "Image could not be decoded"},
      {fixture("truncated.jpg"), "Image could not be decoded"},
      {fixture("huge-dimensions.png"), "Image dimensions out of range"},
      {fixture("huge-dimensions.bmp"), "Image dimensions out of range"},
      {dir.file("far.bmp"), "Image could not be decoded"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(native::decode(c.path)), c.error) << c.path;
}

TEST(NativeDecode, ScalesTheLongSideDownTo8192) {
  testing::TempDir dir;
  make_png(dir.file("wide.png"), 16385, 100, 3);
  Image im = ASSERT_OK(native::decode(dir.file("wide.png")));
  EXPECT_EQ(im.width, 8192u);
  EXPECT_EQ(im.height, 50u);
}

TEST(NativeDecode, OnlyTheMeantLoadersRun) {
  // Even a direct "load anything" call cannot reach the SVG, PDF or ImageMagick loaders once the
  // image layer has started.
  ASSERT_OK(native::start_vips());
  testing::TempDir dir;
  testing::write_file(dir.file("page.svg"), "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  // A BMP of a few bytes whose pixel data would start 4 GiB into the file (found by fuzzing: it
  // made the reader reserve that much before looking at the file's size).
  std::string far(60, '\0');
  far.replace(0, 2, "BM");
  for (int k = 0; k < 4; ++k) far[10 + k] = char(0xff);  // pixel offset
  far[14] = 40;                                          // header size
  far[18] = 5, far[22] = 3, far[26] = 1, far[28] = 24;   // 5 x 3, one plane, 24 bits
  testing::write_file(dir.file("far.bmp"), far);
  for (std::string path : {dir.file("page.svg"), fixture("letter.pdf"), fixture("rgb24.bmp")}) {
    VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
    EXPECT_EQ(img, nullptr) << path;
    if (img) g_object_unref(img);
    vips_error_clear();
  }
}

TEST(Pdf, CountsPages) {
  EXPECT_EQ(ASSERT_OK(native::pdf_page_count(fixture("letter.pdf"))), 1u);
  EXPECT_EQ(ASSERT_OK(native::pdf_page_count(fixture("four-pages.pdf"))), 4u);
  EXPECT_EQ(ASSERT_OK(native::pdf_page_count(fixture("many-pages.pdf"))), 350u);
  EXPECT_EQ(error_text(native::pdf_page_count(fixture("not-a.pdf"))), "Unreadable PDF");
  EXPECT_EQ(error_text(native::pdf_page_count(fixture("orient6.jpg"))), "Unreadable PDF");
  EXPECT_EQ(error_text(native::pdf_page_count(fixture("nothing-here.pdf"))), "Unreadable PDF");
  EXPECT_EQ(error_text(native::pdf_page_count("")), "Invalid file path");
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(error_text(native::pdf_page_count(dir.file("pipe.pdf"))), "Unreadable PDF");
}

bool dark(Rgb p) { return p.r < 64 && p.g < 64 && p.b < 64; }

TEST(Pdf, RendersLetterPageAtTheRequestedWidth) {
  // The page has a black band along its top 100 points.
  Image im = ASSERT_OK(native::render_pdf_page(fixture("letter.pdf"), 1, 1600));
  EXPECT_EQ(im.layout, Layout::Rgb8);
  ASSERT_EQ(im.width, 1600u);
  ASSERT_EQ(im.height, 2071u);
  EXPECT_TRUE(dark(pixel(im, 800, 10)));
  EXPECT_TRUE(dark(pixel(im, 5, 250)));
  EXPECT_TRUE(near(pixel(im, 800, 300), kWhite, 0));
  EXPECT_TRUE(near(pixel(im, 1599, 2070), kWhite, 0));
}

TEST(Pdf, AppliesThePageRotation) {
  // Turned a quarter clockwise: the band along the page's top now runs down its right side.
  Image im = ASSERT_OK(native::render_pdf_page(fixture("letter-rotated.pdf"), 1, 1600));
  ASSERT_EQ(im.width, 1600u);
  ASSERT_EQ(im.height, 1236u);
  EXPECT_TRUE(dark(pixel(im, 1590, 600)));
  EXPECT_TRUE(near(pixel(im, 10, 600), kWhite, 0));
  EXPECT_TRUE(near(pixel(im, 800, 10), kWhite, 0));
}

TEST(Pdf, RendersOnlyTheCropBox) {
  // The crop box is the upper half of the page, whose top quarter is the band.
  Image im = ASSERT_OK(native::render_pdf_page(fixture("cropped.pdf"), 1, 612));
  ASSERT_EQ(im.width, 612u);
  ASSERT_EQ(im.height, 400u);
  EXPECT_TRUE(dark(pixel(im, 300, 95)));
  EXPECT_TRUE(near(pixel(im, 300, 110), kWhite, 0));
}

TEST(Pdf, ClampsTheSize) {
  Image small = ASSERT_OK(native::render_pdf_page(fixture("letter.pdf"), 1, 10));
  EXPECT_EQ(small.width, 64u);
  EXPECT_EQ(small.height, 83u);
  // 8192 wide would be 10601 rows; clamped to 8192, the page is drawn narrower and centred.
  Image large = ASSERT_OK(native::render_pdf_page(fixture("letter.pdf"), 1, 10000));
  ASSERT_EQ(large.width, 8192u);
  ASSERT_EQ(large.height, 8192u);
  EXPECT_TRUE(near(pixel(large, 100, 50), kWhite, 0));
  EXPECT_TRUE(dark(pixel(large, 4096, 50)));
  EXPECT_TRUE(near(pixel(large, 8100, 50), kWhite, 0));
}

TEST(Pdf, RenderFailuresHaveTheirTexts) {
  struct Case {
    std::string path;
    uint32_t page;
    const char* error;
  } cases[] = {
      {fixture("four-pages.pdf"), 0, "PDF page missing"},  {fixture("four-pages.pdf"), 5, "PDF page missing"},
      {fixture("not-a.pdf"), 1, "Unreadable PDF"},         {fixture("truncated.png"), 1, "Unreadable PDF"},
      {fixture("no-size.pdf"), 1, "PDF page has no size"}, {"", 1, "Invalid file path"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(native::render_pdf_page(c.path, c.page, 800)), c.error) << c.path;
  Image last = ASSERT_OK(native::render_pdf_page(fixture("four-pages.pdf"), 4, 100));
  EXPECT_EQ(last.width, 100u);
}

TEST(Surface, StartsFromTheCallersBufferAndConvertsToRgb) {
  std::vector<uint8_t> buffer(3 * 2 * 4, 255);
  { native::Surface s = ASSERT_OK(native::bitmap_context(buffer.data(), 3, 2)); }
  Image white = native::rgba_to_rgb(buffer.data(), 3, 2);
  EXPECT_EQ(white.pixels, std::vector<uint8_t>(18, 255));
  uint32_t word = 0xff102030;  // one machine-order ARGB pixel
  std::memcpy(buffer.data(), &word, 4);
  Image one = native::rgba_to_rgb(buffer.data(), 3, 2);
  EXPECT_EQ(one.pixels[0], 0x10);
  EXPECT_EQ(one.pixels[1], 0x20);
  EXPECT_EQ(one.pixels[2], 0x30);
  EXPECT_EQ(error_text(native::bitmap_context(buffer.data(), 0, 2)), "Bitmap context could not be created");
}

TEST(FileUrl, MakesAbsoluteFileUris) {
  EXPECT_EQ(ASSERT_OK(native::file_url("/tmp/a b.pdf")), "file:///tmp/a%20b.pdf");
  std::string relative = ASSERT_OK(native::file_url("x.pdf"));
  EXPECT_EQ(relative, "file://" + std::filesystem::current_path().string() + "/x.pdf");
}

}  // namespace
}  // namespace tavrine
