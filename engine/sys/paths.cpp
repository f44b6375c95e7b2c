// The path rules of paths.hpp.
#include "engine/sys/paths.hpp"

#include <cerrno>
#include <cstdlib>

#include "engine/sys/files.hpp"

namespace tavrine::paths {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool within(std::string_view path, std::string_view folder, Itself itself) {
  folder = without_trailing_slashes(folder);
  path = without_trailing_slashes(path);
  // An empty folder has to be refused by name, since every text starts with the empty one.
  if (folder.empty() || !path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return itself == Itself::Inside;
  // "/a/bc" starts with "/a/b" but has 'c' at index 4, so it is a sibling. The root already ends
  // in its own slash, hence its separate case.
  return folder == "/" || path[folder.size()] == '/';
}

std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  if (!within(path, folder, Itself::Outside)) return std::nullopt;
  folder = without_trailing_slashes(folder);
  // The folder is stripped as within does it, so the lengths agree. Trailing slashes of the path
  // stay: "/a/b/" below "/a" gives "b/".
  path.remove_prefix(folder.size());
  if (folder != "/") path.remove_prefix(1);  // the slash after the folder
  return path;
}

Result<std::string> real_path(const std::string& path) {
  TRY(files::check_path(path));
  // Given a null buffer, realpath allocates the result with malloc, so it must go back through
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(file_error(errno, path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace tavrine::paths
