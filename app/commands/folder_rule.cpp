// The folder rule of folder_rule.hpp, with its refusals in the words of each use.
#include "app/commands/folder_rule.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <vector>

#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"

namespace tavrine::folder_rule {

namespace {

enum class Refusal { Relative, NotAFolder, DataFolder, HomeFolder, HoldsHome };

// A library folder is chosen in a folder dialog, so its refusals ask for another choice; the
// settings name the capture folder as their other refusals name their setting.
std::string refusal(Use use, Refusal why) {
  bool library = use == Use::Library;
  switch (why) {
    case Refusal::Relative:
      return library ? "Choose a folder by its full path" : "The capture folder must be given by its full path";
    case Refusal::NotAFolder:
      return library ? "Choose a folder" : "The capture folder must be a folder";
    case Refusal::DataFolder:
      return library ? "Choose a folder outside Tavrine’s data folder"
                     : "The capture folder must be outside Tavrine’s data folder";
    case Refusal::HomeFolder:
      return library ? "Choose a folder inside your home folder, not the home folder itself"
                     : "The capture folder must be a folder inside your home folder, not the home folder itself";
    case Refusal::HoldsHome:
      return library ? "Choose a folder that does not hold your home folder"
                     : "The capture folder must not hold your home folder";
  }
  return {};
}

// The home folder's real form; as written when it cannot be resolved, so a missing home folder
// is still never chosen through its own name.
std::string real_home(const sys::Env& env) {
  std::optional<std::string> set = env.var("HOME");
  std::string home = set && !set->empty() ? std::move(*set) : std::string("/");
  if (auto real = paths::real_path(home)) return *real;
  return std::string(paths::without_trailing_slashes(home));
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folders above an absolute path, innermost first, "/" last.
std::vector<std::string> above(std::string_view path) {
  std::vector<std::string> out;
  while (path.size() > 1) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) break;
    path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    out.emplace_back(path);
  }
  return out;
}

bool is_folder(const sys::Env& env, const struct stat& folder, const std::string& path) {
  sys::Stat st = env.stat(path);
  return st && same_folder(folder, *st);
}

// The same rules by what the folders are rather than by their names: a bind mount shows a folder
// under another path, which comparing names cannot see.
std::optional<Refusal> by_identity(const sys::Env& env, const std::string& canonical, const struct stat& folder,
                                   const std::string& data, const std::string& home) {
  if (sys::Stat own = env.stat(data); own) {
    if (same_folder(folder, *own)) return Refusal::DataFolder;
    for (const std::string& up : above(canonical))
      if (is_folder(env, *own, up)) return Refusal::DataFolder;
  }
  if (is_folder(env, folder, home)) return Refusal::HomeFolder;
  for (const std::string& up : above(home))
    if (is_folder(env, folder, up)) return Refusal::HoldsHome;
  return std::nullopt;
}

}  // namespace

Result<std::string> allowed(const sys::Env& env, const std::string& path, const std::string& data, Use use) {
  TRY(files::check_path(path));
  if (!path.starts_with('/')) return fail(refusal(use, Refusal::Relative));
  std::string canonical = TRY(paths::real_path(path));
  sys::Stat st = env.stat(canonical);
  if (!st || !S_ISDIR(st->st_mode)) return fail(refusal(use, Refusal::NotAFolder));
  if (auto own = paths::real_path(data); own && paths::within(canonical, *own, paths::Itself::Inside))
    return fail(refusal(use, Refusal::DataFolder));
  std::string home = real_home(env);
  if (canonical == home) return fail(refusal(use, Refusal::HomeFolder));
  if (paths::within(home, canonical, paths::Itself::Outside)) return fail(refusal(use, Refusal::HoldsHome));
  if (auto why = by_identity(env, canonical, *st, data, home)) return fail(refusal(use, *why));
  return canonical;
}

}  // namespace tavrine::folder_rule
