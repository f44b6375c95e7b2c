// The recognition languages: resolution onto installed packs, the locale, the installed packs in
// table order, the active languages and the worker's languages from its environment.
#include "engine/text/languages.hpp"

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::TempDir;
using Tags = std::vector<std::string>;

using testing::env_of;

// A language pack folder holding (empty) packs of the given codes.
void make_packs(const TempDir& dir, const Tags& codes) {
  // The packs are empty files, so the tests depend on the file name alone: "deu" becomes
  // deu.traineddata.
  for (const auto& code : codes) testing::write_file(dir.file(code + ".traineddata"), "");
}

TEST(OcrLanguages, ResolvesRequestedTagsOntoSupportedOnes) {
  const Tags vision_like = {"en-US", "fr-FR", "de-DE", "zh-Hans", "zh-Hant", "ja-JP"};
  // A tag is matched by its language part to the first supported tag: en_GB gives en-US when that
  // is listed before en-GB. Chinese is matched by script. Repeats and blanks are dropped, and
  // en-US is added at the end if it is supported and no English is there yet, so xx-YY against
  // de-DE alone gives nothing.
  struct Case {
    Tags requested;
    Tags supported;
    Tags expected;
  } cases[] = {
      {{"de", "de-DE"}, {"de-DE", "en-US"}, {"de-DE", "en-US"}},
      {{"zh-TW"}, vision_like, {"zh-Hant", "en-US"}},
      {{"zh-HK"}, vision_like, {"zh-Hant", "en-US"}},
      {{"zh_Hant_MO"}, vision_like, {"zh-Hant", "en-US"}},
      {{"zh"}, vision_like, {"zh-Hans", "en-US"}},
      {{"zh-CN"}, vision_like, {"zh-Hans", "en-US"}},
      {{"zh-tw"}, vision_like, {"zh-Hans", "en-US"}},  // the script tests are case-sensitive
      {{"en_GB"}, {"fr-FR", "en-US", "en-GB"}, {"en-US"}},
      {{"en_GB", "fr"}, {"fr-FR", "en-GB", "en-US"}, {"en-GB", "fr-FR"}},
      {{"EN-us"}, vision_like, {"en-US"}},
      {{"xx-YY"}, vision_like, {"en-US"}},
      {{"xx-YY"}, {"de-DE"}, {}},
      {{" ", "", " fr-FR "}, vision_like, {"fr-FR", "en-US"}},
      {{"ja", "en", "ja-JP"}, vision_like, {"ja-JP", "en-US"}},
      {{}, vision_like, {"en-US"}},
  };
  for (const auto& c : cases) {
    // The brackets make blank tags visible in a failure message.
    std::ostringstream name;
    for (const auto& t : c.requested) name << '[' << t << ']';
    EXPECT_EQ(ocr::resolve_languages(c.requested, c.supported), c.expected) << name.str();
  }
}

TEST(OcrLanguages, SystemLanguagesComeFromTheLocale) {
  // LANGUAGE may hold a list split at colons and goes before LANG, as do LC_ALL and LC_MESSAGES.
  // An empty variable counts as unset. What follows "." or "@" is cut and "_" becomes "-", so
  // sr_RS@latin gives sr-RS. C and POSIX name no language.
  struct Case {
    std::map<std::string, std::string> env;
    Tags expected;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANGUAGE", "fr_FR:en_GB:en"}, {"LANG", "de_DE.UTF-8"}}, {"fr-FR", "en-GB", "en"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "pt_BR.utf8"}, {"LANG", "de_DE.UTF-8"}}, {"pt-BR"}},
      {{{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "de_DE.UTF-8"}}, {"sr-RS"}},
      {{{"LC_ALL", ""}, {"LANG", "zh_TW.UTF-8"}}, {"zh-TW"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANGUAGE", "C:POSIX"}, {"LANG", "POSIX"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ocr::system_languages(env_of(c.env)), c.expected) << ::testing::PrintToString(c.env);
}

TEST(OcrLanguages, SupportedAreTheInstalledPacksInTableOrder) {
  TempDir packs;
  // One pack can serve several tags: chi_tra gives zh-Hant and yue-Hant, nor gives three Norwegian
  // tags, and osd gives none. Five packs thus yield eight tags, in an order that does not follow
  // this list.
  make_packs(packs, {"osd", "deu", "swe", "eng", "chi_tra", "nor"});
  std::filesystem::create_directory(packs.file("fra.traineddata"));  // not a pack
  EXPECT_EQ(ocr::supported_languages(packs.path),
            (Tags{"en-US", "de-DE", "zh-Hant", "yue-Hant", "no-NO", "nn-NO", "nb-NO", "sv-SE"}));

  TempDir empty;
  // Without packs, or without the folder, en-US is still reported, so the list is not empty.
  EXPECT_EQ(ocr::supported_languages(empty.path), Tags{"en-US"});
  EXPECT_EQ(ocr::supported_languages(empty.file("missing")), Tags{"en-US"});
}

TEST(OcrLanguages, ActiveLanguagesResolveTheRequestOrTheLocale) {
  TempDir packs;
  make_packs(packs, {"eng", "deu", "chi_sim"});
  auto env = env_of({{"TESSDATA_PREFIX", packs.path}, {"LANG", "de_AT.UTF-8"}});
  // The locale de_AT has no tag of its own here and falls to de-DE by its language. English
  // follows because its pack is installed.
  EXPECT_EQ(ocr::active_languages({}, env), (Tags{"de-DE", "en-US"}));
  // A request replaces the locale: de-DE is absent although LANG asks for German. fr is dropped
  // because no French pack is installed.
  EXPECT_EQ(ocr::active_languages({"zh-CN", "fr"}, env), (Tags{"zh-Hans", "en-US"}));
  EXPECT_EQ(ocr::active_languages({}, env_of({{"TESSDATA_PREFIX", packs.path}})), Tags{"en-US"});
}

TEST(OcrLanguages, WorkerLanguagesFromTheEnvironment) {
  TempDir packs;
  make_packs(packs, {"eng", "deu"});
  struct Case {
    // Entries are split at commas and trimmed, and an empty entry between or after commas is kept.
    // A value that is blank, not valid UTF-8 or unset falls back to the active languages, here
    // de-DE from LANG and then en-US.
    std::optional<std::string> value;
    Tags expected;
  } cases[] = {
      {" de-DE , en-US ", {"de-DE", "en-US"}},
      {"de-DE,", {"de-DE", ""}},
      {",en-US", {"", "en-US"}},
      {"fr-FR", {"fr-FR"}},  // handed on unchanged, unresolved
      {" \t ", {"de-DE", "en-US"}},
      {std::string("de\xff"), {"de-DE", "en-US"}},
      {std::nullopt, {"de-DE", "en-US"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = {{"TESSDATA_PREFIX", packs.path}, {"LANG", "de_DE.UTF-8"}};
    // An absent value leaves the variable out of the map, which is a different case from setting
    // it to blanks.
    if (c.value) vars["TAVRINE_OCR_LANGUAGES"] = *c.value;
    EXPECT_EQ(ocr::worker_languages(env_of(vars)), c.expected) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavrine
