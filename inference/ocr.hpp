#pragma once
// Text recognition of the recognition worker, on Tesseract (LSTM). The languages it reads in, named
// by tags such as "en-US", are chosen by engine/text/languages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/text/languages.hpp"
#include "engine/text/types.hpp"

namespace tavrine::ocr {

// The recognition input: 8-bit pixels, rows top to bottom, each pixel red, green, blue and, with
// four channels, a fourth byte that is ignored. The buffer belongs to the caller.
struct Pixels {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;      // bytes from the start of one row to the next
  uint32_t channels = 3;  // 3 (RGB) or 4 (RGBX/RGBA)
};

// One line as the recogniser reports it: its best text and confidence (0..1), and its box
// normalised to the image with the origin at the bottom-left.
struct Observation {
  std::string text;
  float confidence = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// Keeps the lines worth storing (confidence at least 0.3, at least one letter or digit) and
// turns each into a region with trimmed text and a top-left-origin box clamped to 0..1.
std::vector<TextRegion> regions_from(const std::vector<Observation>& observations);

// The Tesseract language string for the given tags, e.g. "eng+deu": blank tags are skipped, no
// tags means "en-US"; a tag outside the table, or whose pack is not installed, is an error.
Result<std::string> tesseract_languages(const std::vector<std::string>& tags, const std::string& tessdata);

// How many engines one recognition reads its lines with by default: up to 4, leaving two cores to
// the rest of the worker.
size_t default_engines();

// One recognition: the recognised lines in the recogniser's order. With more than one engine, one
// finds the lines of the page and `engines` engines, each on a thread of its own, read them; with
// one, a single engine reads the whole page. Engines for a language set are kept warm between calls
// and started afresh after a failure.
Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages,
                                               const std::string& tessdata, size_t engines);
Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages,
                                               const std::string& tessdata);
Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages);

// How many engines this process has started; lets tests see that engines are reused.
size_t engines_started();

}  // namespace tavrine::ocr
