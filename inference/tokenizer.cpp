/*
 * Reads a JSON tokenizer definition into a Tokenizer and runs texts through it to token ids. parse
 * fills the struct through the read_* functions, which refuse options that encode does not
 * implement, so encoding works on settings checked at load time. encode cuts out raw added tokens,
 * normalises the rest, cuts out the normalised added tokens, splits what remains into words and
 * hands each word to bpe, which appends ids to one shared vector. Truncation, special ids and
 * padding follow in that order, and tokenize passes the result to fit for the fixed-length array.
 * Encoding takes the Tokenizer as const, so it leaves the loaded definition unchanged.
 */
#include "inference/tokenizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <climits>
#include <queue>
#include <tuple>

#include "engine/sys/files.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::tokenizer {

// Wraps the ICU type so that the header needs no ICU include. Only the compiled pattern is held
// here; the state of a search lives in a matcher that find_all creates for each call.
struct Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

// Defined here because Regex is an incomplete type in the header, and deleting it needs the full
// definition.
void RegexDeleter::operator()(const Regex* r) const { delete r; }

namespace {

using json::Reader;
using json::Type;
using json::Value;

// ICU addresses text in 32-bit UTF-16 offsets; this keeps every text well inside them.
constexpr size_t kMaxText = 256u << 20;

// The split every byte-level tokenizer applies when asked to (contractions, letters, digits, other
// symbols, each with at most one leading space; runs of white space).
constexpr std::string_view kByteLevelPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// ---- regular expressions ----

// Definitions are written for Oniguruma, whose \s is the Unicode White_Space property; ICU's \s
// leaves out U+000B and U+0085, so spell the property out.
std::string translate_pattern(std::string_view p) {
  // A backslash is taken together with the character after it, so an escaped backslash followed by
  // `s` stays as it is instead of being read as `\s`. For example `\s+` becomes
  // `\p{White_Space}+`, while `\p{L}` passes through unchanged. A lone backslash at the very end
  // is copied, and compile reports whatever ICU thinks of it.
  std::string out;
  out.reserve(p.size() + 16);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      char c = p[++i];
      if (c == 's')
        out += "\\p{White_Space}";
      else if (c == 'S')
        out += "\\P{White_Space}";
      else {
        out += '\\';
        out += c;
      }
    } else {
      out += p[i];
    }
  }
  return out;
}

Result<RegexPtr> compile(std::string_view pattern, bool literal) {
  // A literal pattern skips the translation: its backslashes are ordinary text to be matched, and
  // rewriting `\s` there would change what it looks for.
  std::string text = literal ? std::string(pattern) : translate_pattern(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), literal ? UREGEX_LITERAL : 0, where, status));
  // Both the status and the pointer are checked, so a RegexPtr returned by this function has a
  // pattern that find_all can dereference.
  if (U_FAILURE(status) || !compiled)
    return fail("invalid pattern `" + std::string(pattern) + "`: " + u_errorName(status));
  return RegexPtr(new Regex{std::move(compiled)});
}

icu::UnicodeString to_u16(std::string_view s) {
  // The explicit length lets the view be used without a terminating zero. ICU takes that length as
  // a signed 32-bit number, hence the cast.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// The bounds are UTF-16 offsets, as find_all reports them, not byte offsets into the original
// UTF-8. A character beyond U+FFFF therefore counts as two.
std::string to_u8(const icu::UnicodeString& s, int32_t begin, int32_t end) {
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

using Spans = std::vector<std::pair<int32_t, int32_t>>;

// Every non-empty match as [begin, end) in UTF-16 units, in order.
Result<Spans> find_all(const Regex& re, const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the string instead of copying it, so `s` has to stay alive and unchanged
  // while the loop runs. Checking the status before calling find also keeps a matcher that could
  // not be created from being dereferenced.
  std::unique_ptr<icu::RegexMatcher> m(re.pattern->matcher(s, status));
  Spans out;
  while (U_SUCCESS(status) && m->find(status)) {
    int32_t b = m->start(status), e = m->end(status);
    // Empty matches are left out, which gives callers spans that do not overlap and have a
    // positive length. ICU moves on by itself after an empty match, so skipping one cannot make
    // the loop repeat.
    if (U_SUCCESS(status) && e > b) out.emplace_back(b, e);
  }
  if (U_FAILURE(status)) return fail(std::string("pattern matching failed: ") + u_errorName(status));
  return out;
}

// Cuts a piece at the matches. With `invert` the matches are the pieces and the text between them
// the delimiters; delimiters are dropped unless `isolated`. Empty pieces never appear.
Result<void> split(const Regex& re, const std::string& piece, bool invert, bool isolated,
                   std::vector<std::string>& out) {
  icu::UnicodeString u = to_u16(piece);
  Spans spans = TRY(find_all(re, u));
  // Cutting "a b" at a pattern that matches the space gives the span [1, 2). Without `invert` the
  // pieces are "a" and "b", with " " between them if `isolated` is set. With `invert` and without
  // `isolated`, only " " remains.
  auto emit = [&](int32_t b, int32_t e, bool delimiter) {
    if (e > b && (!delimiter || isolated)) out.push_back(to_u8(u, b, e));
  };
  int32_t last = 0;
  for (auto [b, e] : spans) {
    emit(last, b, invert);
    emit(b, e, !invert);
    last = e;
  }
  // The text after the last match is handled like any other gap. When nothing matched, this is the
  // whole piece, which is kept unless `invert` makes it a delimiter that is dropped.
  emit(last, u.length(), invert);
  return {};
}

// ---- the pipeline ----

// Each character on its own, as the published tokenizers do: a final capital sigma becomes σ.
std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string one;
  for (char32_t cp : unicode::code_points(s)) {
    if (cp < 0x80) {
      // ASCII is lowered by arithmetic, without a library call; only the other characters take the
      // slower path below.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else {
      one.clear();
      unicode::append_utf8(one, cp);
      out += unicode::to_lower(one);
    }
  }
  return out;
}

// Steps run in the order of the definition, each on the output of the one before, so a Replace
// listed after Lowercase has to match lower-case text.
Result<std::string> normalize(const Tokenizer& t, std::string s) {
  for (const auto& step : t.normalizers) {
    if (std::holds_alternative<Nfc>(step)) {
      s = unicode::nfc(s);
    } else if (std::holds_alternative<Lowercase>(step)) {
      s = lowercase(s);
    } else {
      const auto& r = std::get<Replace>(step);
      icu::UnicodeString u = to_u16(s);
      Spans spans = TRY(find_all(*r.pattern, u));
      // Without a match the text stays as it is, and `continue` goes on to the next normaliser.
      if (spans.empty()) continue;
      std::string out;
      int32_t last = 0;
      // All matches are found before anything is replaced, so inserted content is not searched
      // again by the same step. With `\s+` replaced by one space, "a  b" has the span [1, 3) and
      // is rebuilt as "a", " " and "b".
      for (auto [b, e] : spans) {
        out += to_u8(u, last, b);
        out += r.content;
        last = e;
      }
      out += to_u8(u, last, u.length());
      s = std::move(out);
    }
  }
  return s;
}

// Bytes as the printable characters of the byte-level alphabet: printable Latin-1 bytes stand for
// themselves, the others move to U+0100 and up in byte order.
const std::array<std::string, 256>& byte_chars() {
  // Built on first use; the language makes the initialisation of a function-local static run once
  // even when several threads arrive together.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    int moved = 0;
    for (int b = 0; b < 256; ++b) {
      // The counter advances only for bytes that are moved. Bytes 0 to 31 take U+0100 to U+011F,
      // so the space, byte 32, becomes U+0120. The last byte to move is 0xAD, the 68th, which
      // lands on U+0143.
      char32_t cp = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + moved++);
      unicode::append_utf8(t[static_cast<size_t>(b)], cp);
    }
    return t;
  }();
  return table;
}

std::string byte_level(std::string_view piece) {
  const auto& chars = byte_chars();
  std::string out;
  // No character in the table needs more than two bytes in UTF-8, so twice the input length is
  // enough to avoid reallocation.
  out.reserve(piece.size() * 2);
  // The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
  // number and index outside the table. The two bytes of "é", C3 and A9, come out as the two
  // characters "Ã" and "©".
  for (char c : piece) out += chars[static_cast<unsigned char>(c)];
  return out;
}

// Each step replaces the whole list of pieces with its own output, keeping text order. An empty
// text starts with no pieces and so yields no words, even when a step would add a prefix space.
Result<std::vector<std::string>> pre_tokenize(const Tokenizer& t, std::string s) {
  std::vector<std::string> pieces;
  if (!s.empty()) pieces.push_back(std::move(s));
  for (const auto& step : t.pre_tokenizers) {
    std::vector<std::string> next;
    for (auto& piece : pieces) {
      if (const auto* sp = std::get_if<Split>(&step)) {
        TRY(split(*sp->pattern, piece, sp->invert, sp->isolated, next));
        continue;
      }
      const auto& bl = std::get<ByteLevel>(step);
      // The space is added to each piece this step receives, not just to the first one. It has to
      // come before the split and the byte mapping so that it is treated like a space from the
      // text.
      if (bl.add_prefix_space && !piece.starts_with(' ')) piece.insert(0, " ");
      std::vector<std::string> parts;
      if (bl.use_regex)
        TRY(split(*t.byte_level_regex, piece, false, true, parts));
      else
        parts.push_back(std::move(piece));
      for (const auto& part : parts) next.push_back(byte_level(part));
    }
    pieces = std::move(next);
  }
  return pieces;
}

// The left id is widened before the shift because shifting a 32-bit value by 32 is undefined.
// Order counts: (2, 3) gives 8589934595, and (3, 2) gives a different key.
uint64_t pair_key(uint32_t left, uint32_t right) { return (static_cast<uint64_t>(left) << 32) | right; }

// Byte-pair encoding of one word: start from its characters (the suffix on the last one) and
// merge the adjacent pair of lowest rank, leftmost first, until no pair has a rank. A heap keeps
// this O(n log n), so one very long word cannot stall the worker.
void bpe(const Tokenizer& t, std::string_view word, std::vector<uint32_t>& out) {
  // A node of a doubly linked list kept inside a vector. `prev` and `next` are indices, with -1
  // for no neighbour, so a merge only relinks nodes and positions stay valid for queued
  // candidates.
  struct Symbol {
    uint32_t id;
    int32_t prev;
    int32_t next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  std::string key;
  size_t i = 0;
  while (i < word.size()) {
    unsigned char lead = static_cast<unsigned char>(word[i]);
    // The lead byte gives the length of the UTF-8 character; the line below keeps a sequence at
    // the end of the word from reaching past it.
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, word.size() - i);
    key.clear();
    // The prefix marks every character except the first, and the suffix only the last. With the
    // suffix `</w>` and no prefix, "low" is looked up as "l", "o" and "w</w>". A one-character
    // word still gets the suffix.
    if (i > 0) key += t.continuing_subword_prefix;
    key.append(word.substr(i, len));
    i += len;
    if (i == word.size()) key += t.end_of_word_suffix;
    auto it = t.vocab.find(std::string_view(key));
    std::optional<uint32_t> id = it != t.vocab.end() ? std::optional(it->second) : t.unk_id;
    if (!id) continue;  // no such character and no stand-in for it
    // Links are computed from the number of symbols kept, not from the text position, so the
    // neighbours of a dropped character become adjacent and may merge.
    auto n = static_cast<int32_t>(symbols.size());
    symbols.push_back(Symbol{*id, n - 1, n + 1, true});
  }
  if (symbols.empty()) return;
  // The last symbol was linked to an index that does not exist; -1 ends both the pair search and
  // the output walk.
  symbols.back().next = -1;

  // (rank, position, left id, right id): the lowest rank first, then the leftmost.
  using Candidate = std::tuple<uint32_t, int32_t, uint32_t, uint32_t>;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at `pos` if the definition has a merge for it. The two ids are
  // stored with it so that a later change to either symbol can be noticed when the entry is taken
  // out.
  auto consider = [&](int32_t pos) {
    const Symbol& l = symbols[static_cast<size_t>(pos)];
    if (l.next < 0) return;
    const Symbol& r = symbols[static_cast<size_t>(l.next)];
    auto m = t.merges.find(pair_key(l.id, r.id));
    if (m != t.merges.end()) queue.emplace(m->second.rank, pos, l.id, r.id);
  };
  for (int32_t k = 0; k + 1 < static_cast<int32_t>(symbols.size()); ++k) consider(k);

  // Take ids a=0, b=1, c=2 with merges (b, c) to 3 at rank 0 and (a, b) to 4 at rank 1. For "abc"
  // the pair at position 1 goes first and turns b into 3. The entry for (a, b) then finds 3 where
  // it expects 1 and is skipped, so the result is 0, 3.
  while (!queue.empty()) {
    auto [rank, pos, left, right] = queue.top();
    queue.pop();
    // References into the vector stay valid during a merge because no symbol is added after the
    // queue has been set up.
    Symbol& l = symbols[static_cast<size_t>(pos)];
    // Entries go stale when a neighbour merged first.
    if (!l.alive || l.id != left || l.next < 0) continue;
    Symbol& r = symbols[static_cast<size_t>(l.next)];
    if (r.id != right) continue;
    const Merge& m = t.merges.find(pair_key(left, right))->second;
    if (m.rank != rank) continue;
    // The left symbol takes the merged id and the right one leaves the list. Merging to the left
    // keeps positions in text order, which the tie-break between equal ranks relies on.
    l.id = m.id;
    r.alive = false;
    l.next = r.next;
    if (r.next >= 0) symbols[static_cast<size_t>(r.next)].prev = pos;
    // A merge creates at most two new pairs, one with the symbol before and one with the symbol
    // after. Only these need to be looked up; pairs elsewhere in the word are already in the
    // queue.
    if (l.prev >= 0) consider(l.prev);
    consider(pos);
  }
  // Index 0 is always the head of the list, since a merge removes the right symbol of a pair and
  // symbol 0 has nothing to its left.
  for (int32_t k = 0; k >= 0; k = symbols[static_cast<size_t>(k)].next)
    out.push_back(symbols[static_cast<size_t>(k)].id);
}

// Either plain text still to be encoded or an added token that is already final; when `id` is set,
// the text is empty.
struct Segment {
  std::string text;
  std::optional<uint32_t> id;  // an added token
};

// Cuts out the added tokens of one kind (raw or normalised), the longest one at the leftmost place.
std::vector<Segment> split_added(const Tokenizer& t, std::string_view s, bool normalized) {
  std::vector<Segment> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    const AddedToken* best = nullptr;
    for (const auto& a : t.added_tokens) {
      // An empty token would match everywhere without moving `i` forward, so the loop would not
      // end.
      if (a.normalized != normalized || a.content.empty()) continue;
      // With tokens "<a>" and "<a>b", the text "x<a>by" gives the text "x", the id of the longer
      // token and the text "y". If two tokens have equal content, the one listed first wins.
      if (s.substr(i).starts_with(a.content) && (!best || a.content.size() > best->content.size())) best = &a;
    }
    if (!best) {
      ++i;
      continue;
    }
    // Two added tokens side by side leave nothing between them, and no empty segment is produced
    // for that gap.
    if (i > start) out.push_back({std::string(s.substr(start, i - start)), std::nullopt});
    out.push_back({std::string(), best->id});
    i += best->content.size();
    start = i;
  }
  if (start < s.size()) out.push_back({std::string(s.substr(start)), std::nullopt});
  return out;
}

// ---- reading the definition ----

Error unsupported(const Reader& r, const Value& at, std::string what) {
  return json::fault(r, at.end, "unsupported " + what);
}

// The other readers call this first. Once it has succeeded the `type` member is known to exist,
// which is why their error branches dereference json::find without a check.
Result<std::string> type_of(const Reader& r, const Value& v, std::string_view what) {
  if (v.type != Type::Object) return fail(json::invalid_type(r, v, what));
  const Value* type = json::find(v, "type");
  if (!type) return fail(json::missing_field(r, v, "type"));
  return json::read_string(r, *type);
}

// An optional flag that this reader only supports in its usual state.
Result<void> expect_flag(const Reader& r, const Value& object, std::string_view key, bool supported,
                         std::string_view what) {
  const Value* v = json::find(object, key);
  // A missing flag and an explicit null both count as the supported state; only a value that
  // differs from it is refused.
  if (!v || v->type == Type::Null) return {};
  if (TRY(json::read_bool(r, *v)) != supported) return fail(unsupported(r, *v, std::string(what)));
  return {};
}

Result<std::optional<std::string>> optional_string(const Reader& r, const Value& object, std::string_view key) {
  const Value* v = json::find(object, key);
  if (!v || v->type == Type::Null) return std::optional<std::string>();
  return std::optional<std::string>(TRY(json::read_string(r, *v)));
}

Result<bool> bool_or(const Reader& r, const Value& object, std::string_view key, bool fallback) {
  const Value* v = json::find(object, key);
  if (!v || v->type == Type::Null) return fallback;
  return json::read_bool(r, *v);
}

// {"Regex": "..."} or {"String": "..."}
Result<RegexPtr> read_pattern(const Reader& r, const Value& object) {
  const Value* p = json::find(object, "pattern");
  if (!p) return fail(json::missing_field(r, object, "pattern"));
  // Exactly one member is required, so an object that names both kinds is an error and there is no
  // silent choice between them.
  if (p->type == Type::Object && p->members.size() == 1) {
    const auto& m = p->members[0];
    if (m.key == "Regex" || m.key == "String") return compile(TRY(json::read_string(r, m.value)), m.key == "String");
  }
  return fail(json::invalid_type(r, *p, "a pattern (`Regex` or `String`)"));
}

Result<void> read_normalizer(const Reader& r, const Value& v, Tokenizer& t) {
  std::string type = TRY(type_of(r, v, "a normalizer"));
  if (type == "Sequence") {
    const Value* list = json::find(v, "normalizers");
    if (!list) return fail(json::missing_field(r, v, "normalizers"));
    if (list->type != Type::Array) return fail(json::invalid_type(r, *list, "a sequence"));
    // Nested sequences are flattened: each call appends to the same list, so the steps end up in
    // reading order, however deep they were.
    for (const auto& item : list->items) TRY(read_normalizer(r, item, t));
  } else if (type == "NFC") {
    t.normalizers.emplace_back(Nfc{});
  } else if (type == "Lowercase") {
    t.normalizers.emplace_back(Lowercase{});
  } else if (type == "Replace") {
    Replace step;
    step.pattern = TRY(read_pattern(r, v));
    const Value* content = json::find(v, "content");
    if (!content) return fail(json::missing_field(r, v, "content"));
    step.content = TRY(json::read_string(r, *content));
    t.normalizers.emplace_back(std::move(step));
  } else {
    return fail(unsupported(r, *json::find(v, "type"), "normalizer `" + type + "`"));
  }
  return {};
}

Result<void> read_pre_tokenizer(const Reader& r, const Value& v, Tokenizer& t) {
  std::string type = TRY(type_of(r, v, "a pre-tokenizer"));
  if (type == "Sequence") {
    const Value* list = json::find(v, "pretokenizers");
    if (!list) return fail(json::missing_field(r, v, "pretokenizers"));
    if (list->type != Type::Array) return fail(json::invalid_type(r, *list, "a sequence"));
    for (const auto& item : list->items) TRY(read_pre_tokenizer(r, item, t));
  } else if (type == "Split") {
    Split step;
    step.pattern = TRY(read_pattern(r, v));
    step.invert = TRY(bool_or(r, v, "invert", false));
    const Value* behavior = json::find(v, "behavior");
    if (!behavior) return fail(json::missing_field(r, v, "behavior"));
    std::string b = TRY(json::read_string(r, *behavior));
    // The name is checked before it is reduced to a flag; otherwise an unsupported behaviour would
    // be taken for "Removed".
    if (b != "Removed" && b != "Isolated") return fail(unsupported(r, *behavior, "split behavior `" + b + "`"));
    step.isolated = b == "Isolated";
    t.pre_tokenizers.emplace_back(std::move(step));
  } else if (type == "ByteLevel") {
    ByteLevel step;
    // An absent option counts as true when read from a definition, although a default-constructed
    // ByteLevel has it false.
    step.add_prefix_space = TRY(bool_or(r, v, "add_prefix_space", true));
    step.use_regex = TRY(bool_or(r, v, "use_regex", true));
    // Further ByteLevel steps reuse the expression compiled for the first one, since the pattern
    // is the same for all of them.
    if (step.use_regex && !t.byte_level_regex) t.byte_level_regex = TRY(compile(kByteLevelPattern, false));
    t.pre_tokenizers.emplace_back(step);
  } else {
    return fail(unsupported(r, *json::find(v, "type"), "pre-tokenizer `" + type + "`"));
  }
  return {};
}

// ["<token>", id]
Result<uint32_t> read_special(const Reader& r, const Value& object, std::string_view key) {
  const Value* v = json::find(object, key);
  if (!v) return fail(json::missing_field(r, object, key));
  if (v->type != Type::Array || v->items.size() != 2) return fail(json::invalid_type(r, *v, "a token and its id"));
  // The token's text only has to be a string; the id beside it is what gets used, without a lookup
  // in the vocabulary.
  TRY(json::read_string(r, v->items[0]));
  return json::read_u32(r, v->items[1]);
}

Result<void> read_post_processor(const Reader& r, const Value& v, Tokenizer& t) {
  std::string type = TRY(type_of(r, v, "a post-processor"));
  if (type != "RobertaProcessing") return fail(unsupported(r, *json::find(v, "type"), "post-processor `" + type + "`"));
  // Each list gets one id: `cls` goes in front of the encoded text and `sep` behind it.
  t.prefix_ids = {TRY(read_special(r, v, "cls"))};
  t.suffix_ids = {TRY(read_special(r, v, "sep"))};
  return {};
}

Result<void> read_added_tokens(const Reader& r, const Value& v, Tokenizer& t) {
  if (v.type != Type::Array) return fail(json::invalid_type(r, v, "a sequence"));
  for (const auto& item : v.items) {
    if (item.type != Type::Object) return fail(json::invalid_type(r, item, "an added token"));
    const Value* id = json::find(item, "id");
    const Value* content = json::find(item, "content");
    if (!id) return fail(json::missing_field(r, item, "id"));
    if (!content) return fail(json::missing_field(r, item, "content"));
    // These options would change how much text a token matches, which split_added does not model,
    // so a definition that turns one on is rejected.
    for (std::string_view flag : {"single_word", "lstrip", "rstrip"})
      TRY(expect_flag(r, item, flag, false, "added token option `" + std::string(flag) + "`"));
    AddedToken a;
    a.id = TRY(json::read_u32(r, *id));
    a.content = TRY(json::read_string(r, *content));
    a.normalized = TRY(bool_or(r, item, "normalized", true));
    t.added_tokens.push_back(std::move(a));
  }
  return {};
}

// Takes the model as non-const because the vocabulary keys are moved out of the JSON tree. The
// tree is no longer intact afterwards, so nothing may look up vocabulary entries in it later.
Result<void> read_model(const Reader& r, Value& v, Tokenizer& t) {
  if (v.type != Type::Object) return fail(json::invalid_type(r, v, "a model"));
  if (const Value* type = json::find(v, "type")) {
    std::string name = TRY(json::read_string(r, *type));
    if (name != "BPE") return fail(unsupported(r, *type, "model `" + name + "`"));
  }
  if (const Value* dropout = json::find(v, "dropout"); dropout && dropout->type != Type::Null)
    return fail(unsupported(r, *dropout, "BPE dropout"));
  TRY(expect_flag(r, v, "fuse_unk", false, "BPE option `fuse_unk`"));
  TRY(expect_flag(r, v, "byte_fallback", false, "BPE option `byte_fallback`"));
  TRY(expect_flag(r, v, "ignore_merges", false, "BPE option `ignore_merges`"));
  t.continuing_subword_prefix = TRY(optional_string(r, v, "continuing_subword_prefix")).value_or("");
  t.end_of_word_suffix = TRY(optional_string(r, v, "end_of_word_suffix")).value_or("");

  Value* vocab = nullptr;
  Value* merges = nullptr;
  // Walked by hand to get pointers that allow modification. If a key appears twice, the last one
  // is used.
  for (auto& m : v.members) {
    if (m.key == "vocab")
      vocab = &m.value;
    else if (m.key == "merges")
      merges = &m.value;
  }
  if (!vocab) return fail(json::missing_field(r, v, "vocab"));
  if (vocab->type != Type::Object) return fail(json::invalid_type(r, *vocab, "a map"));
  t.vocab.reserve(vocab->members.size());
  // A token listed twice keeps its last id. The vocabulary has to be complete before the unknown
  // token and the merges are read, since both are resolved to ids through it.
  for (auto& m : vocab->members) t.vocab.insert_or_assign(std::move(m.key), TRY(json::read_u32(r, m.value)));

  if (auto unk = TRY(optional_string(r, v, "unk_token"))) {
    auto it = t.vocab.find(std::string_view(*unk));
    if (it == t.vocab.end()) {
      return fail(
          json::fault(r, json::find(v, "unk_token")->end, "unknown token `" + *unk + "` is not in the vocabulary"));
    }
    t.unk_id = it->second;
  }

  if (!merges) return fail(json::missing_field(r, v, "merges"));
  if (merges->type != Type::Array) return fail(json::invalid_type(r, *merges, "a sequence"));
  t.merges.reserve(merges->items.size());
  size_t prefix = t.continuing_subword_prefix.size();
  std::string joined;
  for (size_t rank = 0; rank < merges->items.size(); ++rank) {
    const Value& item = merges->items[rank];
    std::string_view left, right;
    if (item.type == Type::String) {  // "left right"
      size_t space = item.string.find(' ');
      // Exactly one space is accepted; with none or several, the boundary between the two halves
      // would be unclear.
      if (space == std::string::npos || item.string.find(' ', space + 1) != std::string::npos)
        return fail(json::fault(r, item.end, "invalid merge `" + item.string + "`"));
      left = std::string_view(item.string).substr(0, space);
      right = std::string_view(item.string).substr(space + 1);
    } else if (item.type == Type::Array && item.items.size() == 2 && item.items[0].type == Type::String &&
               item.items[1].type == Type::String) {  // ["left", "right"]
      left = item.items[0].string;
      right = item.items[1].string;
    } else {
      return fail(json::invalid_type(r, item, "a merge"));
    }
    // The right half carries the continuation prefix, which the merged token must not contain in
    // its middle. With the prefix "##", "un" and "##do" join to "undo".
    joined.assign(left);
    if (right.size() >= prefix) joined.append(right.substr(prefix));
    auto a = t.vocab.find(left), b = t.vocab.find(right), c = t.vocab.find(std::string_view(joined));
    if (a == t.vocab.end() || b == t.vocab.end() || c == t.vocab.end())
      return fail(json::fault(
          r, item.end,
          "merge `" + std::string(left) + " " + std::string(right) + "` uses a token that is not in the vocabulary"));
    // The position in the list is the rank, so earlier merges win in bpe. A pair listed twice
    // keeps its later rank.
    t.merges.insert_or_assign(pair_key(a->second, b->second), Merge{static_cast<uint32_t>(rank), c->second});
  }
  return {};
}

Result<void> read_truncation(const Reader& r, const Value& v, Tokenizer& t) {
  if (v.type != Type::Object) return fail(json::invalid_type(r, v, "truncation parameters"));
  const Value* max = json::find(v, "max_length");
  if (!max) return fail(json::missing_field(r, v, "max_length"));
  Truncation tr;
  tr.max_length = TRY(json::read_u64(r, *max));
  if (auto direction = TRY(optional_string(r, v, "direction"))) {
    if (*direction != "Right" && *direction != "Left")
      return fail(unsupported(r, *json::find(v, "direction"), "truncation direction `" + *direction + "`"));
    // The direction names the side that is cut, so "Left" drops ids from the start and keeps those
    // at the end.
    tr.keep_end = *direction == "Left";
  }
  t.truncation = tr;
  return {};
}

Result<void> read_padding(const Reader& r, const Value& v, Tokenizer& t) {
  if (v.type != Type::Object) return fail(json::invalid_type(r, v, "padding parameters"));
  Padding p;
  if (const Value* strategy = json::find(v, "strategy")) {
    // `{"Fixed": 77}` sets a length. "BatchLongest" leaves it unset, and encode, which handles one
    // text at a time, then uses the length of that text.
    const Value* fixed = strategy->type == Type::Object ? json::find(*strategy, "Fixed") : nullptr;
    if (fixed)
      p.length = TRY(json::read_u64(r, *fixed));
    else if (strategy->type != Type::String || strategy->string != "BatchLongest")
      return fail(json::invalid_type(r, *strategy, "a padding strategy"));
  }
  if (auto direction = TRY(optional_string(r, v, "direction"))) {
    if (*direction != "Right" && *direction != "Left")
      return fail(unsupported(r, *json::find(v, "direction"), "padding direction `" + *direction + "`"));
    p.at_start = *direction == "Left";
  }
  if (const Value* multiple = json::find(v, "pad_to_multiple_of"); multiple && multiple->type != Type::Null)
    p.multiple_of = TRY(json::read_u64(r, *multiple));
  if (const Value* id = json::find(v, "pad_id")) p.pad_id = TRY(json::read_u32(r, *id));
  t.padding = p;
  return {};
}

// Sections of the definition set to null are treated like missing ones.
bool present(const Value* v) { return v && v->type != Type::Null; }

}  // namespace

Result<Tokenizer> parse(std::string_view json_text) {
  Value root = TRY(json::parse(json_text));
  // Has the reader record positions, so errors can say where in the definition they occurred.
  Reader r{.positions = true};
  if (root.type != Type::Object) return fail(json::invalid_type(r, root, "a tokenizer definition"));
  Tokenizer t;
  Value* model = nullptr;
  for (auto& m : root.members)
    if (m.key == "model") model = &m.value;
  if (!model) return fail(json::missing_field(r, root, "model"));
  TRY(read_model(r, *model, t));
  if (const Value* v = json::find(root, "added_tokens"); present(v)) TRY(read_added_tokens(r, *v, t));
  if (const Value* v = json::find(root, "normalizer"); present(v)) TRY(read_normalizer(r, *v, t));
  if (const Value* v = json::find(root, "pre_tokenizer"); present(v)) TRY(read_pre_tokenizer(r, *v, t));
  if (const Value* v = json::find(root, "post_processor"); present(v)) TRY(read_post_processor(r, *v, t));
  if (const Value* v = json::find(root, "truncation"); present(v)) TRY(read_truncation(r, *v, t));
  if (const Value* v = json::find(root, "padding"); present(v)) TRY(read_padding(r, *v, t));
  return t;
}

Result<Tokenizer> load(const std::string& path) {
  std::string text = TRY(files::read_all(path));
  return parse(text);
}

Result<std::vector<uint32_t>> encode(const Tokenizer& t, std::string_view text) {
  if (text.size() > kMaxText) return fail("text is too long");
  std::vector<uint32_t> ids;
  // Added tokens written unnormalised are found in the text as given, the others after normalising.
  for (auto& raw : split_added(t, unicode::lossy(text), false)) {
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    std::string normalized = TRY(normalize(t, std::move(raw.text)));
    for (auto& part : split_added(t, normalized, true)) {
      if (part.id) {
        ids.push_back(*part.id);
        continue;
      }
      for (const auto& word : TRY(pre_tokenize(t, std::move(part.text)))) bpe(t, word, ids);
    }
  }

  if (t.truncation) {
    size_t added = t.prefix_ids.size() + t.suffix_ids.size();
    // The limit includes the special ids, so their number is taken off first; without this check
    // the unsigned subtraction would wrap around. With a limit of 77 and two special ids, 75
    // remain for the text.
    if (t.truncation->max_length < added) return fail("truncation length cannot hold the special tokens");
    size_t keep = t.truncation->max_length - added;
    if (ids.size() > keep) {
      if (t.truncation->keep_end)
        ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(keep));
      else
        ids.resize(keep);
    }
  }
  // The special ids are added after the cut, so truncation can shorten the text but not remove
  // them.
  ids.insert(ids.begin(), t.prefix_ids.begin(), t.prefix_ids.end());
  ids.insert(ids.end(), t.suffix_ids.begin(), t.suffix_ids.end());
  if (t.padding) {
    // Without a fixed length the target is the sequence's own length, and padding then happens
    // only through the multiple: 13 ids with a multiple of 8 have a remainder of 5, so 3 are added
    // to reach 16. A multiple of 0 means no rounding. A sequence already longer than the target is
    // not shortened.
    size_t target = t.padding->length.value_or(ids.size());
    size_t multiple = t.padding->multiple_of;
    if (multiple > 0 && target % multiple != 0) target += multiple - target % multiple;
    if (ids.size() < target)
      ids.insert(t.padding->at_start ? ids.begin() : ids.end(), target - ids.size(), t.padding->pad_id);
  }
  return ids;
}

std::array<int64_t, kContextLength> fit(std::span<const uint32_t> ids) {
  std::array<int64_t, kContextLength> out;
  // Filling first means short and empty inputs need no separate case: with 5 ids, positions 5 to
  // 76 already hold the end token.
  out.fill(kEndToken);
  size_t n = std::min(ids.size(), kContextLength);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<int64_t>(ids[k]);
  // A sequence that was cut still ends with the end-of-text token.
  if (ids.size() >= kContextLength) out[kContextLength - 1] = kEndToken;
  return out;
}

Result<std::array<int64_t, kContextLength>> tokenize(const Tokenizer& t, std::string_view text) {
  auto ids = encode(t, text);
  // The error is wrapped here and not passed on with TRY, so that callers can see which stage
  // failed.
  if (!ids) return fail("Tokenize: " + full_text(ids.error()));
  return fit(*ids);
}

}  // namespace tavrine::tokenizer
