// The embedded page: lookups in the generated table and Brotli decompression on serve.

#include "ui/page.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <string>

#include "ui/page_table.hpp"

namespace tavrine::page {

namespace {

// The policy of the page; the build's script hash joins the script sources.
constexpr std::string_view kPolicyHead = "default-src 'self'; script-src 'self'";
constexpr std::string_view kPolicyTail =
    "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost data: blob:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'";

}  // namespace

std::span<const File> files() { return {table::kFiles, table::kCount}; }

const File* find(std::string_view path) {
  auto all = files();
  auto it =
      std::lower_bound(all.begin(), all.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  return it != all.end() && it->path == path ? &*it : nullptr;
}

const File& entry() {
  // The build fails without an entry page, so it is always in the table.
  return *find("/index.html");
}

Result<std::string> decompress(const File& file) {
  std::string out(file.size, '\0');
  size_t size = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
    return fail("Unable to decompress the page file " + std::string(file.path));
  return out;
}

std::string_view script_hash() { return table::kScriptHash; }

std::string content_security_policy() {
  std::string policy(kPolicyHead);
  policy += ' ';
  policy += script_hash();
  policy += kPolicyTail;
  return policy;
}

}  // namespace tavrine::page
