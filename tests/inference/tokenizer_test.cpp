#include "inference/tokenizer.hpp"

#include "engine/store/models.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;
using testing::write_file;
using Ids = std::vector<uint32_t>;

std::string build_file(std::string_view relative) { return testing::test_binary_dir() + "/" + std::string(relative); }

// The published CLIP tokenizer.json, rebuilt from the merge list at build time.
const tokenizer::Tokenizer& clip() {
  static const tokenizer::Tokenizer t = [] {
    auto loaded = tokenizer::load(build_file("fixtures/clip-tokenizer.json"));
    if (!loaded) throw std::runtime_error(full_text(loaded.error()));
    return std::move(*loaded);
  }();
  return t;
}

Ids ids_of(const tokenizer::Tokenizer& t, std::string_view text) {
  auto ids = tokenizer::encode(t, text);
  if (!ids) throw std::runtime_error(full_text(ids.error()));
  return *ids;
}

TEST(Tokenizer, FullSizeDefinitionIsThePublishedFile) {
  auto manifest = ASSERT_OK(models::parse_manifest(models::release_manifest_text()));
  ASSERT_EQ(manifest.files[2].id, "tokenizer.json");
  EXPECT_EQ(ASSERT_OK(models::hash_file(build_file("fixtures/clip-tokenizer.json"))), manifest.files[2].sha256);
}

TEST(Tokenizer, EncodesLikeThePublishedTokenizer) {
  struct Case {
    const char* text;
    Ids ids;
  } cases[] = {
      {"a photo of a cat", {49406, 320, 1125, 539, 320, 2368, 49407}},
      {"a diagram", {49406, 320, 22697, 49407}},
      {"Hello, World!", {49406, 3306, 267, 1002, 256, 49407}},
      {"error: cannot find symbol", {49406, 12097, 281, 4785, 1416, 13085, 49407}},
      {"12345", {49406, 272, 273, 274, 275, 276, 49407}},
      {"", {49406, 49407}},
      // White space of any kind and amount separates words and is never a token itself.
      {"  a\tphoto\n\u00a0of\u3000a\u000bcat ", {49406, 320, 1125, 539, 320, 2368, 49407}},
      // Upper case folds; a decomposed accent composes first, so both spellings agree.
      {"A PHOTO OF A CAT", {49406, 320, 1125, 539, 320, 2368, 49407}},
      // The end-of-text token is found in the text as given.
      {"cat<|endoftext|>cat", {49406, 2368, 49407, 2368, 49407}},
      // The start token is matched after normalising, so its upper-case spelling counts too.
      {"<|STARTOFTEXT|>cat", {49406, 49406, 2368, 49407}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(clip(), c.text), c.ids) << c.text;

  EXPECT_EQ(ids_of(clip(), "cafe\xcc\x81"), ids_of(clip(), "caf\xc3\xa9"));
  EXPECT_EQ(ids_of(clip(), "don't"), ids_of(clip(), "DON'T"));
  // Invalid UTF-8 reads as U+FFFD rather than failing.
  EXPECT_EQ(ids_of(clip(), "a\xff"), ids_of(clip(), "a\xef\xbf\xbd"));
}

TEST(Tokenizer, EncodesAgainstReferenceIds) {
  // Ids worked out independently from the merge list for texts that exercise every kind of piece:
  // contractions, digits one by one, symbol runs, other scripts, bytes of emoji, every kind of white
  // space (U+000B and U+0085 too), and a capital sigma lowered on its own (σ, not ς).
  struct Case {
    const char* text;
    Ids ids;
  } cases[] = {
      {"don't stop, it's 3:45pm!!", {49406, 847, 713, 1691, 267, 585, 568, 274, 281, 275, 276, 990, 748, 49407}},
      {"naïve café ΟΔΟΣ", {49406, 1097, 35689, 563, 15304, 138, 123, 138, 112, 138, 123, 139, 481, 49407}},
      {"日本語のテキスト", {49406, 39121, 44353, 34002, 252, 21575, 2429, 228, 47121, 32421, 486, 49407}},
      {"👍🏽 thumbs up", {49406, 43722, 17599, 705, 49407}},
      {"foo_bar(baz) => 42", {49406, 23435, 318, 2411, 263, 25268, 264, 9714, 275, 273, 49407}},
      {"https://example.com/a?b=1", {49406, 30901, 12441, 6228, 269, 2464, 270, 320, 286, 321, 284, 272, 49407}},
      {"tab\there\vvertical\xc2\x85next", {49406, 14724, 763, 14293, 1131, 49407}},
      {"we're they've I'M you'll he'd", {49406, 649, 982, 889, 1200, 328, 880, 592, 1342, 797, 1896, 49407}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(clip(), c.text), c.ids) << c.text;
}

TEST(Tokenizer, SmallFixtureSharesTheRealIds) {
  auto small = ASSERT_OK(tokenizer::load(build_file("models/tokenizer.json")));
  EXPECT_EQ(ids_of(small, "a photo of a cat"), (Ids{49406, 320, 1125, 539, 320, 2368, 49407}));
  // A word whose merges it lacks still encodes, in more pieces.
  Ids diagram = ids_of(small, "a diagram");
  EXPECT_GT(diagram.size(), 4u);
  EXPECT_EQ(diagram.front(), 49406u);
  EXPECT_EQ(diagram.back(), 49407u);
}

TEST(Tokenizer, FitsToSeventySevenIds) {
  auto seq = [](size_t n) {
    Ids ids(n);
    for (size_t k = 0; k < n; ++k) ids[k] = static_cast<uint32_t>(1000 + k);
    return ids;
  };
  for (size_t n : {0u, 5u, 76u, 77u, 120u}) {
    auto fitted = tokenizer::fit(seq(n));
    for (size_t k = 0; k < 77; ++k) {
      int64_t expected = k < n && k < 76 ? static_cast<int64_t>(1000 + k) : tokenizer::kEndToken;
      ASSERT_EQ(fitted[k], expected) << "n=" << n << " k=" << k;
    }
  }

  auto empty = ASSERT_OK(tokenizer::tokenize(clip(), ""));
  EXPECT_EQ(empty[0], 49406);
  for (size_t k = 1; k < 77; ++k) EXPECT_EQ(empty[k], 49407);

  std::string long_text;
  for (int k = 0; k < 200; ++k) long_text += "cat ";
  auto cut = ASSERT_OK(tokenizer::tokenize(clip(), long_text));
  EXPECT_EQ(cut[0], 49406);
  EXPECT_EQ(cut[75], 2368);
  EXPECT_EQ(cut[76], 49407);
}

TEST(Tokenizer, EncodesAVeryLongWord) {
  // A hundred thousand letters in one word: merging must stay well below quadratic to finish.
  Ids ids = ids_of(clip(), std::string(100000, 'a'));
  EXPECT_EQ(ids.front(), 49406u);
  EXPECT_EQ(ids.back(), 49407u);
  EXPECT_LT(ids.size(), 100000u / 4);
}

// A small definition of the same format to check the generic steps.
std::string definition(std::string_view extra) {
  return std::string(R"({
    "added_tokens": [{"id": 9, "content": "<s>", "normalized": false, "special": true}],
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "Removed", "invert": false},
    "post_processor": {"type": "RobertaProcessing", "cls": ["<s>", 9], "sep": ["</s>", 8]},
    "model": {"type": "BPE", "dropout": null, "end_of_word_suffix": "",
              "vocab": {"a": 1, "b": 2, "aa": 3, "ab": 4, "aab": 5, "c": 6},
              "merges": ["a a", ["a", "b"], "aa b"]})") +
         std::string(extra) + "}";
}

TEST(Tokenizer, FollowsTruncationAndPaddingOfTheDefinition) {
  struct Case {
    const char* extra;
    const char* text;
    Ids ids;
  } cases[] = {
      // Lowest rank first, leftmost first; unknown characters without an unknown token vanish.
      {"", "aaa", {9, 3, 1, 8}},
      {"", "aab AB x c", {9, 5, 4, 6, 8}},
      {"", "<s>a", {9, 9, 1, 8}},
      {R"(, "truncation": {"max_length": 4, "direction": "Right", "strategy": "LongestFirst", "stride": 0})",
       "a b c",
       {9, 1, 2, 8}},
      {R"(, "truncation": {"max_length": 4, "direction": "Left"})", "a b c", {9, 2, 6, 8}},
      {R"(, "padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_id": 7})", "a", {9, 1, 8, 7, 7, 7}},
      {R"(, "padding": {"strategy": "BatchLongest", "direction": "Left", "pad_id": 7, "pad_to_multiple_of": 4})",
       "a b c",
       {7, 7, 7, 9, 1, 2, 6, 8}},
  };
  for (const auto& c : cases) {
    auto t = ASSERT_OK(tokenizer::parse(definition(c.extra)));
    EXPECT_EQ(ids_of(t, c.text), c.ids) << c.extra << " / " << c.text;
  }
}

TEST(Tokenizer, RefusesWhatItCannotFollow) {
  auto base = definition("");
  auto swap = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    auto at = s.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {swap("\"Lowercase\"", "\"NFKC\""), "unsupported normalizer `NFKC` at line 3 column 33"},
      {swap("\"type\": \"BPE\"", "\"type\": \"WordPiece\""), "unsupported model `WordPiece` at line 6 column 33"},
      {swap("\"dropout\": null", "\"dropout\": 0.1"), "unsupported BPE dropout at line 6 column 43"},
      {swap("\"Removed\"", "\"MergedWithNext\""), "unsupported split behavior `MergedWithNext` at line 4 column 95"},
      {swap("\"aa b\"", "\"aa c\""), "merge `aa c` uses a token that is not in the vocabulary at line 8 column 50"},
      {swap("\"normalized\": false", "\"lstrip\": true"),
       "unsupported added token option `lstrip` at line 2 column 63"},
      {swap("\"String\": \" \"", "\"Regex\": \"(\""), "invalid pattern `(`: U_REGEX_MISMATCHED_PAREN"},
      {"{}", "missing field `model` at line 1 column 2"},
      {"[", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(tokenizer::parse(c.text)), c.error) << c.text;

  TempDir dir;
  EXPECT_EQ(error_text(tokenizer::load(dir.file("tokenizer.json"))), "No such file or directory (os error 2)");
  write_file(dir.file("tokenizer.json"), base);
  EXPECT_TRUE(tokenizer::load(dir.file("tokenizer.json")));

  auto truncated = ASSERT_OK(tokenizer::parse(definition(R"(, "truncation": {"max_length": 1})")));
  EXPECT_EQ(error_text(tokenizer::tokenize(truncated, "a")),
            "Tokenize: truncation length cannot hold the special tokens");
}

}  // namespace
}  // namespace tavrine
