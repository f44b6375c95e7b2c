// Build-time tool: turns the page build (a dist folder) into the C++ table of `tavrine::page`.
//
//   tavrine-embed-page DIST_FOLDER OUTPUT.cpp
//
// Every file under DIST_FOLDER becomes one entry, keyed by its path below the folder ("/index.html",
// "/assets/index-<hash>.js", ...), Brotli-compressed at the highest quality, with its media type by
// extension and its decompressed size. The entry page must load exactly one module script; its
// SHA-256 becomes the hash source that the page's content security policy names.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

namespace {

using namespace tavrine;
namespace fs = std::filesystem;

struct Entry {
  std::string path;  // "/assets/x.js"
  std::string mime;
  std::string compressed;
  size_t size = 0;
};

std::string mime_of(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows)
    if (path.ends_with(row.ext)) return std::string(row.mime);
  return "application/octet-stream";
}

Result<std::string> compress(std::string_view data, std::string_view mime) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  BrotliEncoderMode mode = mime.starts_with("text/") ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return fail("Brotli compression failed");
  out.resize(size);
  return out;
}

Result<std::string> sha256_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) return fail("SHA-256 failed");
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// The `src` of the entry page's one module script.
Result<std::string> module_script(const std::string& html) {
  static const std::regex tag(R"(<script\b[^>]*>)", std::regex::icase);
  static const std::regex module(R"(\btype\s*=\s*["']module["'])", std::regex::icase);
  static const std::regex src(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string t = it->str();
    std::smatch m;
    if (!std::regex_search(t, module)) return fail("The entry page has a script that is not a module: " + t);
    if (!std::regex_search(t, m, src)) return fail("The entry page has an inline script");
    found.push_back(m[1].str());
  }
  if (found.size() != 1) return fail("The entry page must load exactly one module script");
  return found.front();
}

// A C++ string literal of any bytes: printable ASCII as itself, everything else as a three-digit
// octal escape (which never swallows a following digit), split into lines.
void put_literal(std::string& out, std::string_view bytes) {
  out += "\"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      column += 4;
    }
  }
  out += "\"";
}

Result<void> run(const std::string& dist, const std::string& output) {
  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string path = "/" + fs::relative(it->path(), dist).generic_string();
    std::string data = TRY(files::read_all(it->path().string()));
    Entry entry{path, mime_of(path), {}, data.size()};
    entry.compressed = TRY(compress(data, entry.mime));
    entries.push_back(std::move(entry));
  }
  if (ec) return fail(wrap(os_error(ec.value()), "Unable to read the page build in " + dist));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::string html = TRY_CTX("The page build has no index.html", files::read_all(files::join(dist, "index.html")));
  std::string script = TRY(module_script(html));
  if (!script.starts_with("/")) return fail("The module script's address must be absolute: " + script);
  std::string source = TRY_CTX("The module script " + script + " is not in the page build",
                               files::read_all(files::join(dist, script.substr(1))));
  std::string hash = "'sha256-" + TRY(sha256_base64(source)) + "'";

  std::string out =
      "// Generated by tavrine-embed-page from the page build; do not edit.\n"
      "#include \"ui/page_table.hpp\"\n\n"
      "namespace tavrine::page::table {\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
    put_literal(out, entries[i].compressed);
    out += ";\n";
  }
  out += "}  // namespace\n\nconst File kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string data = "kData" + std::to_string(i);
    out += "    {";
    put_literal(out, entries[i].path);
    out += ", ";
    put_literal(out, entries[i].mime);
    out += ", {" + data + ", sizeof " + data + " - 1}, " + std::to_string(entries[i].size) + "},\n";
  }
  out += "};\nconst size_t kCount = " + std::to_string(entries.size()) + ";\n";
  out += "const std::string_view kScriptHash = ";
  put_literal(out, hash);
  out += ";\n\n}  // namespace tavrine::page::table\n";
  return files::write_atomic(output, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrine-embed-page DIST_FOLDER OUTPUT.cpp\n");
    return 2;
  }
  auto done = run(argv[1], argv[2]);
  if (!done) {
    std::fprintf(stderr, "tavrine-embed-page: %s\n", full_text(done.error()).c_str());
    return 1;
  }
  return 0;
}
