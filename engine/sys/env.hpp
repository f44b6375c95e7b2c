#pragma once
// The one seam between the application and the outside world it reads or starts: the clocks and
// local time, environment variables and the user's folders, file facts (stat, free space, the
// power supply, cloud-only files) and child processes started and reaped in the background.
//
// An Env is a plain record of functions. `real_env()` fills it from the running system; a test
// copies it and replaces the functions it wants to drive (a clock it moves, variables of its own,
// a disk that runs full). Code reaches the Env through the record it is handed (EngineOptions, the
// command handler's options, the desktop), never through a global.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"
#include "engine/sys/process.hpp"

namespace tavrine {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;
using WallClock = std::chrono::system_clock;

}  // namespace tavrine

namespace tavrine::sys {

// Reads one environment variable; none when it is not set.
using VarReader = std::function<std::optional<std::string>(const char* name)>;

// What stat(2) reports for a path (links followed), or the system's error number.
using Stat = std::expected<struct stat, int>;

struct Env {
  // ---- time ----
  // The monotonic clock that intervals, time-outs and pauses are measured on.
  std::function<Instant()> now;
  // The calendar clock: days and the time stamps of file names.
  std::function<WallClock::time_point()> wall_now;
  // The local-time breakdown of a calendar instant in the user's time zone (TZ); none when the
  // system cannot break it down.
  std::function<std::optional<std::tm>(WallClock::time_point at)> local_time;
  // Waits that much time on the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;

  // ---- environment ----
  VarReader var;
  // The user's folder named `key` ("PICTURES", "DESKTOP") as the user-dirs tool prints it, not
  // yet trimmed; none when the tool cannot be run or fails.
  std::function<std::optional<std::string>(std::string_view key)> user_dir;
  // The home folder that the password database gives the user running the program; none when it
  // has no entry.
  std::function<std::optional<std::string>()> account_home;

  // ---- file facts ----
  std::function<Stat(const std::string& path)> stat;
  // The bytes free for an unprivileged user on the file system holding `path`; none when unknown.
  std::function<std::optional<uint64_t>(const std::string& path)> free_space;
  // Whether the computer runs on battery power.
  std::function<bool()> on_battery;
  // Whether the file's content is held only by a cloud provider. Linux has no such files, so the
  // real answer is always false; tests say otherwise to exercise the callers' handling.
  std::function<bool(const std::string& path)> cloud_only;

  // ---- processes ----
  // Starts a program whose outcome nobody waits for (an opener, a file manager) and reaps it on a
  // thread of its own, so it never stays a zombie and no other child is collected by mistake.
  // Fails only when it cannot be started.
  std::function<Result<void>(const process::Spec& spec)> start_detached;
};

// The running system's Env.
const Env& real_env();

// ---- the real functions, for tests that build an Env of their own ----

// The program that names the user's folders.
inline constexpr std::string_view kUserDirTool = "/usr/bin/xdg-user-dir";
// The kernel's power-supply folder.
inline constexpr std::string_view kPowerSupply = "/sys/class/power_supply";

// A `user_dir` that runs `program` with HOME and XDG_CONFIG_HOME as `var` reads them.
std::function<std::optional<std::string>(std::string_view key)> user_dir_tool(std::string program, VarReader var);

// Whether the computer runs on battery power, from the power supplies under `root` (the kernel's
// /sys/class/power_supply). Supplies of scope "Device" (a mouse, a headset) are not the computer's.
// Any Mains or USB supply online means mains power; otherwise a battery that is discharging, or a
// battery beside external supplies that are all offline, means battery. Anything unreadable or
// absent counts as mains power, so a desktop without a battery never waits.
bool on_battery_power(const std::string& root);

// The real `start_detached`.
Result<void> start_and_reap(const process::Spec& spec);

// The local time of `at` formatted by strftime's `format`; none when it cannot be broken down or
// the text is empty. The attribute has the compiler check each caller's format as strftime's.
std::optional<std::string> format_local(const Env& env, WallClock::time_point at, const char* format)
    __attribute__((format(strftime, 3, 0)));

}  // namespace tavrine::sys
