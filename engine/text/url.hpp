#pragma once
// Absolute URLs read the way browsers and the desktop's URL openers read them (scheme, credentials,
// host, port, path, query, fragment), and form-encoded query values. The text handed on to another
// program is always the serialisation of the parsed parts, never the caller's text, so the program
// cannot read a different host out of it than the one that was checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::url {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  // None for a URL without an authority ("tavrine:open"); empty for "tavrine://". Hosts of the web
  // schemes are lower case ASCII (international names in their ASCII form).
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  // "/a/b" with dot segments resolved, or a URL's opaque path ("open" of "tavrine:open").
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Parses an absolute URL. Fails with "relative URL without a base", "empty host", "invalid port
// number", "invalid domain character", "invalid international domain name", "invalid IPv4
// address" or "invalid host character".
Result<Url> parse(std::string_view text);

std::string serialize(const Url& u);

// The name-value pairs of an application/x-www-form-urlencoded text, in order: "+" is a space,
// percent escapes are decoded, and invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace tavrine::url
