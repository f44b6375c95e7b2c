#pragma once
// Decoded pixels: the record every decoder produces and every consumer reads, below both the
// platform decoders (engine/media/native) and the image pipeline built on them (engine/media/images).

#include <cstdint>
#include <utility>
#include <vector>

namespace tavrine::library {

// The pixel layouts a decoder may produce. 16-bit and float samples are stored in the machine's
// byte order.
enum class Layout : uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

uint32_t channels(Layout layout);
uint32_t sample_bytes(Layout layout);
bool has_alpha(Layout layout);

// Pixel rows from the top, each directly after the previous one.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  Layout layout = Layout::Rgb8;
  std::vector<uint8_t> pixels;
  // The upright size of the file the pixels came from, where a decoder reduced them to keep within
  // its limits; 0 x 0 when the pixels are the file's own size. The library stores the file's size.
  uint32_t file_width = 0;
  uint32_t file_height = 0;
};

// The size of the file an image was decoded from: its own pixels' unless a decoder reduced them.
inline std::pair<uint32_t, uint32_t> file_size(const Image& image) {
  if (image.file_width > 0 && image.file_height > 0) return {image.file_width, image.file_height};
  return {image.width, image.height};
}

}  // namespace tavrine::library
