#pragma once
// Unicode helpers over ICU. "Character" means a code point everywhere in the library.

#include <string>
#include <string_view>
#include <vector>

namespace tavrine::unicode {

// Decodes UTF-8; each invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// Text with each invalid UTF-8 sequence replaced by U+FFFD (maximal subparts, one each).
std::string lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Full, locale-independent lower-casing (one character may become several).
std::string to_lower(std::string_view utf8);

// ASCII letters lower-cased, every other byte as it is.
std::string ascii_lower(std::string_view bytes);
// The same into `out`, its room reused; answers whether every byte was ASCII (when not, `out` holds
// the bytes with only A to Z lower-cased).
bool ascii_lower_into(std::string_view bytes, std::string& out);
// Whether every byte is ASCII.
bool is_ascii(std::string_view bytes);
// Equal but for the letter case of ASCII letters.
bool equal_ascii_nocase(std::string_view a, std::string_view b);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Strips White_Space characters from both ends.
std::string_view trim(std::string_view utf8);

// Unicode Normalization Form C.
std::string nfc(std::string_view utf8);

size_t count_code_points(std::string_view utf8);

}  // namespace tavrine::unicode
