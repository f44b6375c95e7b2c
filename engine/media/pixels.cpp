// The facts of each pixel layout.
#include "engine/media/pixels.hpp"

namespace tavrine::library {

// Switches give samples per pixel and bytes per sample; their product is the pixel's size, so
// Rgba16 takes 4 x 2 = 8 bytes.
uint32_t channels(Layout layout) {
  switch (layout) {
    case Layout::L8:
    case Layout::L16:
      return 1;
    case Layout::La8:
    case Layout::La16:
      return 2;
    case Layout::Rgb8:
    case Layout::Rgb16:
    case Layout::Rgb32F:
      return 3;
    case Layout::Rgba8:
    case Layout::Rgba16:
    case Layout::Rgba32F:
      return 4;
  }
  // Reached only by a value outside the enumerators, which then counts as three channels.
  return 3;
}

uint32_t sample_bytes(Layout layout) {
  switch (layout) {
    case Layout::L8:
    case Layout::La8:
    case Layout::Rgb8:
    case Layout::Rgba8:
      return 1;
    case Layout::L16:
    case Layout::La16:
    case Layout::Rgb16:
    case Layout::Rgba16:
      return 2;
    case Layout::Rgb32F:
    case Layout::Rgba32F:
      return 4;
  }
  return 1;
}

// Inferred from the count alone, so a new two- or four-channel layout without alpha would break
// this.
bool has_alpha(Layout layout) { return channels(layout) == 2 || channels(layout) == 4; }

}  // namespace tavrine::library
