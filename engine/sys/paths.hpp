#pragma once
// The rules for file paths as text that the library applies in many places, each written once:
// a path without its trailing slashes, whether a path lies inside a folder, and a path's real form.
//
// Paths are compared as written, component by component: no link is resolved and no "." or ".."
// is interpreted (give real paths for a true answer about the file system). Trailing slashes do
// not count ("/a/b/" is "/a/b"), the root "/" holds every absolute path, and an empty folder
// holds nothing.

#include <optional>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::paths {

// The path without its trailing slashes; the root "/" stays itself.
std::string_view without_trailing_slashes(std::string_view path);

// Whether a folder counts as inside itself. Callers differ: a folder holding the data folder or a
// library folder holding a file asks "is it this folder or below it" (Inside); a file that must be
// a folder's entry, never the folder, asks "strictly below" (Outside).
enum class Itself { Inside, Outside };

// Whether `path` lies inside `folder`, by whole components.
bool within(std::string_view path, std::string_view folder, Itself itself);

// What follows `folder` and its slash in `path` (e.g. "b/c.png" for "/a/b/c.png" below "/a"), or
// none when `path` is not strictly below `folder`.
std::optional<std::string_view> below(std::string_view path, std::string_view folder);

// The absolute form of an existing path with every link, "." and ".." resolved (realpath).
Result<std::string> real_path(const std::string& path);

}  // namespace tavrine::paths
