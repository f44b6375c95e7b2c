#include "engine/store/item_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"

namespace tavrine::item_files {

namespace {

Error unavailable() { return Error{std::string(kNoLongerAvailable), {}}; }

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Resolves `rest` one component at a time beneath `dir`, refusing links, "." and "..": what
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS does, for kernels or sandboxes without it.
files::Fd open_walking(int dir, std::string_view rest) {
  files::Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  while (current) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return {};
    bool last = slash == std::string_view::npos;
    int flags = O_PATH | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
    files::Fd next(open_retrying(current.fd, name.c_str(), flags));
    if (last) return next;
    current = std::move(next);
    rest.remove_prefix(slash + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return {};
}

files::Fd open_beneath(int dir, std::string_view rest) {
  // A path with "." or ".." components is not one the library stores; refuse it outright.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(at, end - at);
    if (part == "." || part == "..") return {};
    at = end + 1;
  }
  std::string path(rest);
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN: a rename elsewhere raced the lookup, which the kernel asks us to try again.
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 8)));
  if (fd >= 0) return files::Fd(int(fd));
  if (errno == ENOSYS || errno == EPERM) return open_walking(dir, rest);
  return {};
}

}  // namespace

Result<void> check_beneath(const std::string& folder, const std::string& source, int64_t size, int64_t mtime) {
  if (folder.find('\0') != std::string::npos || source.find('\0') != std::string::npos) return fail(unavailable());
  // The path below the library folder, which the source must lie below literally.
  std::optional<std::string_view> rest = paths::below(source, folder);
  if (!rest) return fail(unavailable());
  // The library folder itself may be a link, as it is for scans; nothing below it may be.
  files::Fd dir(open_retrying(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY));
  if (!dir) return fail(unavailable());
  files::Fd file = open_beneath(dir.fd, *rest);
  if (!file) return fail(unavailable());
  struct stat held;
  if (::fstat(file.fd, &held) != 0 || !S_ISREG(held.st_mode)) return fail(unavailable());
  if (held.st_size != size || held.st_mtim.tv_sec != mtime) return fail(unavailable());
  // The operation itself acts on the path: it must still name the file just checked.
  struct stat named;
  if (::lstat(source.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return fail(unavailable());
  return {};
}

Result<Owned> owned_file(Database& db, int64_t id) {
  std::optional<ItemFile> item = TRY(db.item_file(id));
  if (!item) return fail(unavailable());
  TRY(check_beneath(item->folder, item->source, item->size, item->mtime));
  return Owned{item->source, item->page, item->mtime};
}

}  // namespace tavrine::item_files
