// Decoding through both paths, pixel conversions, the area-averaging resize, the thumbnail JPEG
// form and its atomic writes, and the thumbnail cache's eviction.

#include "engine/media/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine/media/library.hpp"
#include "engine/media/native.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using library::Image;
using library::Layout;
using testing::error_text;
namespace fs = std::filesystem;

std::string fixture(std::string_view name) { return testing::image_fixture(name); }

// Returns the raw bytes of one pixel in the image's own layout, so the length varies: 3 for Rgb8,
// 4 for Rgba8, 2 for L16. There is no bounds check, which is why the tests assert width and height
// before sampling. The row offset is widened to size_t first, so that y * width can't overflow 32
// bits.
std::vector<uint8_t> rgb_at(const Image& im, uint32_t x, uint32_t y) {
  size_t n = library::channels(im.layout) * library::sample_bytes(im.layout);
  auto p = im.pixels.begin() + static_cast<ptrdiff_t>((size_t{y} * im.width + x) * n);
  return {p, p + static_cast<ptrdiff_t>(n)};
}

// Compares the first three bytes only, so it suits 8-bit colour layouts and ignores alpha. A pixel
// with fewer than three bytes is never near. The default tolerance leaves room for lossy formats,
// where a pure red does not come back as exactly 255, 0, 0.
bool near(const std::vector<uint8_t>& px, int r, int g, int b, int tolerance = 40) {
  return px.size() >= 3 && std::abs(px[0] - r) <= tolerance && std::abs(px[1] - g) <= tolerance &&
         std::abs(px[2] - b) <= tolerance;
}

// A solid image of any size written through libvips, for files too large to keep in the repository.
void make_image(const std::string& path, int width, int height, int bands, VipsBandFormat format, double value) {
  // A failed assertion returns from this helper only; the calling test runs on and then fails at
  // its own decode.
  ASSERT_OK(native::start_vips());
  VipsImage *black = nullptr, *lit = nullptr, *cast = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  // Black is all zeros, so 1.0 * 0 + value puts the value in every band, the alpha band included.
  // The result of this operation is floating point, hence the cast back to the wanted sample
  // format before saving.
  ASSERT_EQ(vips_linear1(black, &lit, 1.0, value, nullptr), 0);
  ASSERT_EQ(vips_cast(lit, &cast, format, nullptr), 0);
  // The depth must follow the sample format, or the 16-bit case would not exercise a 16-bit file.
  int depth = format == VIPS_FORMAT_USHORT ? 16 : 8;
  ASSERT_EQ(vips_pngsave(cast, path.c_str(), "compression", 1, "bitdepth", depth, nullptr), 0) << vips_error_buffer();
  g_object_unref(cast);
  g_object_unref(lit);
  g_object_unref(black);
}

// Repeats the first three entries of the pattern over all pixels; a shorter pattern would be read
// past its end.
Image solid_rgb(uint32_t w, uint32_t h, std::vector<uint8_t> pattern) {
  Image im{w, h, Layout::Rgb8, std::vector<uint8_t>(size_t{w} * h * 3)};
  for (size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = pattern[i % 3];
  return im;
}

TEST(Decode, KeepsTheStrictDecodersLayoutAndOrientation) {
  {
    // Stored 64 x 32 on its side with EXIF orientation 6: upright, red on top.
    Image im = ASSERT_OK(library::decode(fixture("orient6.jpg")));
    EXPECT_EQ(im.layout, Layout::Rgb8);
    // The stored 64 x 32 becomes 32 x 64 once turned. These are assertions because the corner
    // reads below depend on the size.
    ASSERT_EQ(im.width, 32u);
    ASSERT_EQ(im.height, 64u);
    EXPECT_TRUE(near(rgb_at(im, 0, 0), 255, 0, 0));
    EXPECT_TRUE(near(rgb_at(im, 31, 63), 0, 0, 255));
  }
  {
    Image im = ASSERT_OK(library::decode(fixture("rgba.png")));
    EXPECT_EQ(im.layout, Layout::Rgba8);
    // A fully transparent pixel keeps its blue: colour is neither multiplied by alpha nor cleared.
    EXPECT_EQ(rgb_at(im, 15, 0), (std::vector<uint8_t>{0, 0, 255, 0}));
  }
  {
    Image im = ASSERT_OK(library::decode(fixture("grey16.png")));
    EXPECT_EQ(im.layout, Layout::L16);
    // Eight grey samples of two bytes make 16 bytes, so the last sample starts at offset 14.
    ASSERT_EQ(im.pixels.size(), 4u * 2 * 2);
    uint16_t first, last;
    // The samples are 16-bit values in the machine's byte order inside a byte vector; memcpy reads
    // them without alignment trouble.
    std::memcpy(&first, im.pixels.data(), 2);
    std::memcpy(&last, im.pixels.data() + 14, 2);
    EXPECT_EQ(first, 65535);
    EXPECT_EQ(last, 0x1234);
  }
  {
    Image im = ASSERT_OK(library::decode(fixture("lossless.webp")));
    EXPECT_EQ(im.layout, Layout::Rgb8);
    EXPECT_EQ(rgb_at(im, 0, 0), (std::vector<uint8_t>{0, 255, 0}));
  }
}

TEST(Decode, OrientsEveryExifValue) {
  // Stored 3 x 2 grey: a white pixel at the stored top-left, everything else black.
  struct Case {
    int orientation;
    // Size after orientation, and where the bright pixel must land. Orientation 6 turns the
    // picture clockwise, so the stored top-left goes to the top-right of a 2 x 3 result: x 1, y 0.
    // Values 5 to 8 swap the sides.
    uint32_t width, height, red_x, red_y;
  } cases[] = {
      {1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
      {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2},
  };
  testing::TempDir dir;
  ASSERT_OK(native::start_vips());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    std::vector<uint8_t> stored(3 * 2, 0);
    stored[0] = 255;
    VipsImage* img = vips_image_new_from_memory_copy(stored.data(), stored.size(), 3, 2, 1, VIPS_FORMAT_UCHAR);
    ASSERT_NE(img, nullptr);
    // This only tags the image. The pixels stay as stored and the saver writes the tag to the
    // file, so any turning seen below was done by decode.
    vips_image_set_int(img, VIPS_META_ORIENTATION, c.orientation);
    std::string path = dir.file("o" + std::to_string(c.orientation) + ".jpg");
    // Quality 100 keeps black and white far enough apart for the threshold of 128 to tell them.
    ASSERT_EQ(vips_jpegsave(img, path.c_str(), "Q", 100, nullptr), 0) << vips_error_buffer();
    g_object_unref(img);
    Image im = ASSERT_OK(library::decode(path));
    ASSERT_EQ(im.width, c.width);
    ASSERT_EQ(im.height, c.height);
    // Checks every pixel, not just the bright one, so a second bright pixel or a mirrored result
    // fails too.
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        EXPECT_EQ(rgb_at(im, x, y)[0] > 128, x == c.red_x && y == c.red_y) << x << "," << y;
  }
}

TEST(Decode, LargeScreenshotKeepsFullSizeAndAlpha) {
  testing::TempDir dir;
  // 5120 * 2880 * 4 bytes is about 56 MiB and the width is below 16384, so the file stays under
  // both limits that the next test crosses.
  make_image(dir.file("shot.png"), 5120, 2880, 4, VIPS_FORMAT_UCHAR, 200);
  Image im = ASSERT_OK(library::decode(dir.file("shot.png")));
  EXPECT_EQ(im.layout, Layout::Rgba8);
  EXPECT_EQ(im.width, 5120u);
  EXPECT_EQ(im.height, 2880u);
}

TEST(Decode, BeyondTheStrictLimitsTheNativeDecoderTakesOver) {
  testing::TempDir dir;
  // Wider than 16384: scaled to a long side of 8192.
  make_image(dir.file("wide.png"), 16385, 100, 3, VIPS_FORMAT_UCHAR, 10);
  Image wide = ASSERT_OK(library::decode(dir.file("wide.png")));
  EXPECT_EQ(wide.layout, Layout::Rgb8);
  // 16385 is one pixel over the limit. The scale is 8192 / 16385, which turns the height of 100
  // into 49.997, rounded to 50.
  EXPECT_EQ(wide.width, 8192u);
  EXPECT_EQ(wide.height, 50u);
  // The library stores the file's own size, not the reduced one, through every conversion.
  EXPECT_EQ(library::file_size(wide), std::pair(16385u, 100u));
  // The conversion builds an image in another layout, so the file's size has to be carried over
  // explicitly or it would fall back to 8192 x 50.
  EXPECT_EQ(library::file_size(library::to_rgba8(wide)), std::pair(16385u, 100u));
  // 4200 x 4000 pixels of 16-bit RGBA need more than 128 MiB.
  make_image(dir.file("deep.png"), 4200, 4000, 4, VIPS_FORMAT_USHORT, 65535);
  // 4200 * 4000 * 8 bytes is 134,400,000, just over the 134,217,728 of 128 MiB. Here memory is the
  // limit crossed, not the width, so the picture keeps its full size but arrives as 8-bit RGB
  // without alpha.
  Image deep = ASSERT_OK(library::decode(dir.file("deep.png")));
  EXPECT_EQ(deep.layout, Layout::Rgb8);
  EXPECT_EQ(deep.width, 4200u);
  EXPECT_EQ(deep.height, 4000u);
  EXPECT_EQ(library::file_size(deep), std::pair(4200u, 4000u));
}

TEST(Decode, OtherFormatsAndMisnamedFilesGoNative) {
  struct Case {
    const char* file;
    uint32_t width, height;
  } cases[] = {
      {"heic-photo.jpg", 32, 64},  // HEIC content under a JPEG name, upright
      {"two-frames.gif", 8, 8},   {"lzw.tiff", 16, 8}, {"rgb24.bmp", 5, 3}, {"plain.avif", 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Image im = ASSERT_OK(library::decode(fixture(c.file)));
    // Whatever the source format, this path delivers Rgb8, unlike the strict decoders, which keep
    // the file's own layout.
    EXPECT_EQ(im.layout, Layout::Rgb8);
    EXPECT_EQ(im.width, c.width);
    EXPECT_EQ(im.height, c.height);
  }
  // Upright means red on top, so this pixel shows that the orientation was applied to the content
  // and not merely to the reported size.
  Image heic = ASSERT_OK(library::decode(fixture("heic-photo.jpg")));
  EXPECT_TRUE(near(rgb_at(heic, 0, 0), 255, 0, 0));
}

TEST(Decode, EmptyFilesFailWithoutReachingTheDecoders) {
  // An empty WebP source made the decoder library assert and end the process.
  testing::TempDir dir;
  for (const char* name : {"empty.webp", "empty.png", "empty.jpg", "empty.tiff", "empty.gif"}) {
    SCOPED_TRACE(name);
    testing::write_file(dir.file(name), "");
    // Only failure is checked here, not its text, since the names lead to different decoders. An
    // abort inside a decoder would end the whole test program before this line reports anything.
    EXPECT_FALSE(library::decode(dir.file(name)));
  }
}

TEST(Decode, FailuresGiveTheFirstDecodersText) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      // JPEG, PNG and WebP names: the strict decoder's own text when the native one fails too.
      {"empty.png", "Format error decoding Png"},
      {"notes.png", "Format error decoding Png"},
      {"truncated.png", "Format error decoding Png"},
      {"truncated.jpg", "Format error decoding Jpeg"},
      {"huge-dimensions.png", "Image size exceeds limit"},
      {"missing.jpg", "No such file or directory (os error 2)"},
      // Other names: the native decoder's text.
      {"huge-dimensions.bmp", "Image dimensions out of range"},
      {"letter.pdf", "Unsupported or unreadable image"},
      {"missing.gif", "Unsupported or unreadable image"},
  };
  // The expected texts are compared whole, so a change of wording in either decoder's errors shows
  // up here.
  for (const Case& c : cases) EXPECT_EQ(error_text(library::decode(fixture(c.file))), c.error) << c.file;
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);  // opening must not wait for a writer
  // The pipe is refused with EINVAL, worded like the other system errors. If opening did wait for
  // a writer, this test would hang rather than fail.
  EXPECT_EQ(error_text(library::decode(dir.file("pipe.jpg"))), "Invalid argument (os error 22)");
}

TEST(Convert, ToEightBitRgbAndRgba) {
  // Both helpers lay typed samples out as bytes in the machine's own order, which is the form
  // Image keeps for 16-bit and float layouts.
  auto u16 = [](std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out(v.size() * 2);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  auto f32 = [](std::initializer_list<float> v) {
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  struct Case {
    Image in;
    // Expected bytes after each conversion. One 8-bit step is 257 in 16 bits: 32896 is 128 * 257
    // and gives 128, while 128 is just under half a step and gives 0. Floats are scaled by 255 and
    // rounded, so 0.5 gives 127.5 and then 128, and 0.2 gives 51; values outside 0 to 1 are
    // clamped. A layout without alpha becomes opaque, 255.
    std::vector<uint8_t> rgb, rgba;
  } cases[] = {
      {{1, 1, Layout::L8, {7}}, {7, 7, 7}, {7, 7, 7, 255}},
      // Alpha is dropped without blending.
      {{1, 1, Layout::La8, {7, 0}}, {7, 7, 7}, {7, 7, 7, 0}},
      {{1, 1, Layout::Rgba8, {1, 2, 3, 4}}, {1, 2, 3}, {1, 2, 3, 4}},
      {{1, 1, Layout::L16, u16({65535})}, {255, 255, 255}, {255, 255, 255, 255}},
      {{1, 1, Layout::Rgba16, u16({0, 257, 32896, 128})}, {0, 1, 128}, {0, 1, 128, 0}},
      {{1, 1, Layout::Rgb32F, f32({0.0f, 0.5f, 2.0f})}, {0, 128, 255}, {0, 128, 255, 255}},
      {{1, 1, Layout::Rgba32F, f32({-1.0f, 1.0f, 0.2f, 1.0f})}, {0, 255, 51}, {0, 255, 51, 255}},
  };
  for (const Case& c : cases) {
    Image rgb = library::to_rgb8(c.in);
    Image rgba = library::to_rgba8(c.in);
    EXPECT_EQ(rgb.layout, Layout::Rgb8);
    EXPECT_EQ(rgb.pixels, c.rgb);
    EXPECT_EQ(rgba.layout, Layout::Rgba8);
    EXPECT_EQ(rgba.pixels, c.rgba);
  }
}

TEST(Resize, AveragesWholeBlocksWhenShrinking) {
  // 2880 x 1800 to 480 x 360: each output pixel is the mean of a 6 x 5 block.
  Image src{2880, 1800, Layout::Rgb8, std::vector<uint8_t>(2880 * 1800 * 3)};
  for (uint32_t y = 0; y < 1800; ++y)
    for (uint32_t x = 0; x < 2880; ++x) {
      uint8_t* p = &src.pixels[(size_t{y} * 2880 + x) * 3];
      p[0] = static_cast<uint8_t>(x % 6 == 0 ? 255 : 0);  // one column in six lit: 255 / 6 = 42.5
      p[1] = static_cast<uint8_t>(y % 5 < 2 ? 100 : 0);   // two rows in five: 40
      p[2] = 9;
    }
  // The red mean of 42.5 must round up to 43. Green is 2 * 100 / 5 = 40 exactly, and the constant
  // blue must stay 9.
  Image out = library::resize_area(src, 480, 360);
  ASSERT_EQ(out.pixels.size(), 480u * 360 * 3);
  // The first and the last output pixel catch blocks that are shifted or cut short at the edges;
  // the third lies inside.
  for (auto [x, y] : {std::pair{0u, 0u}, {479u, 359u}, {200u, 100u}})
    EXPECT_EQ(rgb_at(out, x, y), (std::vector<uint8_t>{43, 40, 9}));
}

TEST(Resize, InterpolatesWhenGrowing) {
  // 2 x 2 to 4 x 4: grey values 0 100 / 200 40.
  Image src{2, 2, Layout::Rgb8, {0, 0, 0, 100, 100, 100, 200, 200, 200, 40, 40, 40}};
  Image out = library::resize_area(src, 4, 4);
  auto grey = [&](uint32_t x, uint32_t y) { return int(rgb_at(out, x, y)[0]); };
  EXPECT_EQ(grey(0, 0), 0);   // whole source pixel
  // 0.75 * 0 + 0.25 * 100 = 25. The row case below works the same way: 0.25 * 200 = 50.
  EXPECT_EQ(grey(1, 0), 25);  // columns mixed 3:1
  EXPECT_EQ(grey(0, 1), 50);  // rows mixed 3:1
  // The weighted sum is 58.75 and the expected value is 58, not 59, unlike the 42.5 that becomes
  // 43 when shrinking.
  EXPECT_EQ(grey(1, 1), 58);  // bilinear: 0.1875 * 200 + 0.1875 * 100 + 0.0625 * 40
  // The third column is the second source pixel unmixed. Plain bilinear sampling at pixel centres
  // would give 75 here, so replacing the resize with one of that kind changes this value.
  EXPECT_EQ(grey(2, 0), 100);
  EXPECT_EQ(grey(3, 3), 40);
  // A 100 x 100 icon grows to exactly 480 x 360, a flat colour staying flat.
  Image icon = library::resize_area(solid_rgb(100, 100, {12, 34, 56}), 480, 360);
  ASSERT_EQ(icon.width, 480u);
  ASSERT_EQ(icon.height, 360u);
  // The scales of 4.8 and 3.6 are not whole, so the weights are fractions and may round a flat
  // colour by one level.
  for (size_t i = 0; i < icon.pixels.size(); i += 3) {
    ASSERT_NEAR(icon.pixels[i], 12, 1);
    ASSERT_NEAR(icon.pixels[i + 2], 56, 1);
  }
}

// The markers of a JPEG file in order, with the payload of each.
struct Marker {
  uint8_t code;
  // The segment's content without its two length bytes.
  std::string payload;
};
// Walks the segments from after the two-byte start marker until the scan header, which is still
// added to the list, or until the bytes no longer look like a marker.
std::vector<Marker> markers(const std::string& jpeg) {
  std::vector<Marker> out;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF) {
    uint8_t code = uint8_t(jpeg[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker's. A JFIF segment
    // of length 16 therefore has a payload of 14 bytes, and the next marker is 18 bytes on.
    size_t len = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
    out.push_back({code, jpeg.substr(at + 4, len - 2)});
    if (code == 0xDA) break;  // entropy-coded data follows
    at += 2 + len;
  }
  return out;
}

// A large JPEG photo is decoded reduced for its thumbnail; the thumbnail must look the same as one
// made from the full image, upright as the file's orientation says.
TEST(Thumbnail, ALargeJpegDecodedReducedLooksLikeTheFullOne) {
  testing::TempDir dir;
  ASSERT_OK(native::start_vips());
  for (int orientation : {1, 6}) {
    SCOPED_TRACE(orientation);
    // Stored 2400 x 1800 (1800 x 2400 on its side): fine diagonal stripes over four coloured
    // quarters.
    const uint32_t w = orientation == 6 ? 1800 : 2400, h = orientation == 6 ? 2400 : 1800;
    std::vector<uint8_t> stored(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &stored[(size_t{y} * w + x) * 3];
        // Diagonal bands three pixels wide, finer than the 5 x 5 block behind one thumbnail pixel,
        // so a reduction that skips pixels instead of averaging them would show.
        bool stripe = (x + y) / 3 % 2;
        // The brightest sums are 240 and 220, so adding the stripe never wraps a byte.
        p[0] = static_cast<uint8_t>((x < w / 2 ? 220 : 30) + (stripe ? 20 : 0));
        p[1] = static_cast<uint8_t>((y < h / 2 ? 200 : 40) + (stripe ? 20 : 0));
        p[2] = static_cast<uint8_t>(x * 255 / w);
      }
    VipsImage* img = vips_image_new_from_memory_copy(stored.data(), stored.size(), static_cast<int>(w),
                                                     static_cast<int>(h), 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(img, nullptr);
    vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
    std::string photo = dir.file("photo.jpg");
    ASSERT_EQ(vips_jpegsave(img, photo.c_str(), "Q", 95, nullptr), 0) << vips_error_buffer();
    g_object_unref(img);

    // The same photo takes two routes: thumbnail does its own decoding, while the second route
    // decodes everything and then calls the writer itself. Both results are JPEG files of the same
    // size, so they can be compared sample by sample.
    ASSERT_OK(library::thumbnail(photo, dir.file("reduced.jpg")));
    Image whole = ASSERT_OK(library::decode(photo));
    ASSERT_OK(library::write_thumbnail(library::to_rgb8(whole), dir.file("full.jpg"), 480, 360));
    Image reduced = library::to_rgb8(ASSERT_OK(library::decode(dir.file("reduced.jpg"))));
    Image full = library::to_rgb8(ASSERT_OK(library::decode(dir.file("full.jpg"))));
    ASSERT_EQ(reduced.width, 480u);
    ASSERT_EQ(reduced.height, 360u);
    // The loop below indexes both images by the length of one.
    ASSERT_EQ(full.pixels.size(), reduced.pixels.size());
    double total = 0;
    int worst = 0;
    for (size_t k = 0; k < full.pixels.size(); ++k) {
      int d = std::abs(int{full.pixels[k]} - int{reduced.pixels[k]});
      total += d;
      worst = std::max(worst, d);
    }
    // The mean catches an overall shift of colour, the maximum a local fault. The quarters differ
    // by 190 in red and 160 in green, so a picture turned the wrong way breaks both bounds.
    EXPECT_LT(total / static_cast<double>(full.pixels.size()), 2.0);
    EXPECT_LT(worst, 48);
  }
}

TEST(WriteThumbnail, WritesTheExactJpegForm) {
  testing::TempDir dir;
  std::string path = dir.file("h.jpg");
  ASSERT_OK(library::write_thumbnail(solid_rgb(2880, 1800, {200, 30, 60}), path, 480, 360));
  std::string jpeg = testing::read_file(path);
  // Guards the substr calls on both ends of the file: the start marker FF D8 and the end marker FF
  // D9.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  auto ms = markers(jpeg);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].code, 0xE0);
  // The length is given because the identifier ends in a zero byte, which would otherwise cut the
  // literal to four characters.
  EXPECT_EQ(ms[0].payload.substr(0, 5), std::string("JFIF\0", 5));

  // The standard tables (JPEG Annex K), listed in the zig-zag order of the file, scaled by 40 / 100.
  static const int kLuma[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                                26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                                56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                                95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
  static const int kChroma[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  // Quantisation tables by their id: 0 is compared with the luma table, 1 with the chroma table.
  std::map<int, std::vector<int>> tables;
  int sof = 0, dht = 0;
  for (const Marker& m : ms) {
    EXPECT_NE(m.code, 0xE1) << "no EXIF";
    EXPECT_NE(m.code, 0xE2) << "no colour profile";
    EXPECT_NE(m.code, 0xDD) << "no restart markers";
    EXPECT_TRUE(m.code != 0xC1 && m.code != 0xC2) << "baseline only";
    if (m.code == 0xDB) {
      // One segment may hold several tables, each 65 bytes: a byte with the precision in its high
      // half and the id in its low half, then 64 values. Writers may use one segment or two, and
      // both forms pass.
      for (size_t at = 0; at + 65 <= m.payload.size(); at += 65) {
        ASSERT_EQ(uint8_t(m.payload[at]) >> 4, 0) << "8-bit tables";
        auto& t = tables[m.payload[at] & 15];
        for (int i = 0; i < 64; ++i) t.push_back(uint8_t(m.payload[at + 1 + size_t(i)]));
      }
    }
    if (m.code == 0xC4) ++dht;
    if (m.code == 0xC0) {
      ++sof;
      // Frame header: precision, then height before width, two bytes each, then the component
      // count and three bytes per component.
      const std::string& p = m.payload;
      EXPECT_EQ(uint8_t(p[0]), 8);
      EXPECT_EQ((uint8_t(p[1]) << 8) | uint8_t(p[2]), 360);
      EXPECT_EQ((uint8_t(p[3]) << 8) | uint8_t(p[4]), 480);
      ASSERT_EQ(uint8_t(p[5]), 3);
      // The sampling byte is the second of each component's three, at offsets 7, 10 and 13. 0x11
      // in all three means the chroma is stored at full resolution.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(uint8_t(p[6 + size_t(c) * 3 + 1]), 0x11) << "1 x 1 sampling";
    }
  }
  EXPECT_EQ(sof, 1);
  // The Huffman tables may share one segment or be spread over several, so only their presence is
  // checked.
  EXPECT_GE(dht, 1);
  ASSERT_EQ(tables.size(), 2u);
  for (int i = 0; i < 64; ++i) {
    // Integer rounding as libjpeg does it for quality 80: 16 gives (640 + 50) / 100 = 6, and 99
    // gives 40. The clamp keeps each value in the 1 to 255 that an 8-bit table can hold.
    auto scaled = [](int q) { return std::clamp((q * 40 + 50) / 100, 1, 255); };
    EXPECT_EQ(tables[0][size_t(i)], scaled(kLuma[i])) << i;
    EXPECT_EQ(tables[1][size_t(i)], scaled(kChroma[i])) << i;
  }

  Image back = ASSERT_OK(library::decode(path));
  EXPECT_EQ(back.width, 480u);
  EXPECT_EQ(back.height, 360u);
  // A flat colour loses little in JPEG, so the tolerance is much tighter than the default.
  EXPECT_TRUE(near(rgb_at(back, 240, 180), 200, 30, 60, 4));
}

TEST(WriteThumbnail, ReplacesInOneStepAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  std::string path = dir.file("h.jpg");
  testing::write_file(path, "old");
  // Writers of the same thumbnail at once: each has its own temporary file.
  std::vector<std::thread> writers;
  // The threads only count failures; the checks run after all of them have joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i)
        if (!library::write_thumbnail(solid_rgb(64, 48, {uint8_t(t * 40), 0, 0}), path, 480, 360)) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  // After 18 replacements the folder must hold the final name alone, so each writer has renamed or
  // removed its own temporary file.
  EXPECT_EQ(names, std::vector<std::string>{"h.jpg"});
  // Any of the writers may have come last, so the colour is not checked, only that the file is one
  // complete thumbnail.
  Image back = ASSERT_OK(library::decode(path));
  EXPECT_EQ(back.width, 480u);
  EXPECT_EQ(back.height, 360u);
}

TEST(WriteThumbnail, WritesPagePreviewsAt1600By6400) {
  testing::TempDir dir;
  std::string path = dir.file("h-p1-full.jpg");
  // The target is an exact size, not a box to fit into: a height of 2071 is stretched to 6400 and
  // the proportions are not kept.
  ASSERT_OK(library::write_thumbnail(solid_rgb(1600, 2071, {250, 250, 250}), path, 1600, 6400));
  Image back = ASSERT_OK(library::decode(path));
  EXPECT_EQ(back.width, 1600u);
  EXPECT_EQ(back.height, 6400u);
}

TEST(WriteThumbnail, FailsWithoutTouchingTheOldFile) {
  testing::TempDir dir;
  // A missing folder is an error; the writer does not create it.
  EXPECT_EQ(error_text(library::write_thumbnail(solid_rgb(4, 4, {1, 2, 3}), dir.file("no/such/t.jpg"), 480, 360)),
            "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(library::write_thumbnail(Image{}, dir.file("t.jpg"), 480, 360)), "Image has no pixels");
  // The refused empty image must not leave a file under the final name.
  EXPECT_FALSE(fs::exists(dir.file("t.jpg")));
}

TEST(Thumbnail, MakesExactly480By360FromAnySource) {
  testing::TempDir dir;
  make_image(dir.file("shot.png"), 2880, 1800, 4, VIPS_FORMAT_UCHAR, 90);
  // The sources differ in shape, depth and format: a wide PNG with alpha, an upright 32 x 64 JPEG,
  // HEIC, GIF and 16-bit grey. Each is stretched to the same size, and t.jpg is replaced in every
  // round.
  for (std::string source : {dir.file("shot.png"), fixture("orient6.jpg"), fixture("heic-photo.jpg"),
                             fixture("two-frames.gif"), fixture("grey16.png")}) {
    SCOPED_TRACE(source);
    ASSERT_OK(library::thumbnail(source, dir.file("t.jpg")));
    Image t = ASSERT_OK(library::decode(dir.file("t.jpg")));
    EXPECT_EQ(t.width, 480u);
    EXPECT_EQ(t.height, 360u);
  }
  // A decoder failure is returned unchanged and nothing is written.
  EXPECT_EQ(error_text(library::thumbnail(fixture("huge-dimensions.png"), dir.file("u.jpg"))),
            "Image size exceeds limit");
  EXPECT_FALSE(fs::exists(dir.file("u.jpg")));
}

// The half-size copy of a thumbnail keeps its picture at 240 x 180; a file of the thumbnail folder
// that is no 480 x 360 thumbnail (a page preview) or that cannot be read makes none, and the
// caller then sends the file as it is.
TEST(Thumbnail, HalfSizeCopyOfAThumbnailOnly) {
  testing::TempDir dir;
  Image halves = solid_rgb(480, 360, {200, 30, 40});
  // Paints the right half blue over the red, so that a swapped, cropped or mirrored copy can be
  // told from a correct one.
  for (uint32_t y = 0; y < 360; ++y)
    for (uint32_t x = 240; x < 480; ++x) {
      uint8_t* px = &halves.pixels[(size_t{y} * 480 + x) * 3];
      px[0] = 20, px[1] = 60, px[2] = 220;
    }
  ASSERT_OK(library::write_thumbnail(halves, dir.file("t.jpg"), 480, 360));
  // The copy comes back as JPEG bytes in memory; the test writes them to a file itself because
  // decode takes a path.
  std::string half = ASSERT_OK(library::half_thumbnail(dir.file("t.jpg")));
  ASSERT_TRUE(half.starts_with("\xFF\xD8\xFF"));
  ASSERT_OK(files::write_atomic(dir.file("half.jpg"), half));
  Image decoded = ASSERT_OK(library::decode(dir.file("half.jpg")));
  EXPECT_EQ(decoded.width, 240u);
  EXPECT_EQ(decoded.height, 180u);
  // Both samples lie in the middle of their halves, 60 pixels from the seam at 120, where blending
  // can't reach them.
  EXPECT_TRUE(near(rgb_at(decoded, 60, 90), 200, 30, 40)) << int(rgb_at(decoded, 60, 90)[0]);
  EXPECT_TRUE(near(rgb_at(decoded, 180, 90), 20, 60, 220)) << int(rgb_at(decoded, 180, 90)[2]);

  ASSERT_OK(library::write_thumbnail(solid_rgb(1600, 2071, {250, 250, 250}), dir.file("p-full.jpg"), 1600, 6400));
  EXPECT_FALSE(library::half_thumbnail(dir.file("p-full.jpg")));
  EXPECT_FALSE(library::half_thumbnail(dir.file("missing.jpg")));
}

// A staged thumbnail is complete before it has its final name, and one that is dropped unplaced
// leaves the folder as it found it.
TEST(Thumbnail, StagedOnlyReplacesTheOldFileWhenPlaced) {
  testing::TempDir dir;
  std::string source = dir.file("shot.png"), path = dir.file("h.jpg"), direct = dir.file("direct.jpg");
  make_image(source, 1440, 900, 3, VIPS_FORMAT_UCHAR, 90);
  // The reference: staging and then placing must give the same bytes as this direct call.
  ASSERT_OK(library::thumbnail(source, direct));
  testing::write_file(path, "old");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path)) out.insert(e.path().filename());
    return out;
  };

  {
    // The inner scope ends the staged object's life without placing it, and its destruction must
    // remove the temporary file.
    library::StagedThumbnail dropped = ASSERT_OK(library::stage_thumbnail(source, path));
    EXPECT_EQ(testing::read_file(path), "old");
    // shot.png, direct.jpg, h.jpg and the temporary file, which lies in the target's own folder.
    EXPECT_EQ(names().size(), 4u);  // the temporary file beside the others
  }
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"direct.jpg", "h.jpg", "shot.png"}));

  library::StagedThumbnail staged = ASSERT_OK(library::stage_thumbnail(source, path));
  // Placing takes the staged object by move; the variable is given a new one before it is used
  // again below.
  ASSERT_OK(library::place(std::move(staged)));
  EXPECT_EQ(testing::read_file(path), testing::read_file(direct));
  EXPECT_EQ(names(), (std::set<std::string>{"direct.jpg", "h.jpg", "shot.png"}));

  // Failures of staging leave nothing behind either; a failed placing keeps the old file.
  EXPECT_EQ(error_text(library::stage_thumbnail(fixture("huge-dimensions.png"), dir.file("u.jpg"))),
            "Image size exceeds limit");
  staged = ASSERT_OK(library::stage_thumbnail(source, path));
  fs::remove(path);
  // A file can't be renamed over a folder, least of all one with something in it, so placing has
  // to fail. The folder is itself named h.jpg, so the unchanged listing shows that the temporary
  // file is gone.
  fs::create_directories(path + "/occupied");
  EXPECT_FALSE(library::place(std::move(staged)));
  EXPECT_EQ(names(), (std::set<std::string>{"direct.jpg", "h.jpg", "shot.png"}));
}

// --- eviction ---------------------------------------------------------------------------------

constexpr uint64_t kMiB = 1048576;

// A sparse file of `size` bytes modified `age` seconds before a fixed moment.
void make_file(const std::string& path, uint64_t size, int64_t age) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // Set last, because changing the size updates the modification time. A larger age means an older
  // file.
  timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A set, because a folder is listed in no particular order. Subfolders appear by name and are not
// entered.
std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
  return out;
}

TEST(Evict, DeletesOldestThumbnailsUntilTheLimitAndNoPreview) {
  testing::TempDir dir;
  // 70 thumbnails of 1 MiB, "t0" the newest; 5 previews of 100 MiB, older than all of them.
  for (int i = 0; i < 70; ++i) make_file(dir.file("t" + std::to_string(i) + ".jpg"), kMiB, i);
  for (int i = 0; i < 5; ++i) make_file(dir.file("h-p" + std::to_string(i) + "-full.jpg"), 100 * kMiB, 1000);
  // 70 MiB of thumbnails against 64 removes the six oldest, t64 to t69, and a total equal to the
  // limit is accepted. If the 500 MiB of previews were counted, no thumbnail would survive.
  ASSERT_OK(library::evict_cache(dir.path, 64));
  auto left = listing(dir.path);
  EXPECT_EQ(left.size(), 64u + 5u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(left.count("t" + std::to_string(i) + ".jpg"), i < 64 ? 1u : 0u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(left.count("h-p" + std::to_string(i) + "-full.jpg"));
}

TEST(Evict, IgnoresFoldersAndLinks) {
  testing::TempDir dir, outside;
  make_file(outside.file("big"), 50 * kMiB, 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  make_file(dir.file("sub/inner.jpg"), 50 * kMiB, 500);
  ASSERT_EQ(::symlink(outside.file("big").c_str(), dir.file("link.jpg").c_str()), 0);
  make_file(dir.file("a.jpg"), kMiB / 2, 10);
  make_file(dir.file("b.jpg"), kMiB / 2, 5);
  // The two files add up to exactly 1 MiB, so nothing goes. Counting the 50 MiB in the subfolder
  // or behind the link would push the total over the limit and cost a file.
  ASSERT_OK(library::evict_cache(dir.path, 1));
  EXPECT_EQ(listing(dir.path), (std::set<std::string>{"a.jpg", "b.jpg", "link.jpg", "sub"}));
  // Now 1.5 MiB: deleting a.jpg, the oldest, brings the total back to the limit and ends the
  // eviction.
  make_file(dir.file("c.jpg"), kMiB / 2, 1);
  ASSERT_OK(library::evict_cache(dir.path, 1));
  EXPECT_EQ(listing(dir.path), (std::set<std::string>{"b.jpg", "c.jpg", "link.jpg", "sub"}));
}

TEST(Evict, HugeLimitsSaturateAndMissingFoldersFail) {
  testing::TempDir dir;
  make_file(dir.file("a.jpg"), kMiB, 1);
  // 2^44 MiB would wrap to 0 bytes when multiplied naively.
  ASSERT_OK(library::evict_cache(dir.path, uint64_t{1} << 44));
  ASSERT_OK(library::evict_cache(dir.path, UINT64_MAX));
  // With a limit wrapped to 0 bytes this file would have been deleted.
  EXPECT_TRUE(fs::exists(dir.file("a.jpg")));
  EXPECT_EQ(error_text(library::evict_cache(dir.file("missing"), 1)), "No such file or directory (os error 2)");
}

TEST(Evict, AFileThatCannotBeDeletedStaysCounted) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes files in read-only folders";
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("thumbs").c_str(), 0755), 0);
  std::string folder = dir.file("thumbs");
  make_file(folder + "/old.jpg", kMiB, 10);
  make_file(folder + "/new.jpg", kMiB, 1);
  // Deleting a file needs write permission on its folder, not on the file, so this makes every
  // deletion fail.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // 2 MiB against a limit of 1 calls for a deletion. A failed one is no error for the call, which
  // still returns success and leaves both files.
  ASSERT_OK(library::evict_cache(folder, 1));
  EXPECT_EQ(listing(folder).size(), 2u);
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

TEST(Decode, CloudOnlyPlaceholderFailsWithoutReading) {
  std::string path = fixture("orient6.jpg");
  // A copy of the real environment with one hook replaced, so everything else behaves as usual.
  sys::Env cloud = sys::real_env();
  cloud.cloud_only = [](const std::string&) { return true; };
  EXPECT_EQ(testing::error_text(library::decode(path, cloud)), "Image is only in the cloud");
  // The same file decodes with the default environment, so the failure above comes from the hook
  // and not from the file.
  EXPECT_TRUE(library::decode(path));
}

}  // namespace
}  // namespace tavrine
