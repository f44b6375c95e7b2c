// Text matching: the folded form, separators, word-by-word verification and near matching.
#include "engine/store/text_match.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/text/types.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

TEST(Fold, MapsRecognitionConfusions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"RN 0815|", "m oblsl"}, {"Invoice", "invoice"},   {"rnrn", "mm"}, {"rrn", "rm"},
      {"ÄRNÖ", "ämö"},         {"5etting5", "settings"}, {"", ""},       {"日本 08", "日本 ob"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(IsSeparator, CoversPunctuationAndSpaceBlocks) {
  for (char32_t c : {U' ',      U'\t',     U'\u3000', U'!',      U'/',      U':',      U'@',
                     U'[',      U'`',      U'{',      U'~',      U'\u00A0', U'\u00BF', U'\u00D7',
                     U'\u00F7', U'\u0964', U'\u2014', U'\u3001', U'\uFF01', U'\uFF1A', U'\uFF20'}) {
    EXPECT_TRUE(is_separator(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'0', U'\u00C0', U'\u00E9', U'\u65E5', U'\uFF10', U'\uFF21', U'\u0963'}) {
    EXPECT_FALSE(is_separator(c)) << static_cast<uint32_t>(c);
  }
}

TEST(HoldsAny, FindsAWordAsTheLowerCasedTextHoldsIt) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
    bool holds;
  } cases[] = {
      {{"invoice"}, "Your INVOICE No. 12", true},
      {{"voic"}, "invoice", true},               // a substring is enough
      {{"invoice"}, "invoic", false},            // the text ends first
      {{"invoice"}, "INVOICF INVOICE", true},    // a false start before the word
      {{"due"}, "dux DUE", true},                // ...in the other case
      {{"due"}, "dUX", false},                   //
      {{"total", "due"}, "Amount DUE", true},    // any one of the words
      {{"total", "due"}, "amount paid", false},  //
      {{"[x]"}, "Box [X] ticked", true},         // punctuation compares as it is
      {{"é"}, "CAFÉ", true},                     // beyond ASCII: lower-cased in full
      {{"kelvin"}, "\u212AELVIN", true},         // ...where a sign lower-cases to ASCII
      {{"caf"}, "CAFÉ", true},                   //
      {{"café"}, "CAFE", false},                 //
  };
  std::string buffer;
  for (const auto& c : cases) EXPECT_EQ(holds_any(c.words, c.text, buffer), c.holds) << c.text;
}

// The marks find every region that holds a word: reading only the marked regions keeps what
// reading every region keeps.
TEST(WordMarks, LeadToEveryRegionThatHoldsAWord) {
  std::vector<TextRegion> regions = {
      {"Your INVOICE No. 12", 0.5f, {0, 0, 1, 1}},  {"Total due", 0.5f, {0, 0.1f, 1, 1}},
      {"\u212AELVIN scale", 0.5f, {0, 0.2f, 1, 1}}, {"CAF\u00C9 text", 0.5f, {0, 0.3f, 1, 1}},
      {"Box [X] ticked", 0.25f, {0, 0.4f, 1, 1}},   {"due", 0.5f, {0, 0.5f, 1, 1}}};
  std::string column = to_json(regions);
  std::vector<std::vector<std::string>> queries = {{"invoice"},        {"due"},     {"kelvin"}, {"café"},  {"caf"},
                                                   {"total", "scale"}, {"[x]"},     {"text"},   {"rect"},  {"0.5"},
                                                   {"0.25"},           {"nowhere"}, {"e"},      {"due\","}};
  std::string buffer;
  std::vector<size_t> marks;
  for (const auto& words : queries) {
    RegionFilter holds = [&](std::string_view text) { return holds_any(words, text, buffer); };
    word_marks(words, column, marks);
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end())) << words[0];
    EXPECT_EQ(read_marked_regions(column, marks, holds), read_stored_regions(column, holds)) << words[0];
  }
  // In ASCII text, only where the word is: the other regions are passed over. Text beyond ASCII
  // is marked wherever it lies.
  word_marks({"due"}, to_json(std::vector<TextRegion>{regions[0], regions[1], regions[5]}), marks);
  EXPECT_EQ(marks.size(), 2u);
  word_marks({"due"}, column, marks);
  EXPECT_EQ(marks.size(), 4u);
}

TEST(WordMatch, ExamplesAndRules) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"report 2024", "Annual report, 2024", true},
      {"report 2024", "reporting 2024", false},  // a word before the last must equal a token
      {"2024 report", "2024 reporting", true},   // the last word of 4+ characters matches as a prefix
      {"2024 rep", "2024 reporting", false},     // ...but not when shorter than 4
      {"e-mail", "send an E-Mail now", true},    // punctuation: substring
      {"e-mail", "email", false},
      {"mail", "e-mail", true},        // the hyphen splits tokens
      {"東京", "東京都の地図", true},  // written without spaces: substring
      {"ภาษา", "ภาษาไทย", true},
      {"invoice", "", false},
      {"", "anything", true},
      {"ÉTÉ", "l'été arrive", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_match(query_words(c.query), c.text), c.match) << c.query << " / " << c.text;
  }
}

// ASCII text is matched without splitting it; the answers are those of the general reading, which
// a text with one more token beyond ASCII takes (that token holds no ASCII word).
TEST(WordMatch, AsciiTextAnswersAsTheGeneralReading) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"invoice", "xinvoice invoice", true},            // a later occurrence stands alone
      {"invoice due", "xinvoice invoicex due", false},  // only the last word may be a prefix
      {"total", "Total: 12", true},
      {"total", "subtotal", false},
      {"tot", "totals", false},
      {"tota", "TOTALS", true},          // the last word as a prefix
      {"pay tota", "pay_totals", true},  // '_' separates
      {"pay tota", "payment totals", false},
      {"e-mail", "E-MAIL", true},
      {"invoice", "... !!", false},
      {"été", "ete", false},
      {"a b", "b a", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = query_words(c.query);
    EXPECT_EQ(word_match(words, c.text), c.match) << c.query << " / " << c.text;
    EXPECT_EQ(word_match(words, std::string(c.text) + " \u00E9"), c.match) << c.query << " / " << c.text << " é";
  }
}

TEST(NearMatch, ExamplesAndRules) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"invoice", "total inv0ice due", true},  // folded forms equal, distance 1
      {"invoice", "1nv01ce", false},           // folded forms differ
      {"settings", "open 5etting5", true},     // distance 2, allowed from 8 characters
      {"hello", "he11o world", false},         // distance 2, only 1 allowed
      {"hello wor", "hello world", true},      // literal substrings
      {"cat", "the cart", false},              // a 3-character word must be literal
      {"invoice cat", "inv0ice", false},
      {"government", "the govemment said", true},  // "rn" folds to "m": distance 2
      {"", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(near_match(c.query, c.text), c.match) << c.query << " / " << c.text;
}

}  // namespace
}  // namespace tavrine
