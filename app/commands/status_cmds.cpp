// The commands that read the library's state as the page shows it: the status line, the stored
// settings, the library folders, and the folder where screenshots are usually saved. They read
// through the engine's read connection, so a write or a search under way never holds them up.
#include <sys/stat.h>

#include "app/commands/capture_cmds.hpp"
#include "app/commands/dispatch.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::commands {

namespace {

std::optional<std::string> env_value(const Handler& h, const char* name) { return h.options.env.var(name); }

bool is_directory(const Handler& h, const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  sys::Stat st = h.options.env.stat(path);
  return st && S_ISDIR(st->st_mode);
}

// The user's pictures folder, when one is configured apart from the home folder itself.
std::optional<std::string> pictures_folder(const Handler& h, const std::string& home) {
  if (std::optional<std::string> named = h.options.env.user_dir("PICTURES")) {
    std::string text = unicode::lossy(*named);
    std::string_view dir = unicode::trim(text);
    // The tool names the home folder when no pictures folder is configured.
    if (dir.empty() || paths::without_trailing_slashes(dir) == paths::without_trailing_slashes(home))
      return std::nullopt;
    return std::string(dir);
  }
  return capture::configured_user_dir(h.options.env, home, "XDG_PICTURES_DIR");
}

std::string json_string(std::string_view s) {
  std::string out;
  json::put_string(out, s);
  return out;
}

}  // namespace

Result<std::string> status(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  return to_json(TRY(engine->status()));
}

Result<std::string> settings(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  return to_json(TRY(TRY(engine->read(engine->reading))->settings()));
}

Result<std::string> folders(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::vector<Folder> list = TRY(TRY(engine->read(engine->reading))->folders());
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out += ',';
    put(out, list[k]);
  }
  return out + "]";
}

Result<std::string> screenshots_folder(Handler& h, const Request&) {
  std::string home = env_value(h, "HOME").value_or("/");
  if (std::optional<std::string> pictures = pictures_folder(h, home)) {
    std::string candidate = files::join(*pictures, "Screenshots");
    if (is_directory(h, candidate)) return json_string(unicode::lossy(candidate));
  }
  return json_string(unicode::lossy(files::join(home, "Pictures")));
}

}  // namespace tavrine::commands
