#include "engine/store/item_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "engine/sys/paths.hpp"

namespace tavrine::item_files {

namespace {

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Resolves the folder `rest` one component at a time beneath `dir`, refusing links, "." and "..":
// what openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS does, for kernels or sandboxes without it.
files::Fd open_walking(int dir, std::string_view rest) {
  files::Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  while (current) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return {};
    files::Fd next(open_retrying(current.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY));
    if (slash == std::string_view::npos) return next;
    current = std::move(next);
    rest.remove_prefix(slash + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return {};
}

// The folder `rest` beneath `dir`, reached without following any link.
files::Fd open_folder_beneath(int dir, std::string_view rest) {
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
  how.flags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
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

bool same_file(const struct stat& st, const Reached& file) {
  return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode;
}

// Puts an entry that was swapped in for the file back where it was taken from.
Result<Claim> put_back(const Reached& file, int to, const std::string& name) {
  if (::renameat2(to, name.c_str(), file.folder.fd, file.name.c_str(), RENAME_NOREPLACE) == 0) return Claim::Swapped;
  return fail(wrap(os_error(errno), "An entry that replaced the file while it was moved could not be put back"));
}

// The move on a file system without the no-replace flag: a hard link claims the new name just as
// atomically, and the old name goes only while it still holds the checked file.
Result<Claim> move_by_link(const Reached& file, int to, const std::string& name) {
  if (::linkat(file.folder.fd, file.name.c_str(), to, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return Claim::Taken;
    if (errno == EXDEV) return Claim::OtherDevice;
    return fail(os_error(errno));
  }
  struct stat linked, left;
  if (::fstatat(to, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(linked, file) ||
      ::fstatat(file.folder.fd, file.name.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(left, file)) {
    // The second name is ours alone; removing it leaves everything as it was found.
    (void)::unlinkat(to, name.c_str(), 0);
    return Claim::Swapped;
  }
  if (::unlinkat(file.folder.fd, file.name.c_str(), 0) != 0) {
    int code = errno;
    (void)::unlinkat(to, name.c_str(), 0);  // undoing the link; the unlink's failure is what counts
    return fail(os_error(code));
  }
  return Claim::Moved;
}

}  // namespace

Result<Reached> reach(const std::string& folder, const std::string& source, std::string_view refusal) {
  auto refuse = [&] { return fail(std::string(refusal)); };
  if (folder.find('\0') != std::string::npos || source.find('\0') != std::string::npos) return refuse();
  // The path below the library folder, which the source must lie below literally.
  std::optional<std::string_view> rest = paths::below(source, folder);
  if (!rest) return refuse();
  size_t slash = rest->rfind('/');
  std::string name(slash == std::string_view::npos ? *rest : rest->substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return refuse();
  // A library folder is stored as its real path, so no link lies anywhere on its way either: one
  // found there now was swapped in since, and following it would reach a folder the library never
  // indexed.
  if (!folder.starts_with('/')) return refuse();
  files::Fd root(open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!root) return refuse();
  std::string_view below_root = paths::without_trailing_slashes(folder);
  while (below_root.starts_with('/')) below_root.remove_prefix(1);
  files::Fd top = below_root.empty() ? std::move(root) : open_folder_beneath(root.fd, below_root);
  if (!top) return refuse();
  files::Fd parent =
      slash == std::string_view::npos ? std::move(top) : open_folder_beneath(top.fd, rest->substr(0, slash));
  if (!parent) return refuse();
  struct stat st;
  if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return refuse();
  return Reached{std::move(parent), std::move(name), source, st.st_dev, st.st_ino};
}

Result<Owned> owned_file(Database& db, int64_t id, std::string_view refusal) {
  std::optional<ItemFile> item = TRY(db.item_file(id));
  if (!item) return fail(std::string(refusal));
  Reached file = TRY(reach(item->folder, item->source, refusal));
  return Owned{std::move(file), item->page, item->mtime};
}

Result<Claim> move_to(const Reached& file, int to, const std::string& name) {
  TRY(files::check_path(name));
  if (::renameat2(file.folder.fd, file.name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Claim::Taken;
    if (errno == EXDEV) return Claim::OtherDevice;
    if (errno == EINVAL || errno == ENOSYS) return move_by_link(file, to, name);
    return fail(os_error(errno));
  }
  // The rename took whatever the name held at that instant: make sure it was the checked file.
  struct stat moved;
  if (::fstatat(to, name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_file(moved, file)) return Claim::Moved;
  return put_back(file, to, name);
}

Result<files::Fd> open_for_reading(const Reached& file, std::string_view refusal) {
  // Not blocking: a pipe swapped in for the file must not hold the open.
  files::Fd in(open_retrying(file.folder.fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!in || ::fstat(in.fd, &st) != 0 || !same_file(st, file)) return fail(std::string(refusal));
  return in;
}

}  // namespace tavrine::item_files
