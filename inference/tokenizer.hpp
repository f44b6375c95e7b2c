#pragma once
// The text encoder's tokenizer: reads a tokenizer definition in the published `tokenizer.json`
// format (the CLIP byte-level byte-pair tokenizer) and turns a text into token ids the way that
// definition says: added tokens, normaliser, pre-tokenizer, byte-pair model, post-processor, and any
// truncation or padding it declares. `tokenize` then fits the ids to the encoder's 77 positions.
//
// Only the pieces the CLIP definition uses are implemented (NFC, Replace and Lowercase normalisers;
// Split and ByteLevel pre-tokenizers; a BPE model; the RoBERTa-style post-processor); a definition
// asking for anything else is refused when it is loaded rather than followed half-way.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::tokenizer {

// The encoder's fixed input length and the end-of-text id that pads and closes a sequence.
inline constexpr size_t kContextLength = 77;
inline constexpr int64_t kEndToken = 49407;

// A compiled regular expression; one may be shared by threads that encode at the same time.
struct Regex;
struct RegexDeleter {
  void operator()(const Regex* r) const;
};
using RegexPtr = std::unique_ptr<const Regex, RegexDeleter>;

struct Nfc {};
struct Lowercase {};
struct Replace {
  RegexPtr pattern;
  std::string content;  // inserted literally
};
using Normalizer = std::variant<Nfc, Lowercase, Replace>;

struct Split {
  RegexPtr pattern;
  bool invert = false;    // the matches are the pieces, everything between them the delimiters
  bool isolated = false;  // delimiters kept as pieces of their own; otherwise removed
};
struct ByteLevel {
  bool add_prefix_space = false;
  bool use_regex = true;  // first split the way byte-level tokenizers always did
};
using PreTokenizer = std::variant<Split, ByteLevel>;

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool normalized = false;  // matched in the normalised text rather than in the raw text
};

struct Merge {
  uint32_t rank = 0;
  uint32_t id = 0;  // the merged symbol
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Truncation {
  size_t max_length = 0;
  bool keep_end = false;  // direction "Left": the last ids stay
};

struct Padding {
  std::optional<size_t> length;  // "Fixed"; otherwise the sequence's own length
  size_t multiple_of = 0;
  uint32_t pad_id = 0;
  bool at_start = false;  // direction "Left"
};

struct Tokenizer {
  std::vector<AddedToken> added_tokens;
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  RegexPtr byte_level_regex;  // compiled once when a ByteLevel step uses it

  // Byte-pair model.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> vocab;
  std::unordered_map<uint64_t, Merge> merges;  // key: left id << 32 | right id
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  std::optional<uint32_t> unk_id;

  // Post-processing: ids put around the encoded text.
  std::vector<uint32_t> prefix_ids;
  std::vector<uint32_t> suffix_ids;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

// Reads a definition from JSON text, or from a file.
Result<Tokenizer> parse(std::string_view json_text);
Result<Tokenizer> load(const std::string& path);

// Encodes a text exactly as given, with the definition's special tokens added.
Result<std::vector<uint32_t>> encode(const Tokenizer& t, std::string_view text);

// Fits ids to kContextLength positions: a longer sequence is cut and ends with kEndToken, a shorter
// one is filled up with kEndToken.
std::array<int64_t, kContextLength> fit(std::span<const uint32_t> ids);

// encode + fit; a failure of the tokenizer reads "Tokenize: {its message}".
Result<std::array<int64_t, kContextLength>> tokenize(const Tokenizer& t, std::string_view text);

}  // namespace tavrine::tokenizer
