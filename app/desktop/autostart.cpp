// The launch-at-login entry.
#include "app/desktop/autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "engine/sys/files.hpp"

namespace tavrine::autostart {

namespace {

// Builds and maintains the freedesktop autostart entry that makes the desktop start the
// application at login. set_enabled asks entry_path where the entry belongs, then deletes that
// file or writes what entry_text makes of the executable's path. No state is kept here: the file's
// presence is the setting.
constexpr std::string_view kEntryName = "app.tavrine.Tavrine.desktop";

// The Exec value: quoted, with the characters that quoting reserves escaped, when the path holds
// anything the desktop entry format reads specially; "%" is doubled either way, since field codes
// are expanded inside quotes too.
std::string exec_value(std::string_view path) {
  // Two layers of escaping follow, in this order: quoting for Exec, then the key file's own. The
  // path /opt/a$b becomes "/opt/a\$b" with its quotes, and then "/opt/a\\$b" in the file.
  bool quote = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The key file format escapes backslashes once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

}  // namespace

Result<std::string> entry_path(const sys::Env& env) {
  // A relative XDG_CONFIG_HOME is passed over as if unset, so HOME decides.
  if (auto config = env.var("XDG_CONFIG_HOME"); config && config->starts_with('/'))
    return files::join(files::join(*config, "autostart"), kEntryName);
  auto home = env.var("HOME");
  if (!home || home->empty()) return fail("The home folder is not known, so launch at login cannot be set");
  return files::join(files::join(*home, ".config/autostart"), kEntryName);
}

std::string entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrine\n"
         "Exec=" +
         exec_value(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<void> set_enabled(bool enabled, const sys::Env& env, std::string_view executable) {
  std::string path = TRY(entry_path(env));
  if (!enabled) {
    // ENOENT counts as success, so switching off twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(wrap(os_error(errno), "Unable to switch off launch at login"));
    return {};
  }
  // The autostart folder may not exist yet and has to be there before the file is written into it.
  std::string folder = path.substr(0, path.rfind('/'));
  TRY_CTX("Unable to switch on launch at login", files::create_dirs(folder, 0700));
  TRY_CTX("Unable to switch on launch at login", files::write_atomic(path, entry_text(executable)));
  return {};
}

Result<std::string> executable() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and does not report truncation, so a count that fills all 4096
  // bytes may be a cut path and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return fail(os_error(errno ? errno : ENAMETOOLONG));
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace tavrine::autostart
