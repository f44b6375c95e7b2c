// Decoding with its two paths, pixel conversions, the area-averaging resize, the thumbnail JPEG
// writer and the thumbnail cache's eviction.

#include "engine/media/images.hpp"

#include "engine/media/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/media/native.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::library {
namespace {

// The size of every thumbnail the library makes, and of the half-size copy a small tile shows.
constexpr uint32_t kThumbWidth = 480;
constexpr uint32_t kThumbHeight = 360;

using native::Format;

// Limits of the strict decoder: a side, and the bytes of one decoded image. Half the decode budget:
// its loaders may hold a whole frame of their own (a WebP, an interlaced PNG) while it is copied.
constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kMaxDecodeBytes = native::kDecodeBudget / 2;

const char* format_name(Format f) {
  switch (f) {
    case Format::Jpeg:
      return "Jpeg";
    case Format::Png:
      return "Png";
    case Format::Webp:
      return "WebP";
    case Format::Tiff:
      return "Tiff";
    case Format::Gif:
      return "Gif";
    case Format::Bmp:
      return "Bmp";
    case Format::Heif:
      return "Heif";
    case Format::Unknown:
      break;
  }
  return "Unknown";
}

// Puts pixels upright for an EXIF orientation (1..8); any sample size.
Image orient(Image in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const size_t px = channels(in.layout) * sample_bytes(in.layout);
  const size_t w = in.width, h = in.height;
  const bool swap = orientation >= 5;
  Image out{swap ? in.height : in.width, swap ? in.width : in.height, in.layout, {}};
  out.pixels.resize(in.pixels.size());
  const size_t ow = out.width, oh = out.height;
  for (size_t y = 0; y < oh; ++y) {
    for (size_t x = 0; x < ow; ++x) {
      size_t ix = 0, iy = 0;
      switch (orientation) {
        case 2:
          ix = w - 1 - x, iy = y;
          break;
        case 3:
          ix = w - 1 - x, iy = h - 1 - y;
          break;
        case 4:
          ix = x, iy = h - 1 - y;
          break;
        case 5:
          ix = y, iy = x;
          break;
        case 6:
          ix = y, iy = h - 1 - x;
          break;
        case 7:
          ix = w - 1 - y, iy = h - 1 - x;
          break;
        default:
          ix = w - 1 - y, iy = x;
          break;  // 8
      }
      std::memcpy(&out.pixels[(y * ow + x) * px], &in.pixels[(iy * w + ix) * px], px);
    }
  }
  return out;
}

using native::Fit;

// The largest JPEG decoding reduction (1, 2, 4 or 8) that still leaves at least twice `fit` on
// both upright sides, so that the area-averaging resize after it keeps the thumbnail as sharp as
// from the full image.
int jpeg_shrink(uint32_t w, uint32_t h, int orientation, Fit fit) {
  if (orientation >= 5 && orientation <= 8) std::swap(w, h);
  int shrink = 1;
  while (shrink < 8 && w / (2u * shrink) >= 2 * fit.width && h / (2u * shrink) >= 2 * fit.height) shrink *= 2;
  return shrink;
}

int orientation_of(VipsImage* img) {
  int orientation = 1;
  if (vips_image_get_typeof(img, VIPS_META_ORIENTATION) && vips_image_get_int(img, VIPS_META_ORIENTATION, &orientation))
    orientation = 1;
  return orientation;
}

// The strict decoder: JPEG, PNG, WebP and TIFF content only, within the limits, the file's own
// pixel layout kept, its stored orientation applied. With `fit`, a JPEG is decoded reduced as far
// as `jpeg_shrink` allows.
Result<Image> decode_strict(const std::string& path, Format named, std::optional<Fit> fit = std::nullopt) {
  auto fd = native::open_regular(path);
  if (!fd) return fail(err_text(fd.error()));
  std::string head(64, '\0');
  ssize_t got;
  do {
    got = ::pread(fd->fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // An empty file is no image, and the decoders must never see one: libvips asserts on an empty
  // WebP source and ends the process.
  if (head.empty()) return fail(std::string("Format error decoding ") + format_name(named));
  Format format = native::sniff(head);
  if (format == Format::Unknown) format = named;
  if (format != Format::Jpeg && format != Format::Png && format != Format::Webp && format != Format::Tiff)
    return fail(std::string("The image format ") + format_name(format) + " is not supported");

  auto loaded = native::load(fd->fd, format);
  if (!loaded) return fail(std::string("Format error decoding ") + format_name(format));
  native::VipsPtr img = std::move(*loaded);
  uint32_t w = static_cast<uint32_t>(vips_image_get_width(img.get()));
  uint32_t h = static_cast<uint32_t>(vips_image_get_height(img.get()));
  if (w > kMaxSide || h > kMaxSide) return fail("Image size exceeds limit");
  int orientation = orientation_of(img.get());
  if (fit && format == Format::Jpeg) {
    if (int shrink = jpeg_shrink(w, h, orientation, *fit); shrink > 1) {
      loaded = native::load(fd->fd, format, shrink);
      if (!loaded) return fail(std::string("Format error decoding ") + format_name(format));
      img = std::move(*loaded);
      w = static_cast<uint32_t>(vips_image_get_width(img.get()));
      h = static_cast<uint32_t>(vips_image_get_height(img.get()));
    }
  }

  // Keep the layouts callers know; anything else (CMYK, Lab, signed or double samples, extra
  // bands) becomes 8-bit sRGB.
  VipsBandFormat sample = vips_image_get_format(img.get());
  int bands = vips_image_get_bands(img.get());
  VipsInterpretation kind = vips_image_get_interpretation(img.get());
  bool known =
      bands >= 1 && bands <= 4 && kind != VIPS_INTERPRETATION_CMYK && kind != VIPS_INTERPRETATION_LAB &&
      kind != VIPS_INTERPRETATION_LABS && kind != VIPS_INTERPRETATION_XYZ &&
      (sample == VIPS_FORMAT_UCHAR || sample == VIPS_FORMAT_USHORT || (sample == VIPS_FORMAT_FLOAT && bands >= 3));
  if (!known) {
    VipsImage* t = nullptr;
    auto unconvertible = [format] {
      native::forget_vips_error();
      return fail(std::string("Format error decoding ") + format_name(format));
    };
    if (vips_colourspace(img.get(), &t, VIPS_INTERPRETATION_sRGB, nullptr)) return unconvertible();
    img.reset(t);
    if (vips_cast_uchar(img.get(), &t, nullptr)) return unconvertible();
    img.reset(t);
    bands = vips_image_get_bands(img.get());
    sample = VIPS_FORMAT_UCHAR;
    if (bands > 4) {
      if (vips_extract_band(img.get(), &t, 0, "n", 4, nullptr)) return unconvertible();
      img.reset(t);
      bands = 4;
    }
  }
  static constexpr Layout kU8[] = {Layout::L8, Layout::La8, Layout::Rgb8, Layout::Rgba8};
  static constexpr Layout kU16[] = {Layout::L16, Layout::La16, Layout::Rgb16, Layout::Rgba16};
  Layout layout = sample == VIPS_FORMAT_UCHAR    ? kU8[bands - 1]
                  : sample == VIPS_FORMAT_USHORT ? kU16[bands - 1]
                  : bands == 3                   ? Layout::Rgb32F
                                                 : Layout::Rgba32F;
  uint64_t bytes = uint64_t{w} * h * channels(layout) * sample_bytes(layout);
  if (bytes > kMaxDecodeBytes) return fail("Memory limit exceeded");

  Image out{w, h, layout, {}};
  out.pixels.resize(bytes);
  if (!native::read_pixels(img.get(), out.pixels.data(), out.pixels.size())) {
    native::forget_vips_error();
    return fail(std::string("Format error decoding ") + format_name(format));
  }
  return orient(std::move(out), orientation);
}

// Sample conversions to 8 bits, as every caller of to_rgb8/to_rgba8 expects them.
template <class Get>
Image convert8(const Image& in, bool keep_alpha, Get get) {
  const uint32_t n = channels(in.layout);
  const bool grey = n <= 2, alpha = has_alpha(in.layout);
  const uint32_t out_n = keep_alpha ? 4 : 3;
  Image out{in.width, in.height, keep_alpha ? Layout::Rgba8 : Layout::Rgb8, {}, in.file_width, in.file_height};
  const size_t count = size_t{in.width} * in.height;
  out.pixels.resize(count * out_n);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* o = &out.pixels[i * out_n];
    size_t s = i * n;
    if (grey) {
      o[0] = o[1] = o[2] = get(s);
    } else {
      o[0] = get(s), o[1] = get(s + 1), o[2] = get(s + 2);
    }
    if (keep_alpha) o[3] = alpha ? get(s + n - 1) : 255;
  }
  return out;
}

Image to_8bit(const Image& in, bool keep_alpha) {
  const uint8_t* p = in.pixels.data();
  switch (sample_bytes(in.layout)) {
    case 1:
      return convert8(in, keep_alpha, [p](size_t i) { return p[i]; });
    case 2:
      return convert8(in, keep_alpha, [p](size_t i) {
        uint16_t v;
        std::memcpy(&v, p + i * 2, 2);
        return static_cast<uint8_t>((uint32_t{v} + 128) / 257);
      });
    default:
      return convert8(in, keep_alpha, [p](size_t i) {
        float v;
        std::memcpy(&v, p + i * 4, 4);
        if (!(v > 0)) v = 0;  // NaN too
        return static_cast<uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
      });
  }
}

// --- JPEG ---------------------------------------------------------------------------------------

struct JpegSink {
  jpeg_destination_mgr mgr;
  std::vector<uint8_t>* out;
  uint8_t buffer[65536];
};

void sink_init(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  s->mgr.next_output_byte = s->buffer;
  s->mgr.free_in_buffer = sizeof s->buffer;
}
boolean sink_flush(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  s->out->insert(s->out->end(), s->buffer, s->buffer + sizeof s->buffer);
  sink_init(c);
  return TRUE;
}
void sink_term(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  s->out->insert(s->out->end(), s->buffer, s->buffer + (sizeof s->buffer - s->mgr.free_in_buffer));
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
void jpeg_fatal(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// Baseline JFIF, Y/Cb/Cr each sampled 1 x 1, the standard tables scaled for quality 80, standard
// Huffman tables, no other markers. Only plain C objects live in this frame, so the error jump
// skips no destructor. Returns false with `message` filled on failure.
bool encode_jpeg(const uint8_t* rgb, uint32_t w, uint32_t h, std::vector<uint8_t>* out, char* message) {
  jpeg_compress_struct c;
  JpegError err;
  JpegSink sink;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fatal;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, sizeof err.message);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  sink.mgr.init_destination = sink_init;
  sink.mgr.empty_output_buffer = sink_flush;
  sink.mgr.term_destination = sink_term;
  sink.out = out;
  c.dest = &sink.mgr;
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.write_JFIF_header = TRUE;
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb + size_t{c.next_scanline} * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Decodes a 480 x 360 JPEG at half its size into `half` (240 x 180 RGB), the decoder scaling each
// block as it reads it: no whole-size pixels, no libvips (which would set up its caches and
// threads in the process that asks, the shell's). Like encode_jpeg, only plain C objects live in
// this frame. Returns false with `message` filled for a file that is no such JPEG.
bool decode_half_jpeg(const std::string& file, Image& half, char* message) {
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fatal;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, sizeof err.message);
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&c, TRUE);
  if (c.image_width != kThumbWidth || c.image_height != kThumbHeight) {
    std::snprintf(message, JMSG_LENGTH_MAX, "Not a thumbnail");
    jpeg_destroy_decompress(&c);
    return false;
  }
  c.out_color_space = JCS_RGB;
  c.scale_num = 1;
  c.scale_denom = 2;
  jpeg_start_decompress(&c);
  if (c.output_width != half.width || c.output_height != half.height || c.output_components != 3) {
    std::snprintf(message, JMSG_LENGTH_MAX, "Not a thumbnail");
    jpeg_destroy_decompress(&c);
    return false;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = half.pixels.data() + size_t{c.output_scanline} * half.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

}  // namespace

namespace {

Result<Image> decode_within(const std::string& path, std::optional<Fit> fit, const sys::Env& env) {
  if (env.cloud_only(path)) return fail("Image is only in the cloud");
  std::string ext = library::extension(path);
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp") {
    Format named = ext == "png" ? Format::Png : ext == "webp" ? Format::Webp : Format::Jpeg;
    auto strict = decode_strict(path, named, fit);
    if (strict) return strict;
    if (auto native = native::decode(path, fit)) return native;
    return strict;
  }
  return native::decode(path, fit);
}

}  // namespace

Result<Image> decode(const std::string& path, const sys::Env& env) { return decode_within(path, std::nullopt, env); }

Image to_rgb8(const Image& image) {
  if (image.layout == Layout::Rgb8) return image;
  return to_8bit(image, false);
}

Image to_rgb8(Image&& image) {
  if (image.layout == Layout::Rgb8) return std::move(image);
  return to_8bit(image, false);
}

Image to_rgba8(const Image& image) {
  if (image.layout == Layout::Rgba8) return image;
  return to_8bit(image, true);
}

Image resize_area(const Image& rgb, uint32_t width, uint32_t height) {
  const uint32_t w = rgb.width, h = rgb.height;
  Image out{width, height, Layout::Rgb8, std::vector<uint8_t>(size_t{width} * height * 3)};
  if (w == 0 || h == 0 || width == 0 || height == 0) return out;
  const uint8_t* src = rgb.pixels.data();
  auto at = [&](uint32_t x, uint32_t y) { return src + (size_t{y} * w + x) * 3; };
  auto fract = [](float v) { return v - std::trunc(v); };
  const float rx = static_cast<float>(w) / static_cast<float>(width);
  const float ry = static_cast<float>(h) / static_cast<float>(height);

  for (uint32_t oy = 0; oy < height; ++oy) {
    const float bottom_f = static_cast<float>(oy) * ry;
    const float top_f = bottom_f + ry;
    const uint32_t bottom = std::min(static_cast<uint32_t>(std::ceil(bottom_f)), h - 1);
    const uint32_t top = std::clamp(static_cast<uint32_t>(std::ceil(top_f)), bottom, h);
    for (uint32_t ox = 0; ox < width; ++ox) {
      const float left_f = static_cast<float>(ox) * rx;
      const float right_f = left_f + rx;
      const uint32_t left = std::min(static_cast<uint32_t>(std::ceil(left_f)), w - 1);
      const uint32_t right = std::clamp(static_cast<uint32_t>(std::ceil(right_f)), left, w);
      uint8_t* o = &out.pixels[(size_t{oy} * width + ox) * 3];

      if (bottom != top && left != right) {
        // Whole source pixels both ways: their rounded mean.
        uint64_t sum[3] = {0, 0, 0};
        for (uint32_t y = bottom; y < top; ++y)
          for (uint32_t x = left; x < right; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += at(x, y)[c];
        const uint64_t n = uint64_t{right - left} * (top - bottom);
        for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      } else if (bottom != top) {
        // Whole pixels only vertically: mix the column sums of right - 1 and right.
        const float f = (fract(left_f) + fract(right_f)) / 2.0f;
        uint64_t a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (uint32_t y = bottom; y < top; ++y)
          for (int c = 0; c < 3; ++c) a[c] += at(right - 1, y)[c], b[c] += at(right, y)[c];
        const float fa = (1.0f - f) / static_cast<float>(top - bottom), fb = f / static_cast<float>(top - bottom);
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<uint8_t>(fa * static_cast<float>(a[c]) + fb * static_cast<float>(b[c]));
      } else if (left != right) {
        // Whole pixels only horizontally: mix the row sums of top - 1 and top.
        const float f = (fract(top_f) + fract(bottom_f)) / 2.0f;
        uint64_t a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (uint32_t x = left; x < right; ++x)
          for (int c = 0; c < 3; ++c) a[c] += at(x, top - 1)[c], b[c] += at(x, top)[c];
        const float fa = (1.0f - f) / static_cast<float>(right - left), fb = f / static_cast<float>(right - left);
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<uint8_t>(fa * static_cast<float>(a[c]) + fb * static_cast<float>(b[c]));
      } else {
        // Inside one source pixel: bilinear between its four neighbours.
        const float fv = (fract(top_f) + fract(bottom_f)) / 2.0f;
        const float fh = (fract(left_f) + fract(right_f)) / 2.0f;
        const uint8_t* bl = at(right - 1, top - 1);
        const uint8_t* tl = at(right - 1, top);
        const uint8_t* br = at(right, top - 1);
        const uint8_t* tr = at(right, top);
        const float w_tr = fv * fh, w_tl = fv * (1.0f - fh), w_br = (1.0f - fv) * fh, w_bl = (1.0f - fv) * (1.0f - fh);
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<uint8_t>(w_br * static_cast<float>(br[c]) + w_tr * static_cast<float>(tr[c]) +
                                      w_bl * static_cast<float>(bl[c]) + w_tl * static_cast<float>(tl[c]));
      }
    }
  }
  return out;
}

namespace {

Result<StagedThumbnail> stage_written(const Image& rgb, const std::string& path, uint32_t width, uint32_t height) {
  if (rgb.layout != Layout::Rgb8) return stage_written(to_rgb8(rgb), path, width, height);
  if (rgb.width == 0 || rgb.height == 0 || width == 0 || height == 0 ||
      rgb.pixels.size() != size_t{rgb.width} * rgb.height * 3)
    return fail("Image has no pixels");
  Image resized = resize_area(rgb, width, height);
  std::vector<uint8_t> jpeg;
  char message[JMSG_LENGTH_MAX] = {};
  if (!encode_jpeg(resized.pixels.data(), width, height, &jpeg, message)) return fail(std::string(message));

  // A temporary name of its own for every write, so two writers of the same thumbnail never
  // share a file; readers see the old or the new file under the final name, never a part.
  files::Temp temp = TRY(files::create_temp_beside(path));
  StagedThumbnail staged;
  staged.temp = temp.path;  // from here on, the temporary file goes with `staged` on any failure
  staged.path = path;
  TRY(files::write_all(temp.fd.fd, jpeg.data(), jpeg.size()));
  TRY(files::sync(temp.fd.fd));
  if (::close(temp.fd.release()) != 0 && errno != EINTR) return fail(file_error(errno, path));
  return staged;
}

}  // namespace

StagedThumbnail::StagedThumbnail(StagedThumbnail&& other) noexcept
    : temp(std::exchange(other.temp, {})), path(std::move(other.path)) {}

StagedThumbnail& StagedThumbnail::operator=(StagedThumbnail&& other) noexcept {
  if (this != &other) {
    if (!temp.empty()) ::unlink(temp.c_str());
    temp = std::exchange(other.temp, {});
    path = std::move(other.path);
  }
  return *this;
}

StagedThumbnail::~StagedThumbnail() {
  if (!temp.empty()) ::unlink(temp.c_str());
}

Result<void> place(StagedThumbnail staged) {
  if (::rename(staged.temp.c_str(), staged.path.c_str()) != 0) return fail(file_error(errno, staged.path));
  staged.temp.clear();
  return {};
}

Result<void> write_thumbnail(const Image& rgb, const std::string& path, uint32_t width, uint32_t height) {
  return place(TRY(stage_written(rgb, path, width, height)));
}

Result<StagedThumbnail> stage_thumbnail(const std::string& source, const std::string& path) {
  // Only a small copy is needed: a large JPEG photo is decoded reduced, for a fraction of the work.
  Image decoded = TRY(decode_within(source, Fit{kThumbWidth, kThumbHeight}, sys::real_env()));
  return stage_written(to_rgb8(std::move(decoded)), path, kThumbWidth, kThumbHeight);
}

Result<void> thumbnail(const std::string& source, const std::string& path) {
  return place(TRY(stage_thumbnail(source, path)));
}

Result<std::string> half_thumbnail(const std::string& path) {
  std::string file = TRY(files::read_all(path));
  Image half{kThumbWidth / 2, kThumbHeight / 2, Layout::Rgb8,
             std::vector<uint8_t>(size_t{kThumbWidth / 2} * (kThumbHeight / 2) * 3)};
  char message[JMSG_LENGTH_MAX] = {};
  if (!decode_half_jpeg(file, half, message)) return fail(std::string(message));
  std::vector<uint8_t> jpeg;
  if (!encode_jpeg(half.pixels.data(), half.width, half.height, &jpeg, message)) return fail(std::string(message));
  return std::string(jpeg.begin(), jpeg.end());
}

Result<void> evict_cache(const std::string& folder, uint64_t limit_mb) {
  TRY(files::check_path(folder));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(file_error(errno, folder));
  struct Entry {
    timespec mtime;
    uint64_t size;
    std::string name;
  };
  std::vector<Entry> entries;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.ends_with("-full.jpg")) continue;
    entries.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), std::string(name)});
  }

  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  const uint64_t limit = limit_mb > std::numeric_limits<uint64_t>::max() / 1048576
                             ? std::numeric_limits<uint64_t>::max()
                             : limit_mb * 1048576;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const Entry& e : entries) {
    if (total <= limit) break;
    if (::unlinkat(dfd, e.name.c_str(), 0) == 0) total -= std::min(total, e.size);
  }
  ::closedir(dir);
  return {};
}

}  // namespace tavrine::library
