#include "engine/text/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace tavrine::unicode {

namespace {

// Decodes one code point at i; returns its length, or 0 with cp = U+FFFD for an invalid
// sequence, in which case `skip` holds the length of the maximal subpart to replace.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& skip) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    cp = 0xFFFD;
    skip = 1;
    return 0;
  }
  char32_t value = need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) break;
    value = (value << 6) | (d & 0x3F);
  }
  if (k <= need) {
    cp = 0xFFFD;
    skip = k;
    return 0;
  }
  cp = value;
  return need + 1;
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t skip = 0;
    size_t n = decode_one(s, i, cp, skip);
    out.push_back(cp);
    i += n ? n : skip;
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t skip = 0;
    size_t n = decode_one(s, i, cp, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  return to_utf8(code_points(s));
}

size_t count_code_points(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t skip = 0;
    size_t len = decode_one(s, i, cp, skip);
    i += len ? len : skip;
    ++n;
  }
  return n;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  icu::UnicodeString u = to_icu(lossy(s));
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

namespace {
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kTop = 0x8080808080808080ull;
}  // namespace

bool is_ascii(std::string_view bytes) {
  uint64_t any = 0;
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t x;
    std::memcpy(&x, bytes.data() + at, 8);
    any |= x;
  }
  for (; at < bytes.size(); ++at) any |= static_cast<unsigned char>(bytes[at]);
  return (any & kTop) == 0;
}

bool ascii_lower_into(std::string_view bytes, std::string& out) {
  out.assign(bytes);
  // Eight bytes at a time: recognised texts of hundreds of bytes are lower-cased for every hit
  // checked and every item shown. A byte is an upper-case letter when it lies in 'A'..'Z' and has
  // its top bit clear; its 0x20 bit is then set. Any top bit set is a byte beyond ASCII.
  uint64_t beyond = 0;
  size_t at = 0;
  for (; at + 8 <= out.size(); at += 8) {
    uint64_t x;
    std::memcpy(&x, out.data() + at, 8);
    beyond |= x;
    uint64_t low = x & ~kTop;
    uint64_t from_a = low + kOnes * (0x80 - 'A');      // top bit set where the byte is 'A' or above
    uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);  // top bit set where the byte is above 'Z'
    uint64_t upper = from_a & ~past_z & ~x & kTop;
    x |= upper >> 2;
    std::memcpy(out.data() + at, &x, 8);
  }
  for (; at < out.size(); ++at) {
    beyond |= static_cast<unsigned char>(out[at]);
    out[at] = lower_byte(out[at]);
  }
  return (beyond & kTop) == 0;
}

std::string ascii_lower(std::string_view bytes) {
  std::string out;
  ascii_lower_into(bytes, out);
  return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  return true;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string_view trim(std::string_view s) {
  // Walk code points from both ends; White_Space characters are all in the BMP.
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t skip = 0;
    size_t n = decode_one(s, begin, cp, skip);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    size_t skip = 0;
    size_t n = decode_one(s, start, cp, skip);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = n->normalize(to_icu(lossy(s)), status);
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(out);
}

}  // namespace tavrine::unicode
