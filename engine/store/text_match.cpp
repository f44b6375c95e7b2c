// Text matching shared by indexing and search: the folded form, splitting at separators and white
// space, word-by-word verification of full-text hits and near matching within an edit distance.

#include "engine/store/text_match.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Whether a split keeps the empty pieces between adjacent breaks and at both ends.
enum class Empty { Dropped, Kept };

// Splits valid UTF-8 at every character for which `is_break` holds. Recognised text is mostly
// ASCII, which is walked byte by byte without decoding.
template <class Pred>
std::vector<std::string_view> split(std::string_view s, Pred is_break, Empty empty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  auto cut = [&](size_t at, size_t next) {
    if (empty == Empty::Kept || at > start) out.push_back(s.substr(start, at - start));
    start = next;
  };
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (size_t at = 0; at < s.size(); ++at)
      if (is_break(static_cast<char32_t>(s[at]))) cut(at, at + 1);
  } else {
    size_t at = 0;
    for (char32_t c : unicode::code_points(s)) {
      size_t len = utf8_length(c);
      if (is_break(c)) cut(at, at + len);
      at += len;
    }
  }
  cut(s.size(), s.size());
  return out;
}

// Scripts written without spaces between words, where a word can only be found as a substring.
bool spaceless_script(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string fold(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  // The single-character maps neither produce nor consume "r" or "n", so the final "rn" pass can
  // run in the same sweep over the original characters.
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    if (c == 'r' && i + 1 < lower.size() && lower[i + 1] == 'n') {
      out += 'm';
      ++i;
      continue;
    }
    switch (c) {
      case '0':
        c = 'o';
        break;
      case '1':
      case '|':
        c = 'l';
        break;
      case '5':
        c = 's';
        break;
      case '8':
        c = 'b';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

namespace {

constexpr std::array<unsigned char, 256> kAsciiLower = [] {
  std::array<unsigned char, 256> table{};
  for (size_t c = 0; c < table.size(); ++c)
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();

// Each place where ASCII text lower-cased holds the word, found where the text lies: each place
// where the word's first letter stands in either case, found by memchr, is compared on. `found`
// is called with each until it answers true; whether one did.
template <class Found>
bool find_lowered(std::string_view text, std::string_view word, Found found) {
  if (word.size() > text.size()) return false;
  if (word.empty()) return found(size_t{0});
  auto first = static_cast<unsigned char>(word[0]);
  // Text lower-cased holds no upper-case letter.
  if (first >= 'A' && first <= 'Z') return false;
  auto upper = static_cast<unsigned char>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first);
  size_t starts = text.size() - word.size() + 1;  // the places a match can begin
  auto rest_matches = [&](size_t at) {
    for (size_t k = 1; k < word.size(); ++k)
      if (kAsciiLower[static_cast<unsigned char>(text[at + k])] != static_cast<unsigned char>(word[k])) return false;
    return true;
  };
  for (unsigned char c : {first, upper}) {
    for (size_t at = 0; at < starts;) {
      const void* hit = std::memchr(text.data() + at, c, starts - at);
      if (!hit) break;
      at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (rest_matches(at) && found(at)) return true;
      ++at;
    }
    if (upper == first) break;
  }
  return false;
}

bool holds_lowered(std::string_view text, std::string_view word) {
  return find_lowered(text, word, [](size_t) { return true; });
}

}  // namespace

bool holds_any(const std::vector<std::string>& words, std::string_view text, std::string& buffer) {
  if (unicode::is_ascii(text))
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return holds_lowered(text, w); });
  buffer = unicode::to_lower(text);
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return buffer.find(w) != std::string::npos; });
}

void word_marks(const std::vector<std::string>& words, std::string_view column, std::vector<size_t>& marks) {
  marks.clear();
  // A word beyond ASCII can be held only by text beyond ASCII, which is marked below.
  for (const std::string& word : words) {
    if (word.empty() || !unicode::is_ascii(word)) continue;
    find_lowered(column, word, [&](size_t at) {
      marks.push_back(at);
      return false;
    });
  }
  if (!unicode::is_ascii(column)) {
    bool beyond = false;
    for (size_t at = 0; at < column.size(); ++at) {
      bool high = static_cast<unsigned char>(column[at]) >= 0x80;
      if (high && !beyond) marks.push_back(at);
      beyond = high;
    }
  }
  std::sort(marks.begin(), marks.end());
}

bool is_separator(char32_t c) {
  // Verification splits thousands of texts per search: answer ASCII without asking ICU. Its
  // white space is tab to carriage return and the space; everything else printable and
  // non-alphanumeric is punctuation.
  if (c < 0x80) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  }
  if ((c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || c == 0x964 || c == 0x965 || (c >= 0x2000 && c <= 0x206F) ||
      (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) {
    return true;
  }
  return unicode::is_white_space(c);
}

std::vector<std::string_view> white_space_pieces(std::string_view text) {
  return split(
      text, [](char32_t c) { return unicode::is_white_space(c); }, Empty::Dropped);
}

namespace {

// Brackets and quotation marks open or close a phrase and never join two words: "NEAR(order" is
// two words. Apostrophes are left out, as they join the parts of one word ("it's").
bool encloses(char32_t c) {
  switch (c) {
    case '"':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case 0x00AB:  // guillemets
    case 0x00BB:
    case 0x201C:  // double quotation marks
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x300C:  // corner brackets
    case 0x300D:
    case 0x300E:
    case 0x300F:
    case 0xFF08:  // full-width brackets
    case 0xFF09:
    case 0xFF3B:
    case 0xFF3D:
    case 0xFF5B:
    case 0xFF5D:
      return true;
    default:
      return false;
  }
}

// The word without the separators at its ends.
std::string_view trim_separators(std::string_view word) {
  std::u32string chars = unicode::code_points(word);
  size_t first = 0, last = chars.size();
  while (first < last && is_separator(chars[first])) ++first;
  while (last > first && is_separator(chars[last - 1])) --last;
  size_t begin = 0;
  for (size_t k = 0; k < first; ++k) begin += utf8_length(chars[k]);
  size_t length = 0;
  for (size_t k = first; k < last; ++k) length += utf8_length(chars[k]);
  return word.substr(begin, length);
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::string lower = unicode::to_lower(query);
  std::vector<std::string> out;
  auto breaks = [](char32_t c) { return unicode::is_white_space(c) || encloses(c); };
  for (std::string_view piece : split(lower, breaks, Empty::Dropped))
    if (std::string_view word = trim_separators(piece); !word.empty()) out.emplace_back(word);
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `word_match` over ASCII text lower-cased, which verification meets nearly always: a token is a
// longest run of bytes that are not separators, so a word is a token (or the start of one) where it
// occurs with a separator or an end before it (and after it). Nothing is split or copied.
bool ascii_word_match(const std::vector<std::string>& words, std::string_view lower) {
  auto separates = [&](size_t at) { return is_separator(static_cast<unsigned char>(lower[at])); };
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& word = words[k];
    if (word.empty()) return false;
    // A word holding a separator or a character of a script written without spaces needs only
    // occur as a substring; any other word beyond ASCII is no token of ASCII text, nor the
    // beginning of one. An ASCII word is looked at byte by byte, without decoding.
    bool ascii = is_ascii(word);
    bool substring = ascii ? std::any_of(word.begin(), word.end(),
                                         [](char c) { return is_separator(static_cast<unsigned char>(c)); })
                           : std::ranges::any_of(unicode::code_points(word),
                                                 [](char32_t c) { return is_separator(c) || spaceless_script(c); });
    if (substring) {
      if (lower.find(word) == std::string::npos) return false;
      continue;
    }
    if (!ascii) return false;
    bool prefix = k + 1 == words.size() && word.size() >= 4;
    bool found = false;
    for (size_t at = lower.find(word); at != std::string::npos && !found; at = lower.find(word, at + 1)) {
      size_t end = at + word.size();
      found = (at == 0 || separates(at - 1)) && (prefix || end == lower.size() || separates(end));
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool word_match(const std::vector<std::string>& words, std::string_view text) {
  if (words.empty()) return true;
  // Verification lower-cases a text of hundreds of bytes for every hit it checks: into one buffer
  // of the thread's, in the same pass that finds whether it is ASCII.
  thread_local std::string ascii;
  if (unicode::ascii_lower_into(text, ascii)) return ascii_word_match(words, ascii);
  std::string lower = unicode::to_lower(text);
  std::vector<std::string_view> tokens = split(
      lower, [](char32_t c) { return is_separator(c); }, Empty::Dropped);
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& word = words[k];
    std::u32string chars = unicode::code_points(word);
    if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return is_separator(c) || spaceless_script(c); })) {
      if (lower.find(word) == std::string::npos) return false;
      continue;
    }
    if (tokens.empty()) return false;
    // The last word may still be being typed, so a long enough one matches as a prefix.
    bool prefix = k + 1 == words.size() && chars.size() >= 4;
    bool found = std::any_of(tokens.begin(), tokens.end(),
                             [&](std::string_view t) { return t == word || (prefix && t.starts_with(word)); });
    if (!found) return false;
  }
  return true;
}

bool near_match(std::string_view query, std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::string> words = query_words(query);
  std::vector<std::string_view> pieces;
  bool split_done = false;
  for (const std::string& word : words) {
    if (lower.find(word) != std::string::npos) continue;
    std::u32string chars = unicode::code_points(word);
    size_t n = chars.size();
    if (n < 4) return false;
    size_t allowed = n < 8 ? 1 : 2;
    if (!split_done) {
      pieces = split(
          lower, [](char32_t c) { return is_separator(c); }, Empty::Kept);
      split_done = true;
    }
    std::string folded = fold(word);
    bool found = false;
    for (std::string_view piece : pieces) {
      // The edit distance is at least the difference in length: skip pieces that cannot qualify
      // before folding them.
      size_t m = unicode::count_code_points(piece);
      if (m + allowed < n || m > n + allowed) continue;
      if (fold(piece) != folded) continue;
      if (edit_distance(unicode::code_points(piece), chars) <= allowed) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace tavrine
