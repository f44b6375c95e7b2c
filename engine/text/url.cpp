// URL parsing after the URL standard's basic parser, for absolute URLs without a base.
#include "engine/text/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <memory>

#include "engine/text/unicode.hpp"

namespace tavrine::url {

namespace {

// Turns the text of an absolute URL into normalised, percent-encoded parts, and joins such parts
// back into text. Parsing cleans the input, reads the scheme, cuts the fragment and then the query
// off the end, and splits what is left into authority and path. Whether the scheme is special
// decides how backslashes, the host and the query are treated. A special host is percent-decoded
// and brought to ASCII before it is taken as a domain or an IPv4 address. Form pairs are read
// separately, sharing the splitting and decoding helpers. No state is kept between calls.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Doubles as the list of special schemes other than "file", which has no default port. The
// comparison is exact, so the scheme must already be lower-cased.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets, each including the C0 control set (and every byte above 0x7E).
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the text pass through unchanged: "a%20b" stays
// as it is and is not encoded a second time.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return any(" \"<>`");
    case Set::Query:
      return any(" \"#<>");
    case Set::SpecialQuery:
      return any(" \"#<>'");
    case Set::Path:
      return any(" \"#<>?`{}");
    case Set::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Works byte by byte, so a character beyond ASCII becomes one escape per UTF-8 byte: "é" gives
// "%C3%A9".
void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded to bytes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" or "%4" at the end is copied as it is. The
    // result is raw bytes and need not be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_char(char c) {
  // The length is given because the list begins with a NUL, which would otherwise end the literal
  // and leave the view empty.
  constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, but a bare "0x" is zero, as the second emptiness test below shows.
  // "010" gives 8, and "08" gives none because 8 is not an octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    // The clamp sits one above the 32-bit range, so the range checks in ipv4 still reject it,
    // while one more step of at most 16 times that value plus 15 fits in 64 bits.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keep it from wrapping
  }
  return value;
}

// Gives one part more than there are separators, and one empty part for empty text, so callers may
// use back() without a check. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(by, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Whether the domain's last label (a trailing empty one aside) is a number, which makes it an IPv4
// address.
bool ends_in_number(std::string_view domain) {
  auto labels = split(domain, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part may span 5 - n bytes for n parts: below 256 with four parts, below 2^24 with
  // two, below 2^32 with one.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// A domain in its ASCII form (UTS #46 without the hyphen and length checks, as browsers do).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Plain ASCII needs only lower-casing, so ICU is skipped. A domain with an already encoded
  // "xn--" label goes through ICU so that the label itself is checked.
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    std::string out = domain;
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      status));
  if (U_FAILURE(status)) return fail("invalid international domain name");
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  std::string clean = unicode::lossy(domain);
  idna->nameToASCII_UTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink, info, status);
  // ICU reports these through the info object, not through status. They are masked out because
  // hyphen placement, label length and empty labels are tolerated here; any other error still
  // fails.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) return fail("invalid international domain name");
  return out;
}

// The result is ready to be written into a URL. An empty host fails for a special scheme but is
// accepted as an empty string for the others.
Result<std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    // Fewer than three characters would mean nothing between the brackets.
    if (!text.ends_with(']') || text.size() < 3) return fail("invalid host character");
    std::string out = "[";
    for (char c : text.substr(1, text.size() - 2)) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return fail("invalid host character");
      out += ascii_lower(c);
    }
    return out + "]";
  }
  if (!special) {
    for (char c : text)
      if (forbidden_host_char(c)) return fail("invalid host character");
    // Hosts of other schemes are neither decoded, lower-cased nor read as IPv4 addresses; only
    // control and non-ASCII bytes are escaped.
    return encode(text, Set::C0);
  }
  if (text.empty()) return fail("empty host");
  std::string domain = TRY(domain_to_ascii(percent_decode(text)));
  if (domain.empty()) return fail("empty host");
  // This check must follow the decoding, which can bring forbidden characters in: "a%2Fb" becomes
  // "a/b" and is refused here.
  for (char c : domain)
    if (forbidden_domain_char(c)) return fail("invalid domain character");
  if (ends_in_number(domain)) return ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // The shortest spelling is ".." and the longest "%2e%2e", so other lengths are turned away
  // before a copy is made.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A hierarchical path ("/..." or empty), its dot segments resolved and its bytes encoded.
std::string parse_path(std::string_view text, bool special) {
  std::string unified(text);
  if (special)
    for (char& c : unified)
      if (c == '\\') c = '/';
  std::string_view rest = unified;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // Only a non-special URL can have an empty path; a special one gets "/".
  if (rest.empty() && !special && text.empty()) return "";
  std::vector<std::string> segments;
  auto parts = split(rest, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (double_dot(parts[i])) {
      // Going above the root is no error: with no segment left to drop, the ".." just disappears.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(parts[i], Set::Path));
    }
  }
  std::string out;
  for (const auto& s : segments) (out += '/') += s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Anything before the first colon that has the form of a scheme is taken as one, so "localhost:80"
// succeeds with scheme "localhost" and path "80".
Result<Url> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url u;
  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return fail("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
    u.scheme += ascii_lower(c);
  }
  bool special = is_special(u.scheme);
  // The views from here on point into the local input, so whatever goes into the result is copied
  // out as a string.
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query, from the end.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first because a "?" after the "#" belongs to it: "?b#c?d" has the query
    // "b" and the fragment "c?d". A lone "#" or "?" still sets its field, to an empty string, so
    // serialize writes the mark back.
    u.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    u.query = encode(rest.substr(question + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // These schemes always have an authority, however many slashes stand before it, even none:
  // "http:example.com" has the host "example.com".
  if (special && u.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the user information, and earlier ones are encoded into it: "a@b:c@host"
    // gives user name "a%40b", password "c" and host "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t split_at = userinfo.find(':');
      u.username = encode(userinfo.substr(0, split_at), Set::Userinfo);
      if (split_at != std::string_view::npos) u.password = encode(userinfo.substr(split_at + 1), Set::Userinfo);
      authority = authority.substr(at + 1);
    }
    std::string_view host_text = authority;
    size_t port_colon = std::string_view::npos;
    size_t bracket_end = authority.find(']');
    // For a bracketed host the search starts at the closing bracket, so the colons of "[::1]:8080"
    // inside the brackets are not taken for the port's.
    for (size_t i = authority.starts_with('[') && bracket_end != std::string_view::npos ? bracket_end : 0;
         i < authority.size(); ++i)
      if (authority[i] == ':') {
        port_colon = i;
        break;
      }
    if (port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      std::string_view port = authority.substr(port_colon + 1);
      // A colon with nothing after it is the same as no port.
      if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
          if (!is_digit(c)) return fail("invalid port number");
          value = value * 10 + static_cast<uint32_t>(c - '0');
          // Checked after every digit, so a long run of digits cannot overflow the value.
          if (value > 65535) return fail("invalid port number");
        }
        // A scheme without a default port compares unequal to every number, so its port is always
        // stored; "http" with port 80 stores none.
        if (default_port(u.scheme) != value) u.port = static_cast<uint16_t>(value);
      }
    }
    if (u.scheme == "file" && host_text.empty())
      u.host = "";
    else
      u.host = TRY(parse_host(host_text, special));
    u.path = parse_path(rest, special);
  } else if (special || rest.starts_with('/')) {
    u.path = parse_path(rest, special);
  } else {
    u.path = encode(rest, Set::C0);  // an opaque path
  }
  return u;
}

std::string serialize(const Url& u) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    // The "@" is written when either part is present; a password alone gives ":password@".
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) (out += ':') += u.password;
      out += '@';
    }
    out += *u.host;
    if (u.port) (out += ':') += std::to_string(*u.port);
  } else if (u.path.starts_with("//")) {
    // For example, "a:/.//b" parses to the path "//b" without a host, and this writes it back as
    // "a:/.//b".
    out += "/.";  // so the path is not read back as an authority
  }
  out += u.path;
  if (u.query) (out += '?') += *u.query;
  if (u.fragment) (out += '#') += *u.fragment;
  return out;
}

// Pairs keep their order and repeated names are kept. Empty parts are skipped and a name without
// "=" gets an empty value: "a&&b=c=d" gives ("a", "") and ("b", "c=d").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view part : split(text, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // Plus signs become spaces before the escapes are decoded; the other way round, an escaped
    // plus, "%2B", would turn into a space too.
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    // Decoding can yield bytes that are not valid UTF-8, so the repair comes after it.
    pairs.emplace_back(unicode::lossy(percent_decode(name)), unicode::lossy(percent_decode(value)));
  }
  return pairs;
}

}  // namespace tavrine::url
