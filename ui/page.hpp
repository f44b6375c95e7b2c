#pragma once
// The built web page, embedded in the executable: every file of the page build, Brotli-compressed at
// build time and decompressed when served. The table is generated from the Vite output by the build.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::page {

struct File {
  std::string_view path;        // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime;        // by extension: "text/html; charset=utf-8", "text/javascript", "text/css", ...
  std::string_view compressed;  // Brotli
  size_t size = 0;              // bytes once decompressed
};

// Every embedded file, in path order.
std::span<const File> files();

// The file at `path` (query and fragment already removed), or none.
const File* find(std::string_view path);

// The page's entry document, "/index.html".
const File& entry();

// The file's content.
Result<std::string> decompress(const File& file);

// The SHA-256 of the page's module script as a CSP hash source: "'sha256-<base64>'".
std::string_view script_hash();

// The page's content security policy, with the script hash among its script sources.
std::string content_security_policy();

}  // namespace tavrine::page
