#pragma once
// Decoded pixels: the record every decoder produces and every consumer reads, below both the
// platform decoders (engine/media/native) and the image pipeline built on them (engine/media/images).

#include <cstdint>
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
};

}  // namespace tavrine::library
