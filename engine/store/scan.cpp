#include "engine/store/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/media/library.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/walk.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::library {

namespace {

// Folders that are documents of another program rather than folders of the user's files.
constexpr std::string_view kPackageExtensions[] = {
    "app",          "pkg",          "kext",         "bundle",        "plugin",        "lrdata",    "theater",
    "tvlibrary",    "fcpbundle",    "framework",    "xcarchive",     "xcodeproj",     "aplibrary", "xcworkspace",
    "photolibrary", "musiclibrary", "sparsebundle", "photoslibrary", "imovielibrary",
};

bool skipped_folder(std::string_view name) {
  std::string text = unicode::lossy(name);
  if (text == "Photo Booth Library") return true;
  std::string ext = extension(text);
  for (auto e : kPackageExtensions)
    if (ext == e) return true;
  return false;
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool indexable(std::string_view path) { return supported(path) || is_pdf(path); }

// Paths are kept as text in the library. A name that is not UTF-8 cannot survive that: its
// stored path would name no file, so its job could only fail. Such files are left out.
bool storable(std::string_view path) { return path.find('\0') == std::string_view::npos && unicode::valid_utf8(path); }

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct FolderWalk {
  Database& db;
  const std::string& folder;
  std::string_view revision;
  JobPriority priority;
  const sys::Env& env;
  PathSet seen;
  bool complete = true;
};

// Handles one regular file met by the walk.
Result<void> visit_file(FolderWalk& w, const std::string& path) {
  if (!indexable(path)) return {};
  w.seen.insert(path);
  // A placeholder's content is elsewhere; its item stays as it was until the file comes back.
  if (w.env.cloud_only(path)) return {};
  auto meta = metadata(path);
  if (!meta) {
    w.complete = false;
    return {};
  }
  return w.db.enqueue(path, w.folder, meta->mtime, meta->size, w.priority, w.revision);
}

// The regular files and folders of a library folder, without hidden ones, names that are not
// UTF-8 (nothing below such a folder could be stored either) and other programs' document folders.
// The data folder is never walked into: its thumbnails are the library's own output.
Result<void> walk(FolderWalk& w, files::Fd listing, std::optional<files::FolderId> data) {
  files::WalkVisitor visit;
  visit.choose = [](std::string_view name, files::EntryType type) {
    using files::EntryType, files::Step;
    if (hidden(name)) return Step::Skip;
    if (type == EntryType::Other || !unicode::valid_utf8(name)) return Step::Skip;
    if (type == EntryType::Folder && skipped_folder(name)) return Step::Skip;
    return Step::Take;
  };
  visit.file = [&w](const std::string& path, files::EntryType) { return visit_file(w, path); };
  visit.missed = [&w](const std::string&) { w.complete = false; };
  std::span<const files::FolderId> skip;
  if (data) skip = std::span(&*data, 1);
  return files::walk(std::move(listing), w.folder, skip, visit);
}

// Drops the files the library knows under the folder that its complete walk did not meet: their
// jobs go, also jobs that never became items (a file deleted while queued, whose job may have
// failed), and their items under this folder are marked absent.
Result<void> mark_vanished(Database& db, const std::string& folder, const PathSet& seen) {
  for (const std::string& file : TRY(db.known_files(folder)))
    if (!seen.contains(file)) TRY(db.drop_vanished(file, folder, VanishedItems::OfFolder));
  return {};
}

// The path's components, without empty ones (so repeated and trailing slashes do not count).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

Result<void> scan(Database& db, std::string_view revision, JobPriority priority, const sys::Env& env) {
  std::vector<Folder> folders = TRY(db.folders());
  std::optional<files::FolderId> data = files::folder_id(db.root);
  std::string data_path = paths::real_path(db.root).value_or("");
  for (const Folder& folder : folders) {
    // The library folder itself may be a link; it is followed, unlike everything below it.
    auto listing = files::open(folder.path, O_RDONLY | O_DIRECTORY);
    bool available = listing.has_value();
    TRY(db.set_folder_available(folder.path, available));
    if (!available) continue;

    FolderWalk w{db, folder.path, revision, priority, env, {}, true};
    // A library folder inside the data folder (added before such folders were refused) holds
    // nothing of the user's: its items go, as if its files had vanished.
    std::string real = paths::real_path(folder.path).value_or("");
    bool own = !data_path.empty() && !real.empty() && paths::within(real, data_path, paths::Itself::Inside);
    if (!own) TRY(walk(w, *std::move(listing), data));
    // An incomplete walk cannot tell a vanished file from one it failed to see.
    if (w.complete) TRY(mark_vanished(db, folder.path, w.seen));
  }
  return {};
}

Result<int64_t> drop_if_vanished(Database& db, std::string_view path, const sys::Env& env) {
  if (!storable(path)) return 0;
  std::string file(paths::without_trailing_slashes(path));
  sys::Stat st = env.stat(file);
  if (st || (st.error() != ENOENT && st.error() != ENOTDIR)) return 0;
  // The innermost library folder holding the path, which must itself still be there.
  std::vector<Folder> folders = TRY(db.folders());
  const Folder* holder = nullptr;
  for (const Folder& folder : folders)
    if (paths::within(file, folder.path, paths::Itself::Outside) &&
        (!holder || folder.path.size() > holder->path.size()))
      holder = &folder;
  if (!holder) return 0;
  sys::Stat top = env.stat(holder->path);
  if (!top || !S_ISDIR(top->st_mode)) return 0;
  return db.drop_vanished(file, holder->path, VanishedItems::Every);
}

Result<bool> enqueue_file(Database& db, std::string_view path, std::string_view revision, JobPriority priority,
                          const sys::Env& env) {
  if (!storable(path)) return false;
  std::string file(path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!indexable(file)) return false;
  if (env.cloud_only(file)) return false;
  std::vector<std::string_view> parts = components(file);
  for (std::string_view part : parts)
    if (hidden(part)) return false;

  std::string data_path = paths::real_path(db.root).value_or("");
  if (!data_path.empty() && paths::within(paths::real_path(file).value_or(""), data_path, paths::Itself::Inside))
    return false;

  std::vector<Folder> folders = TRY(db.folders());
  const Folder* best = nullptr;
  size_t best_depth = 0;
  for (const Folder& folder : folders) {
    std::vector<std::string_view> own = components(folder.path);
    std::erase(own, std::string_view("."));
    bool same_root = folder.path.starts_with('/') == file.starts_with('/');
    if (!same_root || own.size() > parts.size() || !std::equal(own.begin(), own.end(), parts.begin())) continue;
    if (!best || folder.path.size() > best->path.size()) {
      best = &folder;
      best_depth = own.size();
    }
  }
  if (!best) return false;
  // The folders between the library folder and the file.
  for (size_t i = best_depth; i + 1 < parts.size(); ++i)
    if (skipped_folder(parts[i])) return false;

  FileMeta meta = TRY(metadata(file));
  TRY(db.enqueue(file, best->path, meta.mtime, meta.size, priority, revision));
  return true;
}

}  // namespace tavrine::library
