// The freedesktop.org Trash, written directly: the info file first, then a rename from the folder
// the file was checked in.
#include "app/desktop/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/bulk_cmds.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::trash {

namespace {

constexpr uint64_t kMaxTries = 100000;

// A Trash folder's two halves.
struct Folders {
  files::Fd files;
  files::Fd info;
};

Error cannot_use(std::string why) { return Error{"The file could not be moved to the Trash: " + why, {}}; }

// A folder inside `dir`, made when missing, that is a folder of this user's and no link.
Result<files::Fd> own_folder(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  files::Fd fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(os_error(errno));
  if (st.st_uid != ::getuid()) return fail(cannot_use("its Trash folder belongs to someone else"));
  return fd;
}

Result<Folders> halves(int trash) {
  files::Fd files = TRY(own_folder(trash, "files"));
  files::Fd info = TRY(own_folder(trash, "info"));
  return Folders{std::move(files), std::move(info)};
}

// The home Trash; none when the file's volume is another one.
Result<std::optional<Folders>> home_trash(const sys::Env& env, const item_files::Reached& file) {
  std::string data;
  if (auto xdg = env.var("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    data = *xdg;
  } else if (auto home = env.var("HOME"); home && home->starts_with('/')) {
    data = files::join(*home, ".local/share");
  } else {
    return fail(cannot_use("the home folder is not known"));
  }
  std::string trash = files::join(data, "Trash");
  TRY(files::create_dirs(trash, 0700));
  files::Fd top = TRY(files::open(trash, O_PATH | O_DIRECTORY));
  struct stat st;
  if (::fstat(top.fd, &st) != 0) return fail(os_error(errno));
  if (st.st_dev != file.device) return std::optional<Folders>();
  return std::optional<Folders>(TRY(halves(top.fd)));
}

// The top folder of the volume holding `folder`, reached by climbing ".." from it, and how many
// folders it lies above `folder`.
struct Top {
  files::Fd fd;
  size_t depth = 0;
};

Result<Top> volume_top(int folder) {
  files::Fd here(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!here) return fail(os_error(errno));
  for (size_t depth = 0; depth < 4096; ++depth) {
    files::Fd up(::openat(here.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat a, b;
    if (!up || ::fstat(here.fd, &a) != 0 || ::fstat(up.fd, &b) != 0) return fail(os_error(errno));
    if (a.st_dev != b.st_dev || a.st_ino == b.st_ino) return Top{std::move(here), depth};
    here = std::move(up);
  }
  return fail(cannot_use("its volume could not be found"));
}

// The file's path from the volume's top folder: the last `depth` folders of its path and its name.
// The path was reached one folder at a time with no link on the way, so its last folders are the
// ones climbed.
std::optional<std::string> below_top(const item_files::Reached& file, size_t depth) {
  std::vector<std::string_view> folders;
  std::string_view path = file.path;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  path = path.substr(0, slash);
  while (!path.empty()) {
    size_t at = path.rfind('/');
    std::string_view part = at == std::string_view::npos ? path : path.substr(at + 1);
    path = at == std::string_view::npos ? std::string_view() : path.substr(0, at);
    if (!part.empty()) folders.push_back(part);
  }
  if (folders.size() < depth) return std::nullopt;
  std::string out;
  for (size_t k = depth; k-- > 0;) out.append(folders[k]).push_back('/');
  return out + file.name;
}

// The Trash of another volume: the shared `.Trash/$uid` when the volume has a sticky `.Trash`
// folder that is no link, else `.Trash-$uid`; and the file's path from the volume's top folder,
// which its record names so that the volume mounted elsewhere still restores to itself.
Result<std::pair<Folders, std::string>> volume_trash(const item_files::Reached& file) {
  Top found = TRY(volume_top(file.folder.fd));
  std::optional<std::string> relative = below_top(file, found.depth);
  if (!relative) return fail(cannot_use("its place on its volume could not be found"));
  files::Fd top = std::move(found.fd);
  std::string uid = std::to_string(::getuid());
  struct stat st;
  if (::fstatat(top.fd, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    files::Fd shared(::openat(top.fd, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared) {
      auto mine = own_folder(shared.fd, uid.c_str());
      if (mine) {
        auto halves_found = halves(mine->fd);
        if (halves_found) return std::pair(*std::move(halves_found), std::move(*relative));
      }
    }
  }
  files::Fd mine = TRY(own_folder(top.fd, (".Trash-" + uid).c_str()));
  return std::pair(TRY(halves(mine.fd)), std::move(*relative));
}

}  // namespace

std::string encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<void> move_to_trash(const sys::Env& env, const item_files::Reached& file) {
  TRY(files::check_path(file.path));
  std::optional<Folders> home = TRY(home_trash(env, file));
  Folders trash;
  // The home Trash names the file by its absolute path, a volume's own Trash by its path from the
  // volume's top folder.
  std::string path = file.path;
  if (home) {
    trash = std::move(*home);
  } else {
    auto [folders, relative] = TRY(volume_trash(file));
    trash = std::move(folders);
    path = std::move(relative);
  }
  std::optional<std::string> when = sys::format_local(env, env.wall_now(), "%Y-%m-%dT%H:%M:%S");
  if (!when) return fail(cannot_use("the local time is not known"));
  std::string record = "[Trash Info]\nPath=" + encoded_path(path) + "\nDeletionDate=" + *when + "\n";

  for (uint64_t n = 1; n <= kMaxTries; ++n) {
    std::string name = bulk_cmds::numbered_name(file.name, n);
    std::string info_name = name + ".trashinfo";
    // The info file claims the name: whoever creates it first owns that name in `files/`.
    files::Fd info(
        ::openat(trash.info.fd, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info) {
      if (errno == EEXIST) continue;
      return fail(os_error(errno));
    }
    auto forget_info = [&] { (void)::unlinkat(trash.info.fd, info_name.c_str(), 0); };
    if (auto written = files::write_all(info.fd, record.data(), record.size()); !written) {
      forget_info();  // the write's failure is what counts
      return fail(written.error());
    }
    info = files::Fd();
    auto moved = item_files::move_to(file, trash.files.fd, name);
    if (!moved) {
      // An entry that could not be put back stays in the Trash with its record.
      struct stat st;
      if (::fstatat(trash.files.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) forget_info();
      return fail(moved.error());
    }
    switch (*moved) {
      case item_files::Claim::Moved:
        return {};
      case item_files::Claim::Taken:
        forget_info();
        continue;
      case item_files::Claim::OtherDevice:
        forget_info();
        return fail(cannot_use("the Trash is on another volume"));
      case item_files::Claim::Swapped:
        forget_info();
        return fail(std::string(item_files::kNoLongerAvailable));
    }
  }
  return fail(os_error(EEXIST));
}

}  // namespace tavrine::trash
