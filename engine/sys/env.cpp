// The running system behind the Env: the clocks, localtime_r, getenv, the user-dirs tool, the
// password database, stat, statvfs, the kernel's power supplies, and children reaped on threads of
// their own.
#include "engine/sys/env.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/sys/files.hpp"

namespace tavrine::sys {

namespace {

std::optional<std::string> process_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The first line of a small sysfs attribute without surrounding white space; empty when it cannot
// be read.
std::string attribute(const std::string& dir, std::string_view name) {
  auto text = files::read_all(files::join(dir, name));
  if (!text) return {};
  std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
}

std::optional<std::string> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : size_t(16384));
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

Env make_real() {
  Env env;
  env.now = [] { return MonoClock::now(); };
  env.wall_now = [] { return WallClock::now(); };
  env.local_time = [](WallClock::time_point at) -> std::optional<std::tm> {
    std::time_t t = WallClock::to_time_t(at);
    std::tm parts{};
    if (!::localtime_r(&t, &parts)) return std::nullopt;
    return parts;
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.var = process_var;
  env.user_dir = user_dir_tool(std::string(kUserDirTool), process_var);
  env.account_home = password_home;
  env.stat = [](const std::string& path) -> Stat {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  };
  env.free_space = [](const std::string& path) -> std::optional<uint64_t> {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
  };
  env.on_battery = [] { return on_battery_power(std::string(kPowerSupply)); };
  env.cloud_only = [](const std::string&) { return false; };
  env.start_detached = start_and_reap;
  return env;
}

}  // namespace

const Env& real_env() {
  static const Env env = make_real();
  return env;
}

std::function<std::optional<std::string>(std::string_view key)> user_dir_tool(std::string program, VarReader var) {
  return [program = std::move(program), var = std::move(var)](std::string_view key) -> std::optional<std::string> {
    process::Spec spec;
    spec.program = program;
    spec.args = {std::string(key)};
    spec.env = process::environment_with({{"HOME", var("HOME")}, {"XDG_CONFIG_HOME", var("XDG_CONFIG_HOME")}});
    spec.output = process::Stream::Pipe;
    auto ran = process::run(spec);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return std::move(ran->output);
  };
}

bool on_battery_power(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return false;
  bool external = false, external_online = false, battery = false, discharging = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string supply = files::join(root, name);
    if (attribute(supply, "scope") == "Device") continue;
    std::string type = attribute(supply, "type");
    if (type == "Mains" || type.starts_with("USB")) {
      external = true;
      external_online = external_online || attribute(supply, "online") == "1";
    } else if (type == "Battery") {
      battery = true;
      discharging = discharging || attribute(supply, "status") == "Discharging";
    }
  }
  ::closedir(dir);
  if (external_online) return false;
  return discharging || (battery && external);
}

Result<void> start_and_reap(const process::Spec& spec) {
  process::Child child = TRY(process::spawn(spec));
  // The child may run as long as whatever it hands over to (a browser, a file manager); it is
  // collected by its own pid, so no other child is reaped by mistake.
  try {
    std::thread([pid = child.pid] { (void)process::reap(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is collected when this process ends.
  }
  return {};
}

std::optional<std::string> format_local(const Env& env, WallClock::time_point at, const char* format) {
  std::optional<std::tm> parts = env.local_time(at);
  if (!parts) return std::nullopt;
  char text[256];
  // The declaration has the compiler check every caller's format, so the pass-through is safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(text, sizeof text, format, &*parts);
#pragma GCC diagnostic pop
  if (n == 0) return std::nullopt;
  return std::string(text, n);
}

}  // namespace tavrine::sys
