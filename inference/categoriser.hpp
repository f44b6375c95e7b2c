#pragma once
// The categoriser: at most one of eight categories per image, chosen from the similarity of the
// image embedding to one prototype per category (built at start-up from two fixed prompts each)
// and confirmed by simple signs in the image's recognised text.
//
// The pieces are free functions over plain data so that tests can drive them with chosen scores
// and texts; the worker state calls them with its own prototypes.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::categoriser {

inline constexpr size_t kDimensions = 512;
// A candidate needs at least this score and may lie at most this far below the best one.
inline constexpr float kMinScore = 0.255f;
inline constexpr float kMaxGap = 0.024f;
// Only the best few are ever considered.
inline constexpr size_t kCandidates = 3;

struct CategoryPrompts {
  const char* name;
  std::array<const char*, 2> prompts;
};
// The categories in their fixed order, which also breaks ties between equal scores.
extern const std::array<CategoryPrompts, 8> kCategoryPrompts;

struct Prototype {
  std::string name;
  std::vector<float> vector;  // kDimensions floats of length 1
};

struct Score {
  std::string name;
  float score = 0;
};

// Anything that turns a text into its embedding (the text encoder, or a test's stand-in).
using TextEncoder = std::function<Result<std::vector<float>>(std::string_view text)>;

// One prototype per category in table order: the sum of its prompts' embeddings (the first
// kDimensions values of each) normalised to length 1. The first encoder error ends the build; a
// sum whose length is below 1e-8 or not finite is "Empty or nonfinite embedding".
Result<std::vector<Prototype>> build_prototypes(const TextEncoder& encode);

// Every prototype's dot product with the embedding (over the first min(kDimensions, size) values),
// highest first by the IEEE total order; equal scores keep the table order.
std::vector<Score> rank(std::span<const Prototype> prototypes, std::span<const float> embedding);

// The first of the best kCandidates scores that reaches kMinScore, lies within kMaxGap of the best
// score and whose category the text confirms; the empty text when none does.
std::string choose(std::span<const Score> ranked, std::string_view text);

// The diagnostic line for the best kCandidates scores, e.g.
// `categories [("code", 0.31), ("chat", 0.29)]`, without a line feed.
std::string timing_line(std::span<const Score> ranked);

// Whether the recognised text confirms a category (keywords, symbols, lines, digits, currency
// signs or length, by category); unknown names never fit.
bool category_fits(std::string_view category, std::string_view text);

}  // namespace tavrine::categoriser
