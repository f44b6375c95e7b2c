// Recognition languages: the tag table, installed packs, the locale and resolution.

#include "engine/text/languages.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/text/unicode.hpp"

namespace tavrine::ocr {

namespace {

// Tesseract's own default when TESSDATA_PREFIX is not set (Debian's tesseract-ocr 5).
constexpr const char* kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";

using unicode::equal_ascii_nocase;

// "de_DE.UTF-8" -> "de-DE", "sr_RS@latin" -> "sr-RS"; the C and POSIX locales name no language.
std::string locale_tag(std::string_view locale) {
  locale = unicode::trim(locale);
  // Cutting at the first "." or "@" must come before the test below, so that "C.UTF-8" is
  // recognised as the C locale. With neither character present the position is npos and the whole
  // name is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

}  // namespace

// The table is built on the first call and then stays unchanged, so `find_language` can hand out
// pointers into it. Row order matters beyond display: `supported_languages` keeps it, and
// `resolve_languages` takes the first match, so a request for plain "yue" gets "yue-Hans" ahead of
// "yue-Hant" when both are supported.
const std::vector<Language>& language_table() {
  // The languages offered for accurate recognition, in their usual order. Tags without a pack of
  // their own share the closest one (Cantonese reads Chinese script, Najdi Arabic reads Arabic,
  // both written forms of Norwegian share one pack).
  static const std::vector<Language> table = {
      {"en-US", "eng"},        {"fr-FR", "fra"},        {"it-IT", "ita"},       {"de-DE", "deu"},
      {"es-ES", "spa"},        {"pt-BR", "por"},        {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"},
      {"yue-Hans", "chi_sim"}, {"yue-Hant", "chi_tra"}, {"ko-KR", "kor"},       {"ja-JP", "jpn"},
      {"ru-RU", "rus"},        {"uk-UA", "ukr"},        {"th-TH", "tha"},       {"vi-VN", "vie"},
      {"ar-SA", "ara"},        {"ars-SA", "ara"},       {"tr-TR", "tur"},       {"id-ID", "ind"},
      {"cs-CZ", "ces"},        {"da-DK", "dan"},        {"nl-NL", "nld"},       {"no-NO", "nor"},
      {"nn-NO", "nor"},        {"nb-NO", "nor"},        {"ms-MY", "msa"},       {"pl-PL", "pol"},
      {"ro-RO", "ron"},        {"sv-SE", "swe"},
  };
  return table;
}

const Language* find_language(std::string_view tag) {
  for (const auto& language : language_table())
    if (equal_ascii_nocase(language.tag, tag)) return &language;
  return nullptr;
}

std::string tessdata_dir(const sys::Env& env) {
  auto prefix = env.var("TESSDATA_PREFIX");
  // An empty variable counts as unset; used as a folder, it would make the pack paths relative to
  // the current directory.
  if (prefix && !prefix->empty()) return *prefix;
  return kSystemTessdata;
}

std::vector<std::string> supported_languages(const std::string& tessdata) {
  std::vector<std::string> supported;
  for (const auto& language : language_table()) {
    // With an error code the file check answers false for a missing or unreadable folder instead
    // of throwing.
    std::error_code ec;
    auto pack = std::filesystem::path(tessdata) / (std::string(language.code) + ".traineddata");
    if (std::filesystem::is_regular_file(pack, ec)) supported.emplace_back(language.tag);
  }
  // Like a failed query of the recogniser: English alone, which is what recognition falls back to.
  if (supported.empty()) supported.emplace_back("en-US");
  return supported;
}

std::vector<std::string> supported_languages() { return supported_languages(tessdata_dir(sys::real_env())); }

std::vector<std::string> system_languages(const sys::Env& env) {
  std::vector<std::string> tags;
  if (auto list = env.var("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      // The last piece has no colon after it: `substr` with npos takes the rest, and the loop must
      // break before `remove_prefix`, because npos + 1 wraps to 0 and would repeat that piece
      // forever. "de_DE:C:fr" yields "de-DE" and "fr".
      size_t colon = rest.find(':');
      auto tag = locale_tag(rest.substr(0, colon));
      if (!tag.empty()) tags.push_back(std::move(tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A LANGUAGE that names nothing usable, such as "C" or blanks, falls through to the locale
    // variables.
    if (!tags.empty()) return tags;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.var(name);
    if (!value || value->empty()) continue;
    auto tag = locale_tag(*value);
    if (!tag.empty()) tags.push_back(std::move(tag));
    // The first variable that is not empty decides, even when it names no language: LC_ALL=C with
    // LANG=de_DE.UTF-8 gives an empty list.
    break;
  }
  return tags;
}

std::vector<std::string> system_languages() { return system_languages(sys::real_env()); }

std::vector<std::string> resolve_languages(const std::vector<std::string>& requested,
                                           const std::vector<std::string>& supported) {
  std::vector<std::string> answer;
  for (const auto& raw : requested) {
    std::string_view tag = unicode::trim(raw);
    if (tag.empty()) continue;

    const std::string* exact = nullptr;
    for (const auto& s : supported)
      if (equal_ascii_nocase(s, tag)) {
        exact = &s;
        break;
      }

    // The primary language ends at "-" or "_", so "de_AT" still reaches "de-DE" by its base "de".
    // Lower case is needed for the comparison with "zh".
    std::string base = unicode::ascii_lower(tag.substr(0, tag.find_first_of("-_")));
    std::string_view script;
    if (base == "zh") {
      // "zh-TW" and "zh-HK" name a region rather than a script, so they are mapped to Hant; plain
      // "zh" becomes Hans. The other script is not accepted as a fallback.
      bool traditional = tag.find("Hant") != std::string_view::npos || tag.ends_with("TW") || tag.ends_with("HK");
      script = traditional ? "Hant" : "Hans";
    }
    const std::string* by_base = nullptr;
    for (const auto& s : supported) {
      std::string_view primary = std::string_view(s).substr(0, s.find('-'));
      if (!equal_ascii_nocase(primary, base)) continue;
      if (!script.empty() && s.find(script) == std::string::npos) continue;
      by_base = &s;
      break;
    }

    // The exact match has to win, or "yue-Hant" would resolve to "yue-Hans", which comes first in
    // the table.
    const std::string* chosen = exact ? exact : by_base;
    // Different requests can land on one tag: "de" and "de-AT" both give "de-DE", which is kept
    // once, at its first position.
    if (chosen && std::find(answer.begin(), answer.end(), *chosen) == answer.end()) answer.push_back(*chosen);
  }
  bool has_english =
      std::any_of(answer.begin(), answer.end(), [](const std::string& t) { return t.starts_with("en"); });
  // English goes last, so the languages asked for keep their precedence.
  if (!has_english && std::find(supported.begin(), supported.end(), "en-US") != supported.end())
    answer.emplace_back("en-US");
  return answer;
}

std::vector<std::string> active_languages(const std::vector<std::string>& requested, const sys::Env& env) {
  auto supported = supported_languages(tessdata_dir(env));
  // The locale is consulted for an empty list, not for a list of blank tags; blank tags are
  // skipped during resolution and leave at most "en-US".
  return resolve_languages(requested.empty() ? system_languages(env) : requested, supported);
}

std::vector<std::string> active_languages(const std::vector<std::string>& requested) {
  return active_languages(requested, sys::real_env());
}

std::vector<std::string> languages_from_env(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    size_t comma = value.find(',');
    // At least one piece results, even from empty text, and "en-US,,fr-FR" gives three with an
    // empty one in the middle.
    pieces.emplace_back(unicode::trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

std::vector<std::string> worker_languages(const sys::Env& env) {
  auto value = env.var("TAVRINE_OCR_LANGUAGES");
  // A usable value is returned as given, without being matched against the installed packs; that
  // step belongs to `active_languages` below.
  if (value && unicode::valid_utf8(*value) && !unicode::trim(*value).empty()) return languages_from_env(*value);
  return active_languages({}, env);
}

}  // namespace tavrine::ocr
