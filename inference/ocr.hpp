#pragma once
// Text recognition of the recognition worker, and the choice of the languages it reads in.
//
// Recognition runs on Tesseract (LSTM). Languages are named by tags such as "en-US" or "zh-Hans"
// everywhere above this module; a fixed table maps each tag to the Tesseract language pack that
// reads it, and a language counts as supported when its pack is installed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/types.hpp"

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

// Reads one environment variable; nullopt when it is not set. Tests pass their own.
using Env = std::function<std::optional<std::string>(const char* name)>;
Env process_env();

// One tag of the table and the Tesseract pack that reads it.
struct Language {
  const char* tag;
  const char* code;
};
// Every language the recogniser can be asked for, in the order in which they are offered.
const std::vector<Language>& language_table();

// The folder of the language packs: TESSDATA_PREFIX when set, else the system's.
std::string tessdata_dir(const Env& env);

// Tags whose pack is installed in `tessdata`, in table order; "en-US" alone when none is.
std::vector<std::string> supported_languages(const std::string& tessdata);
std::vector<std::string> supported_languages();

// The user's preferred languages from the locale: LANGUAGE's list when it names any, else the
// first of LC_ALL, LC_MESSAGES and LANG that is set ("de_DE.UTF-8" becomes "de-DE"). The C and
// POSIX locales name no language.
std::vector<std::string> system_languages(const Env& env);
std::vector<std::string> system_languages();

// Maps requested tags onto supported ones: exact match (ASCII case ignored), else the first
// supported tag of the same primary language (for Chinese, of the same script); no repeats;
// "en-US" added when no English tag results and it is supported.
std::vector<std::string> resolve_languages(const std::vector<std::string>& requested,
                                           const std::vector<std::string>& supported);

// The languages to recognise with: the requested ones, or the system's when none are requested,
// resolved against the supported ones.
std::vector<std::string> active_languages(const std::vector<std::string>& requested, const Env& env);
std::vector<std::string> active_languages(const std::vector<std::string>& requested);

// TAVRINE_OCR_LANGUAGES split at every comma, each piece trimmed; empty pieces stay.
std::vector<std::string> languages_from_env(std::string_view value);
// The worker's languages: TAVRINE_OCR_LANGUAGES when it is set, valid UTF-8 and not blank, else
// the active languages of an empty request.
std::vector<std::string> worker_languages(const Env& env);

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
