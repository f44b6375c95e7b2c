#pragma once
// The platform layer for pixels: the native image decoder (libvips with only the loaders we mean,
// chosen by the file's content, plus a small BMP reader), PDF page counts and renders (Poppler
// over cairo), and the drawing surface both share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/media/pixels.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

typedef struct _VipsImage VipsImage;
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace tavrine::native {

// Image formats recognised from a file's first bytes. Only these ever reach a decoder.
enum class Format { Unknown, Jpeg, Png, Webp, Tiff, Gif, Bmp, Heif };

// Recognises the format from at least the first 64 bytes of a file (fewer when it is shorter).
Format sniff(std::string_view head);

// The most one decode may allocate: the frames its loader holds at once (frames times frame size)
// and the pixels it hands back, together. A file whose header asks for more is refused with
// "Memory limit exceeded" before any pixel is decoded. A file of a few bytes can declare a frame
// of hundreds of millions of pixels, and the pixel limits alone let such a file take gigabytes.
inline constexpr uint64_t kDecodeBudget = uint64_t{256} << 20;

// A size a decoded image is to be reduced to, when only a reduced copy is wanted (a thumbnail).
struct Fit {
  uint32_t width = 0, height = 0;
};

// Decodes any supported image to 8-bit RGB with its orientation applied, the long side scaled down
// to at most 8192 and transparency composed over white, within kDecodeBudget. With `fit`, the
// image is reduced further, to no less than twice `fit` on both sides, and reduced while it is
// loaded where the format allows (a JPEG decoded at a fraction of its size, a WebP scaled by its
// decoder, other formats read a strip at a time into the reduction), so that a huge image makes
// a thumbnail without ever being held whole.
Result<library::Image> decode(const std::string& path, std::optional<Fit> fit = std::nullopt);

// The number of pages of a PDF.
Result<uint32_t> pdf_page_count(const std::string& path);

// Renders page `page` (from 1) of a PDF, its crop box with the page's rotation fitted into a white
// surface `width` (clamped to 64..8192) wide and as tall as the page's proportions ask (64..8192).
Result<library::Image> render_pdf_page(const std::string& path, uint32_t page, uint32_t width);

// The file URI of a path, relative paths taken from the working folder. "Invalid file path" when
// the path is empty or holds a NUL byte.
Result<std::string> file_url(const std::string& path);

// A drawing surface over a caller's buffer of width x height 32-bit pixels (cairo's ARGB32: one
// machine-order word 0xAARRGGBB a pixel, alpha premultiplied). The buffer must outlive it.
struct Surface {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  Surface() = default;
  Surface(Surface&& o) noexcept;
  Surface& operator=(Surface&&) = delete;
  ~Surface();
};
Result<Surface> bitmap_context(uint8_t* buffer, uint32_t width, uint32_t height);

// The surface's pixels as 8-bit RGB (the alpha byte dropped).
library::Image rgba_to_rgb(const uint8_t* buffer, uint32_t width, uint32_t height);

// libvips, shared by both image decoding paths.
struct VipsUnref {
  void operator()(VipsImage* image) const;
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// Opens a regular file for reading (close-on-exec); anything else (folder, FIFO, device) is an error.
Result<files::Fd> open_regular(const std::string& path);

// Starts libvips once for the process, with every loader blocked but those of `Format`, and
// its operation cache off (the same path may hold new content at the next call).
Result<void> start_vips();

// Reads the header of an image of a known format from an open descriptor (which must stay open
// while the image is used); pixels are decoded when the image is written out. Truncated data is
// an error. The error is libvips's own first message. A JPEG can be decoded at a half, a quarter
// or an eighth of its size (`jpeg_shrink` 2, 4 or 8) for a fraction of the work, and a WebP at any
// `webp_scale` up to 1 by its own decoder.
Result<VipsPtr> load(int fd, Format format, int jpeg_shrink = 1, double webp_scale = 1.0);

// Decodes every pixel of `image` into `out` (exactly width x height x bands x sample bytes),
// top to bottom on the calling thread, so that a failing tile always fails the call.
bool read_pixels(VipsImage* image, uint8_t* out, size_t size);

// Clears libvips's error buffer, which would otherwise grow with every failed file. Its messages
// are not used: the buffer is shared by every thread.
void forget_vips_error();

}  // namespace tavrine::native
