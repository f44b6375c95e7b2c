// Category prototypes, scoring and the text tests that confirm a category.

#include "inference/categoriser.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "engine/text/unicode.hpp"

namespace tavrine::categoriser {

// Matches an image embedding against fixed descriptions and lets the recognised text veto the
// result. Each row's two prompts are encoded, summed and scaled to one prototype; ranking takes
// dot products with the prototypes, and the choice walks the best scores until the text test of
// that name agrees. The text tests compare against these same name strings, so a row renamed here
// alone could no longer be chosen. Prototypes have to be built before anything can be ranked.
const std::array<CategoryPrompts, 8> kCategoryPrompts = {{
    {"code", {"a screenshot of source code in a code editor", "a terminal window with commands"}},
    {"chat", {"a screenshot of a chat conversation with message bubbles", "a messaging app screenshot"}},
    {"receipt", {"a photo of a receipt or invoice", "a screenshot of an order confirmation with prices"}},
    {"error", {"a screenshot of an error message dialog", "a stack trace or error log"}},
    {"post", {"a screenshot of a social media post", "a tweet screenshot"}},
    {"document", {"a screenshot of a text document or article", "a page of a PDF document"}},
    {"chart", {"a chart or graph with data", "a dashboard with statistics"}},
    {"photo", {"a photograph of a place, people or objects", "a photo taken with a camera"}},
}};

namespace {

// Several keywords end in a space on purpose: "let " should not match "letter".
constexpr std::string_view kCodeKeywords[] = {"function", "const ", "let ",   "import ",  "export ", "return", "def ",
                                              "class ",   "=>",     "fn ",    "npm ",     "cargo ",  "git ",   "$ ",
                                              "#include", "</",     "print(", "console.", "public ", "async "};
// A lone "@", as in an email address, is one hit, and this category needs two.
constexpr std::string_view kPostKeywords[] = {"views", "reposts", "retweet", "likes", "followers", "reply", "@"};
// One hit is enough for this category, so a word added here widens it by itself.
constexpr std::string_view kErrorKeywords[] = {"error",  "exception", "failed",    "traceback", "warning",
                                               "denied", "not found", "undefined", "fatal",     "panic"};
// "subtotal" contains "total" and so gives two hits; the test asks for one hit and a currency
// sign.
constexpr std::string_view kReceiptKeywords[] = {"total", "subtotal", "invoice", "receipt",
                                                 "order", "paid",     "amount",  "tax"};

// How many keywords occur in the text; each counts once however often it occurs.
template <size_t N>
size_t keyword_hits(std::string_view lower, const std::string_view (&keywords)[N]) {
  // The text must already be lower case, because the keywords are and the search is a plain
  // substring match.
  size_t hits = 0;
  for (auto keyword : keywords)
    if (lower.find(keyword) != std::string_view::npos) ++hits;
  return hits;
}

size_t non_space_count(std::string_view text) {
  size_t count = 0;
  for (char32_t cp : unicode::code_points(text))
    if (!unicode::is_white_space(cp)) ++count;
  return count;
}

// Counts ASCII bytes; no byte of a multi-byte UTF-8 sequence is ASCII, so this counts characters.
size_t count_bytes(std::string_view text, std::string_view of) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [&](char c) { return of.find(c) != std::string_view::npos; }));
}

size_t non_empty_lines(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    // For a last line without a line feed, find gives npos and substr takes the rest, so that line
    // still counts: "a\n\nb" gives 2.
    size_t end = text.find('\n');
    // Trimming also takes off a carriage return before the line feed.
    if (!unicode::trim(text.substr(0, end)).empty()) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

size_t currency_count(std::string_view text) {
  size_t count = 0;
  for (char32_t cp : unicode::code_points(text))
    if (cp == U'$' || cp == U'\u00A3' || cp == U'\u20AC' || cp == U'\u20B9') ++count;
  return count;
}

// The IEEE 754 total order as a signed integer key: negative NaN, negative infinity, ..., -0, +0,
// ..., infinity, positive NaN.
int32_t total_order_key(float f) {
  // The arithmetic shift yields all ones for a negative float and zero otherwise; shifted right
  // once more as unsigned, that is 0x7FFFFFFF or 0. The XOR thus reverses the magnitude order of
  // negatives only: -0 becomes -1, just below the 0 of +0.
  auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

Result<std::vector<float>> unit(std::vector<float> sum) {
  float squares = 0;
  for (float v : sum) squares += v * v;
  float length = std::sqrt(squares);
  // A NaN or infinity in any element makes the length nonfinite, and the lower bound stops a
  // division by nearly zero.
  if (!std::isfinite(length) || length < 1e-8f) return fail("Empty or nonfinite embedding");
  for (float& v : sum) v /= length;
  return sum;
}

}  // namespace

Result<std::vector<Prototype>> build_prototypes(const TextEncoder& encode) {
  std::vector<Prototype> prototypes;
  prototypes.reserve(kCategoryPrompts.size());
  for (const auto& category : kCategoryPrompts) {
    std::vector<float> sum(kDimensions, 0.0f);
    for (const char* prompt : category.prompts) {
      auto embedding = TRY(encode(prompt));
      // A shorter embedding leaves the remaining sums at zero instead of being read past its end.
      size_t n = std::min(kDimensions, embedding.size());
      for (size_t k = 0; k < n; ++k) sum[k] += embedding[k];
    }
    // The sum needs no division by the number of prompts, since scaling to length 1 cancels any
    // common factor.
    prototypes.push_back({category.name, TRY(unit(std::move(sum)))});
  }
  return prototypes;
}

std::vector<Score> rank(std::span<const Prototype> prototypes, std::span<const float> embedding) {
  std::vector<Score> scores;
  scores.reserve(prototypes.size());
  for (const auto& p : prototypes) {
    // Prototypes have length 1, so for an embedding of length 1 the dot product is the cosine of
    // the angle between them.
    size_t n = std::min({kDimensions, embedding.size(), p.vector.size()});
    float dot = 0;
    for (size_t k = 0; k < n; ++k) dot += p.vector[k] * embedding[k];
    scores.push_back({p.name, dot});
  }
  // A plain comparison of floats is no valid sort order once a NaN is present; the integer keys
  // are. A positive NaN sorts first.
  std::stable_sort(scores.begin(), scores.end(),
                   [](const Score& a, const Score& b) { return total_order_key(a.score) > total_order_key(b.score); });
  return scores;
}

std::string choose(std::span<const Score> ranked, std::string_view text) {
  if (ranked.empty()) return {};
  float best = ranked.front().score;
  // A candidate the text rejects is passed over, not final, and the gap is still measured from the
  // best score. With 0.300, 0.280 and 0.270, the second may win at a gap of 0.020, but the third
  // is out at 0.030.
  for (const auto& candidate : ranked.first(std::min(kCandidates, ranked.size()))) {
    // Written so that a NaN score (or gap) never qualifies.
    float gap = best - candidate.score;
    if (candidate.score >= kMinScore && gap <= kMaxGap && category_fits(candidate.name, text)) return candidate.name;
  }
  return {};
}

std::string timing_line(std::span<const Score> ranked) {
  std::string line = "categories [";
  size_t n = std::min(kCandidates, ranked.size());
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) line += ", ";
    line += "(\"" + ranked[k].name + "\", ";
    float score = ranked[k].score;
    if (std::isnan(score)) {
      line += "NaN";
    } else {
      char buffer[32];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, score).ptr;  // shortest round trip
      line.append(buffer, end);
    }
    line += ")";
  }
  line += "]";
  return line;
}

bool category_fits(std::string_view category, std::string_view text) {
  // Lower-casing is put off until a keyword test needs it, so the counting tests skip that work.
  auto lower = [&] { return unicode::to_lower(text); };
  if (category == "code") {
    if (keyword_hits(lower(), kCodeKeywords) < 2) return false;
    // At least one symbol per 25 non-space characters, written without division: 100 such
    // characters need 4 symbols.
    return 25 * count_bytes(text, "()[]{}<>=;") >= std::max<size_t>(non_space_count(text), 1);
  }
  if (category == "chat") return non_empty_lines(text) >= 3;
  if (category == "post") return keyword_hits(lower(), kPostKeywords) >= 2;
  if (category == "error") return keyword_hits(lower(), kErrorKeywords) >= 1;
  if (category == "chart") return count_bytes(text, "0123456789") >= 8;
  // Empty text passes this test and none of the others, so an image without recognised text can
  // only become a photo.
  if (category == "photo") return non_space_count(text) < 40;
  if (category == "receipt") return keyword_hits(lower(), kReceiptKeywords) >= 1 && currency_count(text) >= 1;
  if (category == "document") return non_space_count(text) >= 300;
  return false;
}

}  // namespace tavrine::categoriser
