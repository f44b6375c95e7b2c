// The platform layer for pixels. Files from watched folders are untrusted: a file only ever reaches
// the one libvips loader that its content names, every other loader (SVG, PDF, ImageMagick, ...)
// stays blocked for the whole process, and each loader reads through our own descriptor.

#include "engine/media/native.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/sys/files.hpp"

namespace tavrine::native {
namespace {

using library::Image;
using library::Layout;

// The native decoder's long side, and the most pixels it agrees to decode to get there: a
// few bytes of compressed data can claim billions of pixels, and each one costs time.
constexpr uint32_t kNativeLongSide = 8192;
constexpr uint64_t kNativeMaxPixels = uint64_t{1} << 29;
// A BMP is held whole in memory, compressed size being pixel size.
constexpr uint64_t kBmpMaxPixels = uint64_t{1} << 27;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_object(void* p) { g_object_unref(p); }
using PopplerDocumentPtr = std::unique_ptr<PopplerDocument, Freer<void, unref_object>>;
using PopplerPagePtr = std::unique_ptr<PopplerPage, Freer<void, unref_object>>;
using VipsSourcePtr = std::unique_ptr<VipsSource, Freer<void, unref_object>>;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads up to `size` bytes from the start of the file.
std::string read_head(int fd, size_t size) {
  std::string head(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, head.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

gint64 source_read(VipsSourceCustom*, void* buffer, gint64 length, void* user) {
  int fd = GPOINTER_TO_INT(user);
  while (true) {
    ssize_t n = ::read(fd, buffer, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

gint64 source_seek(VipsSourceCustom*, gint64 offset, int whence, void* user) {
  return ::lseek(GPOINTER_TO_INT(user), offset, whence);
}

// --- BMP ---------------------------------------------------------------------------------------
// libvips reads BMP only through ImageMagick, which stays blocked, so the few uncompressed
// variants in use are read here. The result is 8-bit RGBA.

struct Bitfield {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Bitfield(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!(m & 1)) m >>= 1, ++shift;
    while (m & 1) m >>= 1, ++bits;
  }
  uint8_t get(uint32_t v) const {
    if (!mask) return 255;
    uint32_t x = (v & mask) >> shift;
    uint32_t max = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    return static_cast<uint8_t>((uint64_t{x} * 255 + max / 2) / max);
  }
};

struct Bmp {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

Result<Bmp> read_bmp(int fd) {
  auto undecodable = [] { return fail("Image could not be decoded"); };
  // Headers, bit masks and palette fit in the first 4 KiB; the pixels are read once their size is known.
  std::string data = read_head(fd, 4096);
  auto d = reinterpret_cast<const uint8_t*>(data.data());
  size_t size = data.size();
  if (size < 26) return fail("Image has no frames");
  uint32_t pixel_offset = le32(d + 10);
  uint32_t header = le32(d + 14);
  int64_t w, h;
  uint32_t bpp, compression = 0, colours_used = 0;
  size_t palette_at = 14 + static_cast<size_t>(header);
  size_t palette_entry = 4;
  Bitfield red, green, blue, alpha;
  if (header == 12) {
    w = le16(d + 18);
    h = le16(d + 20);
    bpp = le16(d + 24);
    palette_entry = 3;
  } else if (header >= 40 && header <= 124 && size >= 14 + size_t{header}) {
    w = static_cast<int32_t>(le32(d + 18));
    h = static_cast<int32_t>(le32(d + 22));
    bpp = le16(d + 28);
    compression = le32(d + 30);
    colours_used = le32(d + 46);
    if (compression == 3 || compression == 6) {
      size_t masks = header >= 52 ? 54 : 14 + size_t{header};
      size_t count = compression == 6 || header >= 56 ? 4 : 3;
      if (size < masks + 4 * count) return undecodable();
      red = Bitfield(le32(d + masks));
      green = Bitfield(le32(d + masks + 4));
      blue = Bitfield(le32(d + masks + 8));
      if (count == 4) alpha = Bitfield(le32(d + masks + 12));
      if (header == 40) palette_at += 4 * count;
    } else if (compression != 0) {
      return undecodable();  // run-length and embedded JPEG/PNG variants
    }
  } else {
    return fail("Image has no frames");
  }
  bool top_down = h < 0;
  h = std::abs(h);
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kBmpMaxPixels)
    return fail("Image dimensions out of range");
  // The file's pixels and their RGBA copy are both held whole.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 8 > kDecodeBudget) return fail("Memory limit exceeded");
  if (bpp == 16 && compression == 0) red = Bitfield(0x7c00), green = Bitfield(0x3e0), blue = Bitfield(0x1f);
  if (bpp == 32 && compression == 0) red = Bitfield(0xff0000), green = Bitfield(0xff00), blue = Bitfield(0xff);
  bool bitfields = bpp == 16 || bpp == 32;
  if (bitfields && (!red.mask || !green.mask || !blue.mask)) return undecodable();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return undecodable();

  std::vector<uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    uint32_t count = colours_used ? colours_used : 1u << bpp;
    count = std::min(count, 1u << bpp);
    if (palette_at + size_t{count} * palette_entry > size) return undecodable();
    palette.assign((size_t{1} << bpp) * 3, 0);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = d + palette_at + size_t{i} * palette_entry;
      palette[i * 3] = e[2], palette[i * 3 + 1] = e[1], palette[i * 3 + 2] = e[0];
    }
  }

  uint64_t stride = (static_cast<uint64_t>(w) * bpp + 31) / 32 * 4;
  uint64_t needed = uint64_t{pixel_offset} + stride * static_cast<uint64_t>(h);
  if (needed > size) {
    // The offset is the file's own word: a few bytes must not make us reserve gigabytes.
    struct stat st;
    if (::fstat(fd, &st) != 0 || needed > static_cast<uint64_t>(st.st_size)) return undecodable();
    data = read_head(fd, needed);
    d = reinterpret_cast<const uint8_t*>(data.data());
    size = data.size();
  }
  if (needed > size) return undecodable();
  Bmp out{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
  out.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = d + pixel_offset + stride * static_cast<uint64_t>(top_down ? y : h - 1 - y);
    uint8_t* o = out.rgba.data() + static_cast<size_t>(y * w * 4);
    for (int64_t x = 0; x < w; ++x, o += 4) {
      if (bpp <= 8) {
        uint64_t bit = static_cast<uint64_t>(x) * bpp;
        unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(o, &palette[index * 3], 3);
        o[3] = 255;
      } else if (bpp == 24) {
        const uint8_t* p = row + x * 3;
        o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = 255;
      } else {
        uint32_t v = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
        o[0] = red.get(v), o[1] = green.get(v), o[2] = blue.get(v), o[3] = alpha.get(v);
      }
    }
  }
  return out;
}

// --- decoding to RGB ---------------------------------------------------------------------------

// The largest size a decoded image keeps, its proportions kept within it.
struct Box {
  uint32_t width = kNativeLongSide, height = kNativeLongSide;
};

// The box the decoded image is fitted into: a long side of at most 8192 and, with `fit`, no more
// than it takes to leave twice `fit` on both sides, so that the area-averaging resize after it
// keeps a thumbnail as sharp as from the full image.
Box reduced_box(uint64_t width, uint64_t height, std::optional<Fit> fit) {
  double scale = std::min(1.0, double(kNativeLongSide) / double(std::max(width, height)));
  if (fit) scale = std::min(scale, std::max(2.0 * fit->width / double(width), 2.0 * fit->height / double(height)));
  auto side = [&](uint64_t v) {
    return static_cast<uint32_t>(std::clamp<double>(std::ceil(double(v) * scale), 1.0, kNativeLongSide));
  };
  return Box{side(width), side(height)};
}

// What the loader of `format` holds while it decodes the (already reduced) image: whole frames for
// the formats decoded a frame at a time (a GIF's canvas, a WebP's frame, an animation's previous
// frame beside it, a HEIF image, an interlaced PNG), a strip for the rest.
uint64_t loader_bytes(VipsImage* image, Format format) {
  uint64_t frame = uint64_t(vips_image_get_width(image)) * uint64_t(vips_image_get_height(image)) *
                   std::max<uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image), 4);
  bool animated = vips_image_get_n_pages(image) > 1;
  int interlaced = 0;
  switch (format) {
    case Format::Gif:
    case Format::Webp:
      return frame * (animated ? 2 : 1);
    case Format::Heif:
      return frame;
    case Format::Png:
      if (vips_image_get_typeof(image, "interlaced") && !vips_image_get_int(image, "interlaced", &interlaced) &&
          interlaced)
        return frame;
      return 0;
    default:
      return 0;
  }
}

// Orientation, the long side, sRGB, white under transparency, 8-bit RGB, fitted into `box`.
Result<Image> finish_rgb(VipsImage* in, Box box = {}) {
  auto broken = [] {
    forget_vips_error();
    return fail("Image could not be decoded");
  };
  VipsImage* t = nullptr;
  if (vips_thumbnail_image(in, &t, static_cast<int>(box.width), "height", static_cast<int>(box.height), "size",
                           VIPS_SIZE_DOWN, nullptr))
    return broken();
  VipsPtr img(t);
  // Bands without a known colour meaning (some TIFFs) are taken as they are.
  if (vips_colourspace_issupported(img.get())) {
    if (vips_colourspace(img.get(), &t, VIPS_INTERPRETATION_sRGB, nullptr)) return broken();
    img.reset(t);
  }
  if (vips_image_hasalpha(img.get())) {
    double white[3] = {255, 255, 255};
    VipsArrayDouble* background = vips_array_double_new(white, 3);
    int rc = vips_flatten(img.get(), &t, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    if (rc) return broken();
    img.reset(t);
  }
  if (vips_cast_uchar(img.get(), &t, nullptr)) return broken();
  img.reset(t);
  if (vips_image_get_bands(img.get()) != 3) {
    if (vips_image_get_bands(img.get()) > 3 ? vips_extract_band(img.get(), &t, 0, "n", 3, nullptr)
                                            : vips_bandjoin_const1(img.get(), &t, 0, nullptr))
      return broken();
    img.reset(t);
  }
  int width = vips_image_get_width(img.get()), height = vips_image_get_height(img.get());
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return fail("Image dimensions out of range");
  Image out{static_cast<uint32_t>(width), static_cast<uint32_t>(height), Layout::Rgb8, {}};
  out.pixels.resize(size_t{out.width} * out.height * 3);
  if (!read_pixels(img.get(), out.pixels.data(), out.pixels.size())) return broken();
  return out;
}

}  // namespace

void VipsUnref::operator()(VipsImage* image) const {
  if (image) g_object_unref(image);
}

bool read_pixels(VipsImage* image, uint8_t* out, size_t size) {
  const int width = vips_image_get_width(image), height = vips_image_get_height(image);
  const size_t line = VIPS_IMAGE_SIZEOF_LINE(image);
  if (size != line * static_cast<size_t>(height)) return false;
  VipsRegion* region = vips_region_new(image);
  if (!region) return false;
  bool ok = true;
  constexpr int kStrip = 64;
  for (int y = 0; ok && y < height; y += kStrip) {
    VipsRect rect{0, y, width, std::min(kStrip, height - y)};
    ok = vips_region_prepare(region, &rect) == 0;
    for (int row = 0; ok && row < rect.height; ++row)
      std::memcpy(out + static_cast<size_t>(y + row) * line, VIPS_REGION_ADDR(region, 0, y + row), line);
  }
  g_object_unref(region);
  return ok;
}

void forget_vips_error() { vips_error_clear(); }

Result<files::Fd> open_regular(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  files::Fd fd = TRY(files::open(path, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(file_error(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(file_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
  return fd;
}

Result<void> start_vips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (VIPS_INIT("tavrine") != 0) return;
    // Failures come back as values; libvips's warnings about damaged files would only be noise.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const char*, GLogLevelFlags, const char*, void*) {}, nullptr);
    // The same path may hold new content at the next call, so nothing is cached by file name.
    vips_cache_set_max(0);
    // Every pixel is pulled on the calling thread (read_pixels), so worker threads would add no
    // speed; but a sequential load and a large reduction size their line caches by the number of
    // threads, and with one per core a huge image's thumbnail took several hundred megabytes.
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp", "VipsForeignLoadTiff",
                             "VipsForeignLoadNsgif", "VipsForeignLoadHeif"})
      vips_operation_block_set(name, FALSE);
    ok = true;
  });
  if (!ok) return fail("The image library could not be started");
  return {};
}

Format sniff(std::string_view h) {
  auto starts = [&](std::string_view s, size_t at = 0) {
    return h.size() >= at + s.size() && h.substr(at, s.size()) == s;
  };
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::Png;
  if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
    return Format::Tiff;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (starts("BM")) return Format::Bmp;
  if (starts("ftyp", 4)) {
    // The major brand, then the compatible brands of the file-type box.
    auto b = reinterpret_cast<const uint8_t*>(h.data());
    size_t box = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
    size_t end = std::min(h.size(), box);
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
      std::string_view brand = h.substr(at, 4);
      for (std::string_view known :
           {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif", "avis"})
        if (brand == known) return Format::Heif;
    }
  }
  return Format::Unknown;
}

Result<VipsPtr> load(int fd, Format format, int jpeg_shrink, double webp_scale) {
  TRY(start_vips());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(os_error(errno));
  VipsSourcePtr source(VIPS_SOURCE(vips_source_custom_new()));
  g_signal_connect(source.get(), "read", G_CALLBACK(source_read), GINT_TO_POINTER(fd));
  g_signal_connect(source.get(), "seek", G_CALLBACK(source_seek), GINT_TO_POINTER(fd));
  VipsImage* out = nullptr;
  VipsSource* s = source.get();
  int rc = -1;
  const auto strict = VIPS_FAIL_ON_TRUNCATED;
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  switch (format) {
    case Format::Jpeg:
      rc = vips_jpegload_source(s, &out, "fail_on", strict, "access", access, "shrink", jpeg_shrink, nullptr);
      break;
    case Format::Png:
      rc = vips_pngload_source(s, &out, "fail_on", strict, "access", access, nullptr);
      break;
    case Format::Webp:
      rc = vips_webpload_source(s, &out, "fail_on", strict, "access", access, "scale", webp_scale, nullptr);
      break;
    case Format::Tiff:
      rc = vips_tiffload_source(s, &out, "fail_on", strict, "access", access, nullptr);
      break;
    case Format::Gif:
      rc = vips_gifload_source(s, &out, "fail_on", strict, "access", access, nullptr);
      break;
    case Format::Heif:
      rc = vips_heifload_source(s, &out, "fail_on", strict, "access", access, nullptr);
      break;
    case Format::Bmp:
    case Format::Unknown:
      return fail("The image format could not be determined");
  }
  if (rc != 0 || !out) {
    if (out) g_object_unref(out);
    forget_vips_error();
    return fail("The image could not be read");
  }
  return VipsPtr(out);
}

Result<Image> decode(const std::string& path, std::optional<Fit> fit) {
  TRY(file_url(path));
  TRY(start_vips());
  auto fd = open_regular(path);
  if (!fd) return fail("Unsupported or unreadable image");
  Format format = sniff(read_head(fd->fd, 64));
  if (format == Format::Unknown) return fail("Unsupported or unreadable image");

  if (format == Format::Bmp) {
    Bmp bmp = TRY(read_bmp(fd->fd));
    VipsPtr img(vips_image_new_from_memory(bmp.rgba.data(), bmp.rgba.size(), static_cast<int>(bmp.width),
                                           static_cast<int>(bmp.height), 4, VIPS_FORMAT_UCHAR));
    if (!img) {
      forget_vips_error();
      return fail("Image could not be decoded");
    }
    Image out = TRY(finish_rgb(img.get(), reduced_box(bmp.width, bmp.height, fit)));
    out.file_width = bmp.width, out.file_height = bmp.height;
    return out;
  }

  auto loaded = load(fd->fd, format);
  if (!loaded) return fail("Image has no frames");  // not even a readable header
  uint64_t width = uint64_t(vips_image_get_width(loaded->get()));
  uint64_t height = uint64_t(vips_image_get_height(loaded->get()));
  uint64_t pixels = width * height;
  if (pixels == 0 || pixels > kNativeMaxPixels) return fail("Image dimensions out of range");
  // The box is for the upright image, as the reduction turns it upright.
  int orientation = 1;
  if (vips_image_get_typeof(loaded->get(), VIPS_META_ORIENTATION) &&
      vips_image_get_int(loaded->get(), VIPS_META_ORIENTATION, &orientation))
    orientation = 1;
  if (orientation >= 5 && orientation <= 8) std::swap(width, height);
  Box box = reduced_box(width, height, fit);

  // Reduced while loading where the format can: a JPEG by a power of two that still leaves the
  // box, a WebP scaled by its decoder. Only the header has been read so far.
  double scale = std::min(double(box.width) / double(width), double(box.height) / double(height));
  if (format == Format::Jpeg && scale <= 0.5) {
    int shrink = scale <= 0.125 ? 8 : scale <= 0.25 ? 4 : 2;
    loaded = load(fd->fd, format, shrink);
  } else if (format == Format::Webp && scale < 1.0) {
    loaded = load(fd->fd, format, 1, scale);
  }
  if (!loaded) return fail("Image has no frames");
  VipsImage* img = loaded->get();
  uint64_t output = uint64_t{box.width} * box.height * 3;
  if (loader_bytes(img, format) + output > kDecodeBudget) return fail("Memory limit exceeded");
  Image out = TRY(finish_rgb(img, box));
  out.file_width = static_cast<uint32_t>(width), out.file_height = static_cast<uint32_t>(height);
  return out;
}

Result<std::string> file_url(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("Invalid file path");
  std::string absolute = path;
  if (path[0] != '/') {
    char* cwd = g_get_current_dir();
    absolute = std::string(cwd) + "/" + path;
    g_free(cwd);
  }
  GError* error = nullptr;
  char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    return fail("Invalid file path");
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

namespace {

Result<PopplerDocumentPtr> open_pdf(const std::string& path) {
  std::string uri = TRY(file_url(path));
  // Poppler opens the file itself: keep it away from FIFOs and devices.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("Unreadable PDF");
  GError* error = nullptr;
  PopplerDocumentPtr doc(poppler_document_new_from_file(uri.c_str(), nullptr, &error));
  g_clear_error(&error);
  if (!doc) return fail("Unreadable PDF");
  return doc;
}

}  // namespace

Result<uint32_t> pdf_page_count(const std::string& path) {
  PopplerDocumentPtr doc = TRY(open_pdf(path));
  int pages = poppler_document_get_n_pages(doc.get());
  return static_cast<uint32_t>(std::max(pages, 0));
}

Result<Image> render_pdf_page(const std::string& path, uint32_t page, uint32_t width) {
  PopplerDocumentPtr doc = TRY(open_pdf(path));
  int count = poppler_document_get_n_pages(doc.get());
  if (page == 0 || count < 0 || page > static_cast<uint32_t>(count)) return fail("PDF page missing");
  PopplerPagePtr p(poppler_document_get_page(doc.get(), static_cast<int>(page - 1)));
  if (!p) return fail("PDF page missing");

  // The crop box as displayed: a quarter turn swaps its sides.
  double shown_w = 0, shown_h = 0;
  poppler_page_get_size(p.get(), &shown_w, &shown_h);
  PopplerRectangle crop{};
  poppler_page_get_crop_box(p.get(), &crop);
  if (!(shown_w > 0) || !(shown_h > 0) || !(std::fabs(crop.x2 - crop.x1) > 0) || !(std::fabs(crop.y2 - crop.y1) > 0))
    return fail("PDF page has no size");

  uint32_t w = std::clamp<uint32_t>(width, 64, 8192);
  double rows = std::round(shown_h / shown_w * w);
  uint32_t h = static_cast<uint32_t>(std::clamp(rows, 64.0, 8192.0));

  std::vector<uint8_t> buffer(size_t{w} * h * 4, 255);
  {
    Surface surface = TRY(bitmap_context(buffer.data(), w, h));
    cairo_t* cr = surface.cr;
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_paint(cr);
    // Fit the page into the whole surface, proportions kept, centred.
    double scale = std::min(w / shown_w, h / shown_h);
    cairo_translate(cr, (w - shown_w * scale) / 2, (h - shown_h * scale) / 2);
    cairo_scale(cr, scale, scale);
    poppler_page_render(p.get(), cr);
    cairo_surface_flush(surface.surface);
  }
  return rgba_to_rgb(buffer.data(), w, h);
}

Surface::Surface(Surface&& o) noexcept : surface(o.surface), cr(o.cr) {
  o.surface = nullptr;
  o.cr = nullptr;
}

Surface::~Surface() {
  if (cr) cairo_destroy(cr);
  if (surface) cairo_surface_destroy(surface);
}

Result<Surface> bitmap_context(uint8_t* buffer, uint32_t width, uint32_t height) {
  if (!buffer || width == 0 || height == 0 || width > 32767 || height > 32767)
    return fail("Bitmap context could not be created");
  Surface s;
  s.surface = cairo_image_surface_create_for_data(buffer, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width * 4));
  if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) return fail("Bitmap context could not be created");
  s.cr = cairo_create(s.surface);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) return fail("Bitmap context could not be created");
  return s;
}

Image rgba_to_rgb(const uint8_t* buffer, uint32_t width, uint32_t height) {
  Image out{width, height, Layout::Rgb8, {}};
  size_t count = size_t{width} * height;
  out.pixels.resize(count * 3);
  for (size_t i = 0; i < count; ++i) {
    uint32_t px;
    std::memcpy(&px, buffer + i * 4, 4);
    out.pixels[i * 3] = static_cast<uint8_t>(px >> 16);
    out.pixels[i * 3 + 1] = static_cast<uint8_t>(px >> 8);
    out.pixels[i * 3 + 2] = static_cast<uint8_t>(px);
  }
  return out;
}

}  // namespace tavrine::native
