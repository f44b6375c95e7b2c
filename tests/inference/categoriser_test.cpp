// The categoriser: the text tests that confirm a category, the ranking and choice of candidates,
// the prototypes built from the prompts, and the worker state's categorisation over the fixture models.

#include "inference/categoriser.hpp"

#include <cmath>
#include <cstdlib>

#include "inference/encoders.hpp"
#include "tests/testing.hpp"

// The runtime keeps a few bytes of its own for the life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace tavrine {
namespace {

using categoriser::Prototype;
using categoriser::Score;
using testing::error_text;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

TEST(Categoriser, TextConfirmsCategories) {
  struct Case {
    const char* category;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      // Two code keywords and enough symbols for the text's length (25 x symbols >= non-space).
      {"code", "def f(x): return x", true},                  // 50 >= 15
      {"code", "def return ()() " + repeat("a", 87), true},  // 100 >= 100
      {"code", "def return ()( " + repeat("a", 88), false},  // 75 < 100
      {"code", "return (x); {y}; [z] <a>", false},           // one keyword
      {"code", "letters return {} ()", false},               // "let " wants its space
      {"code", "IMPORT os\nDEF main():", true},              // keywords in the lower-case text
      {"code", "fn x => {}", true},
      // Three lines with text; blank lines and lines of white space do not count.
      {"chat", "hi\n\n   \nhello\r\nbye", true},
      {"chat", "a\nb\nc\n", true},
      {"chat", "hi\n\n \t\nhello\n\u3000\n", false},
      {"chat", "one line of text", false},
      {"post", "@alice 12 likes", true},
      {"post", "12 views, 3 reposts", true},
      {"post", "mail me @ home", false},
      {"post", "likes likes likes", false},  // a keyword counts once
      {"error", "Permission DENIED", true},
      {"error", "Traceback (most recent call last)", true},
      {"error", "all good", false},
      {"chart", "12 34 56 78", true},
      {"chart", "1234567", false},
      {"chart", "1234567\u0668\u0669", false},  // digits of other scripts do not count
      {"photo", "", true},
      {"photo", repeat("\u00e9", 39), true},  // characters, not bytes
      {"photo", repeat("\u00e9", 40), false},
      {"photo", repeat("ab ", 19) + "c \n\t", true},
      {"photo", repeat("a", 40), false},
      {"document", repeat("word ", 75), true},  // 300 non-space
      {"document", repeat("word ", 74) + "abc", false},
      {"receipt", "Total 12.50", false},
      {"receipt", "Total $12.50", true},
      {"receipt", "Subtotal 3\u20ac", true},
      {"receipt", "TAX \u20b95", true},
      {"receipt", "Amount due \u00a34", true},
      {"receipt", "$12.50", false},
      {"music", "total $3", false},
      {"Code", "def f(x): return x", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(categoriser::category_fits(c.category, c.text), c.fits) << c.category << ": \"" << c.text << "\"";
}

TEST(Categoriser, ChoosesAmongTheBestThree) {
  const std::string code_text = "def f(x): return x";
  const std::string long_text = repeat("word ", 70);  // 280 non-space: no document
  const std::string document = repeat("word ", 80);
  const std::string lines = "hi\nhello\nbye";
  struct Case {
    std::vector<Score> ranked;
    std::string text;
    std::string expected;
  };
  const std::vector<Score> close = {{"code", 0.31f}, {"document", 0.30f}, {"chat", 0.29f}, {"photo", 0.1f}};
  const Case cases[] = {
      {close, code_text, "code"},
      {close, document, "document"},
      {close, lines, "chat"},
      {close, long_text, ""},
      {close, document + "\n" + lines, "document"},  // the first that qualifies wins
      // Below the minimum score nothing is chosen, whatever the text.
      {{{"photo", 0.25f}, {"chat", 0.24f}}, "", ""},
      {{{"photo", 0.255f}, {"chat", 0.24f}}, "", "photo"},
      // More than 0.024 below the best is too far.
      {{{"error", 0.30f}, {"chat", 0.27f}, {"photo", 0.26f}}, lines, ""},
      {{{"error", 0.30f}, {"chat", 0.28f}}, lines, "chat"},
      // The fourth is never chosen.
      {{{"code", 0.3f}, {"chat", 0.3f}, {"post", 0.3f}, {"photo", 0.3f}}, "", ""},
      // A score that is not a number never qualifies, nor does anything measured against it.
      {{{"photo", NAN}, {"chat", 0.3f}}, "", ""},
      {{{"chat", 0.3f}, {"photo", NAN}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& s : c.ranked) names += s.name + " ";
    EXPECT_EQ(categoriser::choose(c.ranked, c.text), c.expected) << names << "| " << c.text.substr(0, 20);
  }
}

// Prototypes along the axes, so that an embedding's values are exactly the categories' scores.
std::vector<Prototype> axis_prototypes() {
  std::vector<Prototype> prototypes;
  for (size_t k = 0; k < categoriser::kCategoryPrompts.size(); ++k) {
    std::vector<float> v(categoriser::kDimensions, 0.0f);
    v[k] = 1;
    prototypes.push_back({categoriser::kCategoryPrompts[k].name, v});
  }
  return prototypes;
}

std::vector<std::string> names(const std::vector<Score>& ranked) {
  std::vector<std::string> out;
  for (const auto& s : ranked) out.push_back(s.name);
  return out;
}

TEST(Categoriser, RanksByScoreKeepingTableOrderForTies) {
  // One-value prototypes against the embedding {1}: each score is the prototype's value.
  // code chat receipt error post document chart photo
  const float values[] = {0.3f, 0.3f, -1.0f, NAN, 0.5f, 0.0f, -NAN, 0.5f};
  std::vector<Prototype> scored;
  for (size_t k = 0; k < 8; ++k) scored.push_back({categoriser::kCategoryPrompts[k].name, {values[k]}});
  auto ranked = categoriser::rank(scored, std::vector<float>{1.0f});
  // The total order puts a positive NaN above everything and a negative one below.
  EXPECT_EQ(names(ranked),
            (std::vector<std::string>{"error", "post", "photo", "code", "chat", "document", "receipt", "chart"}));
  EXPECT_EQ(ranked[1].score, 0.5f);

  auto prototypes = axis_prototypes();
  // Only the embedding's own values are scored.
  auto two = categoriser::rank(prototypes, std::vector<float>{0.1f, 0.2f});
  EXPECT_EQ(names(two).front(), "chat");
  EXPECT_EQ(two[1].name, "code");
  EXPECT_EQ(two[2].score, 0.0f);

  // Ties between fitting categories go to the earlier one of the table.
  std::vector<float> tie(categoriser::kDimensions, 0.0f);
  tie[0] = tie[1] = 0.4f;
  EXPECT_EQ(categoriser::choose(categoriser::rank(prototypes, tie), "def f(x): return x\nb\nc"), "code");
}

TEST(Categoriser, TimingLineListsTheBestThree) {
  std::vector<Score> ranked = {{"code", 0.31f}, {"chat", 0.29f}, {"post", 0.1f}, {"photo", 0.05f}};
  EXPECT_EQ(categoriser::timing_line(ranked), R"(categories [("code", 0.31), ("chat", 0.29), ("post", 0.1)])");
  EXPECT_EQ(categoriser::timing_line(std::vector<Score>{{"photo", -0.2503f}}), R"(categories [("photo", -0.2503)])");
  EXPECT_EQ(categoriser::timing_line({}), "categories []");
}

TEST(Categoriser, BuildsPrototypesFromThePrompts) {
  // Each prompt embeds to its own axis, so a prototype is its two prompts' axes at 1/sqrt(2).
  std::vector<std::string> asked;
  auto axes = [&](std::string_view prompt) -> Result<std::vector<float>> {
    std::vector<float> v(600, 0.0f);
    v[asked.size()] = 1;
    v[550] = 1000;  // beyond the 512 values a prototype takes
    asked.emplace_back(prompt);
    return v;
  };
  auto prototypes = ASSERT_OK(categoriser::build_prototypes(axes));
  ASSERT_EQ(prototypes.size(), 8u);
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(asked[0], "a screenshot of source code in a code editor");
  EXPECT_EQ(asked[9], "a tweet screenshot");
  EXPECT_EQ(asked[15], "a photo taken with a camera");
  const float half = 1.0f / std::sqrt(2.0f);
  for (size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(prototypes[c].name, categoriser::kCategoryPrompts[c].name);
    ASSERT_EQ(prototypes[c].vector.size(), 512u);
    for (size_t k = 0; k < 512; ++k)
      ASSERT_FLOAT_EQ(prototypes[c].vector[k], k / 2 == c ? half : 0.0f) << c << " " << k;
  }

  // Shorter embeddings fill the first values only.
  auto short_vectors = [](std::string_view) -> Result<std::vector<float>> { return std::vector<float>{0, 2}; };
  auto shorter = ASSERT_OK(categoriser::build_prototypes(short_vectors));
  EXPECT_EQ(shorter[3].vector[1], 1.0f);

  // The first encoder failure ends the build.
  int calls = 0;
  auto failing = [&](std::string_view) -> Result<std::vector<float>> {
    if (++calls == 5) return fail("Tokenize: broken");
    return std::vector<float>{1};
  };
  EXPECT_EQ(error_text(categoriser::build_prototypes(failing)), "Tokenize: broken");
  EXPECT_EQ(calls, 5);

  // Two prompts that cancel out leave nothing to normalise.
  bool flip = false;
  auto cancelling = [&](std::string_view) -> Result<std::vector<float>> {
    flip = !flip;
    return std::vector<float>{flip ? 0.5f : -0.5f, 0.25f * (flip ? 1.0f : -1.0f)};
  };
  EXPECT_EQ(error_text(categoriser::build_prototypes(cancelling)), "Empty or nonfinite embedding");
}

TEST(Categoriser, WorkerCategorisesWithItsPrototypes) {
  auto inference = ASSERT_OK(Inference::load(testing::test_binary_dir() + "/models", WorkerRole::Query));
  ASSERT_EQ(inference.prototypes.size(), 8u);
  for (size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(inference.prototypes[c].name, categoriser::kCategoryPrompts[c].name);
    double sum = 0;
    for (float v : inference.prototypes[c].vector) sum += double{v} * v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // The prototype is the normalised sum of its prompts' embeddings.
  auto first = ASSERT_OK(inference.text_embedding(categoriser::kCategoryPrompts[7].prompts[0]));
  auto second = ASSERT_OK(inference.text_embedding(categoriser::kCategoryPrompts[7].prompts[1]));
  std::vector<float> sum(512);
  for (size_t k = 0; k < 512; ++k) sum[k] = first[k] + second[k];
  auto expected = ASSERT_OK(encoders::normalise(sum));
  EXPECT_EQ(inference.prototypes[7].vector, expected);

  const auto& photo = inference.prototypes[7].vector;
  unsetenv("TAVRINE_TIMING");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inference.categorize(photo, ""), "photo");
  EXPECT_EQ(inference.categorize(photo, repeat("a", 40)), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("TAVRINE_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inference.categorize(photo, ""), "photo");
  std::string line = ::testing::internal::GetCapturedStderr();
  unsetenv("TAVRINE_TIMING");
  EXPECT_EQ(line.rfind("categories [(\"photo\", ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), ")]\n") << line;
  size_t pairs = 0;
  for (size_t at = line.find("(\""); at != std::string::npos; at = line.find("(\"", at + 1)) ++pairs;
  EXPECT_EQ(pairs, 3u) << line;
}

}  // namespace
}  // namespace tavrine
