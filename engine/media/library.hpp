#pragma once
// Small path and file facts shared across the library: which files are indexed, the file behind
// an item path, file times and sizes, and the names of the thumbnail folder's files.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::library {

// The extension of the path's last component: after its last ".", unless that "." starts the
// name; ASCII letters lower-cased; empty when there is none or it is not valid UTF-8.
std::string extension(std::string_view path);

// One of the indexed image types.
bool supported(std::string_view path);
bool is_pdf(std::string_view path);

struct FileMeta {
  int64_t mtime = 0;  // whole seconds since 1970
  int64_t size = 0;
};
// stat following symbolic links; a modification time before 1970 is an error.
Result<FileMeta> metadata(const std::string& path);

// The file behind an item path: the text before a final "#page=<digits>", else the path itself.
std::string_view source_path(std::string_view item_path);

// The item path of a PDF page: the file's path, "#page=" and the page number from 1.
std::string page_path(std::string_view file, int64_t page);

// root/thumbnails
std::string thumbnail_dir(std::string_view root);
// root/thumbnails/<hash>.jpg: an image's thumbnail.
std::string image_file(std::string_view root, std::string_view hash);
// root/thumbnails/<hash>-p<page>.jpg, or <hash>-p<page>-full.jpg for the full preview.
std::string page_file(std::string_view root, std::string_view hash, int64_t page, bool full);

// Whether a file name in thumbnails/ is one that Tavrine gives: <hash>.jpg, <hash>-p<page>.jpg or
// <hash>-p<page>-full.jpg with a content hash (64 lowercase hexadecimal digits), or the temporary
// name one of them is written under (".<name>.<10 letters or digits>.tmp"). Anything else there
// was put there by someone else and is never deleted as a thumbnail.
bool thumbnail_name(std::string_view name);

}  // namespace tavrine::library
