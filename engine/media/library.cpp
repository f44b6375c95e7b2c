/*
 * Works out facts about paths and builds the names used in the thumbnail folder, by string
 * handling alone except for `metadata`, which asks the file system. `source_path` takes off the
 * suffix that `page_path` puts on. `image_file` and `page_file` write the name formats that
 * `thumbnail_name` parses, so a change to either side needs the same change in the other. No state
 * is kept between calls.
 */
#include "engine/media/library.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "engine/sys/paths.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::library {

namespace {

// Entries need to be lower-case and without the dot, since `supported` compares them exactly with
// what `extension` returns.
constexpr std::string_view kImageExtensions[] = {"png", "jpg",  "jpeg", "gif",  "tif", "tiff",
                                                 "bmp", "webp", "heic", "heif", "avif"};

}  // namespace

std::string extension(std::string_view path) {
  path = paths::without_trailing_slashes(path);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!unicode::valid_utf8(ext)) return {};
  return unicode::ascii_lower(ext);
}

bool supported(std::string_view path) {
  std::string ext = extension(path);
  for (auto e : kImageExtensions)
    if (ext == e) return true;
  return false;
}

bool is_pdf(std::string_view path) { return extension(path) == "pdf"; }

Result<FileMeta> metadata(const std::string& path) {
  // `c_str()` would end at the NUL, so `stat` would look up a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(file_error(errno, path));
  if (st.st_mtim.tv_sec < 0) return fail("second time provided was later than self");
  return FileMeta{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size)};
}

// The result is a view into `item_path` and must not outlive its text.
std::string_view source_path(std::string_view item_path) {
  constexpr std::string_view marker = "#page=";
  // The last marker counts: "a#page=1#page=2" gives "a#page=1".
  auto at = item_path.rfind(marker);
  if (at == std::string_view::npos) return item_path;
  for (char c : item_path.substr(at + marker.size()))
    if (c < '0' || c > '9') return item_path;
  return item_path.substr(0, at);
}

std::string page_path(std::string_view file, int64_t page) {
  return std::string(file) + "#page=" + std::to_string(page);
}

std::string thumbnail_dir(std::string_view root) {
  std::string out(root);
  // An empty root gives the relative "thumbnails", and "/" gives "/thumbnails".
  if (!out.empty() && out.back() != '/') out += '/';
  return out + "thumbnails";
}

std::string image_file(std::string_view root, std::string_view hash) {
  return thumbnail_dir(root) + "/" + std::string(hash) + ".jpg";
}

std::string page_file(std::string_view root, std::string_view hash, int64_t page, bool full) {
  return thumbnail_dir(root) + "/" + std::string(hash) + "-p" + std::to_string(page) + (full ? "-full.jpg" : ".jpg");
}

bool thumbnail_name(std::string_view name) {
  auto all_of = [](std::string_view text, auto allowed) {
    for (char c : text)
      if (!allowed(c)) return false;
    return true;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };

  // A temporary file: "." + a final name + "." + 10 letters or digits + ".tmp".
  constexpr size_t kTempTail = 1 + 10 + 4;
  // The size test leaves at least one character for the final name and keeps the subtractions
  // below from wrapping. For a 68-character "<hash>.jpg" the whole is 84 long: second dot at 69,
  // random part from 70.
  if (name.starts_with('.') && name.ends_with(".tmp") && name.size() > 1 + kTempTail) {
    std::string_view random = name.substr(name.size() - kTempTail + 1, 10);
    if (name[name.size() - kTempTail] != '.' || !all_of(random, alnum)) return false;
    std::string_view final_name = name.substr(1, name.size() - 1 - kTempTail);
    // Refusing a second leading dot keeps the recursion one level deep.
    return !final_name.starts_with('.') && thumbnail_name(final_name);
  }

  constexpr size_t kHash = 64;
  if (name.size() < kHash || !all_of(name.substr(0, kHash), hex)) return false;
  std::string_view rest = name.substr(kHash);
  if (rest == ".jpg") return true;
  if (!rest.starts_with("-p")) return false;
  rest.remove_prefix(2);
  // The longer ending goes first: "3-full.jpg" also ends in ".jpg", and cutting only that would
  // leave "3-full", which is not all digits.
  if (rest.ends_with("-full.jpg"))
    rest.remove_suffix(9);
  else if (rest.ends_with(".jpg"))
    rest.remove_suffix(4);
  else
    return false;
  // `all_of` is true for empty text, so "-p.jpg" needs the separate test.
  return !rest.empty() && all_of(rest, digit);
}

}  // namespace tavrine::library
