#pragma once
// The one walk over a folder tree, shared by the library scan and the file watcher: depth-first,
// never following a link below the top folder, passing over folders to skip (the application's data
// folder when it lies inside a library folder), with callbacks for what each caller does.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::files {

// A folder told apart by its device and inode, whatever path or link leads to it.
struct FolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

// The identity of the folder at `path`, links followed; none when it is not a folder that can be
// reached.
std::optional<FolderId> folder_id(const std::string& path);

// What a listed entry is; a link is Other, whatever it points to.
enum class EntryType { Folder, File, Other };

// What the walk does with what a callback was shown.
enum class Step { Take, Skip, Stop };

// Every callback may be empty: then every entry is taken, every folder entered, nothing reported.
struct WalkVisitor {
  // Each entry of a listing except "." and "..", by name and type: Skip leaves it out (a folder
  // with everything below it), Stop ends the walk.
  std::function<Step(std::string_view name, EntryType type)> choose;
  // A folder opened for listing (the top folder too), before its entries are read; `fd` is its open
  // descriptor. Skip passes over it and everything below it, Stop ends the walk.
  std::function<Step(const std::string& path, int fd)> folder;
  // Each entry taken that is not a folder, by its full path. A failure ends the walk and is its
  // outcome.
  std::function<Result<void>(const std::string& path, EntryType type)> file;
  // What the walk could not read and passed over: a listing cut short, an entry whose type could
  // not be had, a folder that could not be opened.
  std::function<void(const std::string& path)> missed;
};

// Walks the tree of the open folder `top` (named `top_path`) depth-first in listing order. Each
// level keeps its listing open and opens its folders relative to it without following links, so a
// folder swapped for a link while the walk runs is refused instead of leading the walk elsewhere.
// The folders in `skip`, the top folder included, are passed over with everything below them.
Result<void> walk(Fd top, const std::string& top_path, std::span<const FolderId> skip, const WalkVisitor& visit);

}  // namespace tavrine::files
