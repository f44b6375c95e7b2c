// The folder walk of walk.hpp.
#include "engine/sys/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace tavrine::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A listing of an open folder; the descriptor is taken over by the listing.
Dir open_listing(Fd fd) {
  // A failed open arrives here as an empty Fd, so callers need to test only the listing.
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.fd);
  // From here closedir closes the descriptor, so the Fd must let go of it. When fdopendir fails,
  // the Fd still owns and closes it.
  if (d) fd.release();
  return Dir(d);
}

Fd open_at(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

bool skipped(std::span<const FolderId> skip, int fd) {
  struct stat st;
  // A folder whose identity cannot be read counts as not skipped.
  if (skip.empty() || ::fstat(fd, &st) != 0) return false;
  return std::ranges::find(skip, FolderId{st.st_dev, st.st_ino}) != skip.end();
}

// The folder step for an opened folder: passed over when it is to be skipped, else the visitor's.
Step enter(std::span<const FolderId> skip, const WalkVisitor& visit, const std::string& path, int fd) {
  // The skip list is asked first, so the visitor's folder callback does not hear of these folders.
  if (skipped(skip, fd)) return Step::Skip;
  return visit.folder ? visit.folder(path, fd) : Step::Take;
}

void report_missed(const WalkVisitor& visit, const std::string& path) {
  if (visit.missed) visit.missed(path);
}

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_REG:
      return EntryType::File;
    // DT_UNKNOWN lands here too; walk then settles the type with fstatat.
    default:
      return EntryType::Other;
  }
}

}  // namespace

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat st;
  // stat would stop at a NUL byte and could identify a different, shorter path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

Result<void> walk(Fd top, const std::string& top_path, std::span<const FolderId> skip, const WalkVisitor& visit) {
  // One folder being listed, and the length of its path inside the shared `path` string. Each
  // level holds a descriptor open, so the depth of the tree sets how many are in use.
  struct Level {
    Dir dir;
    size_t path_len;
  };
  Dir root = open_listing(std::move(top));
  // An unreadable top folder is reported as missed, and the walk still succeeds.
  if (!root) {
    report_missed(visit, top_path);
    return {};
  }
  switch (enter(skip, visit, top_path, ::dirfd(root.get()))) {
    case Step::Take:
      break;
    case Step::Skip:
    case Step::Stop:
      return {};
  }
  // One buffer serves all levels. With "/lib" at length 4, entry "a" makes "/lib/a" and a level of
  // length 6; back in "/lib", cutting to 4 removes whatever was appended.
  std::string path = top_path;
  std::vector<Level> stack;
  stack.push_back({std::move(root), path.size()});
  while (!stack.empty()) {
    Level& top_level = stack.back();
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(top_level.dir.get());
    if (!entry) {
      if (errno != 0) {
        path.resize(top_level.path_len);
        report_missed(visit, path);
      }
      stack.pop_back();
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    path.resize(top_level.path_len);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;

    int parent = ::dirfd(top_level.dir.get());
    EntryType type = type_of(entry->d_type);
    // Some file systems do not report types in listings. AT_SYMLINK_NOFOLLOW keeps a link as Other
    // here as well.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_missed(visit, path);
        continue;
      }
      type = S_ISDIR(st.st_mode) ? EntryType::Folder : S_ISREG(st.st_mode) ? EntryType::File : EntryType::Other;
    }
    Step chosen = visit.choose ? visit.choose(name, type) : Step::Take;
    // Stop is a successful end; only a failing file callback makes the walk fail.
    if (chosen == Step::Stop) return {};
    if (chosen == Step::Skip) continue;

    if (type != EntryType::Folder) {
      if (visit.file) TRY(visit.file(path, type));
      continue;
    }
    // O_DIRECTORY refuses an entry that stopped being a folder after it was listed.
    Dir child = open_listing(open_at(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!child) {
      report_missed(visit, path);
      continue;
    }
    Step step = enter(skip, visit, path, ::dirfd(child.get()));
    if (step == Step::Stop) return {};
    if (step == Step::Skip) continue;
    stack.push_back({std::move(child), path.size()});  // `top_level` is not used past this point
  }
  return {};
}

}  // namespace tavrine::files
