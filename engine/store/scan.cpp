#include "engine/store/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/media/library.hpp"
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens a directory listing; the descriptor is taken over by the listing.
Dir open_listing(int fd) {
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return Dir(d);
}

int open_at(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder told apart by its device and inode, whatever path or link leads to it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

struct FolderWalk {
  Database& db;
  const std::string& folder;
  std::string_view revision;
  JobPriority priority;
  std::optional<FolderId> data;  // the application's data folder, never walked into
  const sys::Env& env;
  PathSet seen;
  bool complete = true;
};

// Whether an opened folder is the data folder: its thumbnails are the library's own output.
bool data_folder(const FolderWalk& w, const Dir& dir) {
  struct stat st;
  return w.data && ::fstat(::dirfd(dir.get()), &st) == 0 && FolderId{st.st_dev, st.st_ino} == *w.data;
}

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

// Depth-first over the listing order without following symbolic links. Each level keeps its
// listing open so that children are opened relative to it: a folder swapped for a link while
// the walk runs is refused (O_NOFOLLOW) instead of leading the walk elsewhere.
Result<void> walk(FolderWalk& w, Dir root) {
  struct Level {
    Dir dir;
    size_t path_len;
  };
  std::string path = w.folder;
  std::vector<Level> stack;
  stack.push_back({std::move(root), path.size()});
  while (!stack.empty()) {
    Level& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir.get());
    if (!entry) {
      if (errno != 0) w.complete = false;
      stack.pop_back();
      continue;
    }
    std::string_view name = entry->d_name;
    if (hidden(name)) continue;  // also "." and ".."

    int parent = ::dirfd(top.dir.get());
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        w.complete = false;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    // Nothing below a folder whose name is not UTF-8 could be stored either.
    if (!unicode::valid_utf8(name)) continue;
    if (type == DT_DIR && skipped_folder(name)) continue;

    path.resize(top.path_len);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;

    if (type == DT_REG) {
      TRY(visit_file(w, path));
      continue;
    }
    Dir child = open_listing(open_at(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!child) {
      w.complete = false;
      continue;
    }
    if (data_folder(w, child)) continue;
    stack.push_back({std::move(child), path.size()});  // `top` is not used past this point
  }
  return {};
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
  std::optional<FolderId> data = folder_id(db.root);
  std::string data_path = canonical(db.root);
  for (const Folder& folder : folders) {
    // The library folder itself may be a link; it is followed, unlike everything below it.
    Dir listing;
    if (folder.path.find('\0') == std::string::npos)
      listing = open_listing(open_at(AT_FDCWD, folder.path.c_str(), O_RDONLY | O_DIRECTORY));
    bool available = listing != nullptr;
    TRY(db.set_folder_available(folder.path, available));
    if (!available) continue;

    FolderWalk w{db, folder.path, revision, priority, data, env, {}, true};
    // A library folder inside the data folder (added before such folders were refused) holds
    // nothing of the user's: its items go, as if its files had vanished.
    std::string real = canonical(folder.path);
    bool own = !data_path.empty() && !real.empty() && within(real, data_path);
    if (!own) TRY(walk(w, std::move(listing)));
    // An incomplete walk cannot tell a vanished file from one it failed to see.
    if (w.complete) TRY(mark_vanished(db, folder.path, w.seen));
  }
  return {};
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

  std::string data_path = canonical(db.root);
  if (!data_path.empty() && within(canonical(file), data_path)) return false;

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
