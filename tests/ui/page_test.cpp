// The embedded page table: what the page scheme serves and the policy it sends with it.

#include "ui/page.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

namespace tavrine {
namespace {

// Matches only a tag with type before src, both double-quoted. Without a match it records a
// non-fatal failure and returns an empty path.
std::string module_script_path(const std::string& html) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(html, m, std::regex(R"re(<script type="module"[^>]*src="([^"]+)")re")));
  return m.size() > 1 ? m[1].str() : "";
}

// The 32-byte digest encodes to 44 characters plus a terminating NUL, which fit the 64-byte
// buffer; resizing to the returned count drops the NUL.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length)));
  return out;
}

TEST(Page, EntryDocumentLoadsOneModuleScriptAndOneStyleSheet) {
  const page::File& entry = page::entry();
  EXPECT_EQ(entry.path, "/index.html");
  EXPECT_EQ(entry.mime, "text/html; charset=utf-8");
  auto html = page::decompress(entry);
  ASSERT_TRUE(html) << html.error().message;
  EXPECT_EQ(html->size(), entry.size);
  EXPECT_NE(html->find(R"(<html lang="en">)"), std::string::npos);
  EXPECT_NE(html->find(R"(<meta charset="UTF-8")"), std::string::npos);
  EXPECT_NE(html->find(R"(content="width=device-width, initial-scale=1.0")"), std::string::npos);
  EXPECT_NE(html->find("<title>Tavrine</title>"), std::string::npos);
  EXPECT_NE(html->find(R"(<div id="root"></div>)"), std::string::npos);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = html->find(needle); at != std::string::npos; at = html->find(needle, at + 1)) ++n;
    return n;
  };
  // Closing tags read "</script", so only opening tags are counted.
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count(R"(rel="stylesheet")"), 1u);
  EXPECT_TRUE(module_script_path(*html).starts_with("/assets/"));
}

TEST(Page, EveryFileRoundTripsWithItsMediaType) {
  auto all = page::files();
  ASSERT_GE(all.size(), 4u);
  bool script = false, style = false, icon = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const page::File& file = all[i];
    // page::find does a binary search, so order matters; the strict comparison also rules out
    // duplicate paths.
    if (i > 0) {
      EXPECT_LT(all[i - 1].path, file.path) << "the table is in path order";
    }
    // Comparing addresses proves the lookup returns this very table element, not just one with an
    // equal path.
    EXPECT_EQ(page::find(file.path), &file);
    auto data = page::decompress(file);
    ASSERT_TRUE(data) << file.path;
    EXPECT_EQ(data->size(), file.size) << file.path;
    // Data that is already compressed, such as a PNG, can grow slightly under Brotli, hence the 16
    // bytes of slack.
    EXPECT_LE(file.compressed.size(), file.size + 16) << file.path;
    if (file.path.ends_with(".js")) {
      script = true;
      EXPECT_EQ(file.mime, "text/javascript");
    }
    if (file.path.ends_with(".css")) {
      style = true;
      EXPECT_EQ(file.mime, "text/css");
    }
    if (file.path == "/icon.png") {
      icon = true;
      EXPECT_EQ(file.mime, "image/png");
      // A PNG has an 8-byte signature, then the IHDR chunk's length and type, which puts the width
      // at offset 16 and the height at 20; 24 bytes cover both.
      ASSERT_GE(data->size(), 24u);
      EXPECT_EQ(data->substr(1, 3), "PNG");
      auto be32 = [&](size_t at) {
        // Going through unsigned char stops bytes of 0x80 and above from sign-extending into the
        // higher bits. The expected bytes 00 00 04 00 give 4 << 8 = 1024.
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>((*data)[at + k])); };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      };
      EXPECT_EQ(be32(16), 1024u);
      EXPECT_EQ(be32(20), 1024u);
    }
  }
  EXPECT_TRUE(script && style && icon);
}

// Lookup is an exact, case-sensitive match: queries, missing leading slashes, folders and dot
// segments are not normalised.
TEST(Page, UnknownPathsAreNotInTheTable) {
  // The page scheme answers these with the entry page; the table itself has no such files.
  for (std::string_view path :
       {"", "/", "index.html", "/index.html?window=quick", "/INDEX.HTML", "/missing.js", "/assets/", "/../index.html"})
    EXPECT_EQ(page::find(path), nullptr) << path;
}

TEST(Page, DamagedDataIsAnErrorNotGarbage) {
  const page::File& entry = page::entry();
  // File holds views, so the copy can be narrowed without touching the table.
  page::File cut = entry;
  cut.compressed = entry.compressed.substr(0, entry.compressed.size() / 2);
  EXPECT_FALSE(page::decompress(cut));
  page::File longer = entry;
  // The stream itself still decodes here; the failure comes from the decoded size being one byte
  // short of the declared size.
  longer.size = entry.size + 1;
  EXPECT_FALSE(page::decompress(longer));
}

TEST(Page, PolicyNamesTheHashOfTheModuleScript) {
  auto html = page::decompress(page::entry());
  ASSERT_TRUE(html);
  const page::File* script = page::find(module_script_path(*html));
  ASSERT_NE(script, nullptr);
  auto source = page::decompress(*script);
  ASSERT_TRUE(source);
  // The hash covers the decompressed script, since that is the text a browser hashes when it
  // checks the policy.
  std::string hash = "'sha256-" + sha256_base64(*source) + "'";
  EXPECT_EQ(page::script_hash(), hash);
  // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);

  std::string policy = page::content_security_policy();
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' " + hash +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost data: "
                        "blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'");
  std::string without = policy;
  // Removes the hash with its leading space, 54 characters, so the length left is that of the
  // fixed policy text alone.
  without.erase(without.find(' ' + hash), hash.size() + 1);
  EXPECT_EQ(without.size(), 204u);
}

}  // namespace
}  // namespace tavrine
