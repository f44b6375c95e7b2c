#pragma once
// Screenshot-like pages for the benchmarks: a desktop window (a sidebar of folders, a heading,
// running text, a code block and a footer) drawn with cairo from a fixed vocabulary, in a light,
// dark or mixed palette, at any scale of 1440 x 900.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace tavrine::bench {

struct Palette {
  double ground, panel, code, ink, muted, sidebar_ink;
  bool operator==(const Palette&) const = default;
};
inline constexpr Palette kLight = {0.98, 0.93, 0.95, 0.10, 0.40, 0.15};
inline constexpr Palette kDark = {0.12, 0.16, 0.09, 0.88, 0.62, 0.85};
// A light page whose sidebar and code block are dark, as many editors and chat apps draw them.
inline constexpr Palette kMixed = {0.98, 0.15, 0.10, 0.10, 0.40, 0.88};

struct PageSpec {
  double scale = 1;
  Palette palette = kLight;
  std::string heading = "Quarterly revenue summary";
  unsigned seed = 42;  // picks the words
};

// 8-bit RGB pixels, rows from the top, and the words drawn (lower-cased), for recall figures.
struct Page {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::set<std::string> words;
};

Page draw_page(const PageSpec& spec);

// The pixels of a cairo RGB24 surface, with no words.
Page from_surface(cairo_surface_t* surface);

// Writes RGB pixels as a PNG; false when it cannot be written.
bool write_png(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, const std::string& path);

}  // namespace tavrine::bench
