// The filter that turns the recogniser's lines into stored regions, and the Tesseract language
// string of a set of tags.

#include "inference/ocr.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>

#include "engine/text/unicode.hpp"

namespace tavrine::ocr {

namespace {

// True once one code point is alphabetic or a number of any kind, so "½" counts as well as "7";
// text made only of punctuation or spaces, or empty text, gives false.
bool has_alphanumeric(std::string_view text) {
  for (char32_t cp : unicode::code_points(text)) {
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(static_cast<UChar32>(cp));
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
  }
  return false;
}

}  // namespace

std::vector<TextRegion> regions_from(const std::vector<Observation>& observations) {
  std::vector<TextRegion> regions;
  for (const auto& o : observations) {
    if (o.confidence < 0.3f || !has_alphanumeric(o.text)) continue;
    float x = static_cast<float>(o.x), y = static_cast<float>(o.y);
    float w = static_cast<float>(o.width), h = static_cast<float>(o.height);
    auto clamp = [](float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; };
    TextRegion region;
    region.text = std::string(unicode::trim(o.text));
    region.confidence = o.confidence;
    // Moves the origin from bottom-left to top-left: a box with y 0.7 and height 0.2 gets the top
    // 1 - 0.7 - 0.2 = 0.1. Each of the four values is clamped on its own.
    region.rect = {clamp(x), clamp(1.0f - y - h), clamp(w), clamp(h)};
    regions.push_back(std::move(region));
  }
  return regions;
}

Result<std::string> tesseract_languages(const std::vector<std::string>& tags, const std::string& tessdata) {
  std::vector<std::string> codes;
  bool any = false;
  for (const auto& raw : tags) {
    std::string_view tag = unicode::trim(raw);
    if (tag.empty()) continue;
    // Set before the lookup, so an unknown tag ends in an error and only an empty or all-blank
    // list reaches the default.
    any = true;
    const Language* language = find_language(tag);
    if (!language) return fail("Text recognition failed: unsupported language \"" + std::string(tag) + "\"");
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // installed.
    std::error_code ec;
    auto pack = std::filesystem::path(tessdata) / (std::string(language->code) + ".traineddata");
    if (!std::filesystem::is_regular_file(pack, ec))
      return fail("Text recognition failed: the language pack for \"" + std::string(tag) + "\" is not installed (" +
                  pack.string() + ")");
    // Tags sharing a code add it once, in first-seen order. The order matters to `recognize_once`,
    // whose engine key contains the joined string.
    if (std::find(codes.begin(), codes.end(), language->code) == codes.end()) codes.emplace_back(language->code);
  }
  // Recurses once at most, since "en-US" is not blank, and its pack is checked like any other.
  if (!any) return tesseract_languages({"en-US"}, tessdata);
  std::string joined;
  for (const auto& code : codes) joined += (joined.empty() ? "" : "+") + code;
  return joined;
}

}  // namespace tavrine::ocr
