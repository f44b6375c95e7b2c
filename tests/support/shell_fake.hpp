#pragma once
// A shell for tests and the command harness: windows are names in a set, and every call is
// recorded ("hide_window quick", "emit library-changed null", ...). Any operation can be made to
// fail; the Trash is the real one unless a test replaces it.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/shell.hpp"

namespace tavrine {

struct FakeShell {
  std::mutex mutex;
  std::set<std::string, std::less<>> windows{"main", "quick"};
  std::map<std::string, std::pair<double, double>, std::less<>> sizes;
  std::vector<std::string> calls;                           // every call, in order
  std::vector<std::pair<std::string, std::string>> events;  // (name, payload)
  // Granted asset paths, each once in the order first granted, and as a set to look them up: a
  // session of paging grants the same thumbnails again and again.
  std::vector<std::string> allowed;
  std::set<std::string, std::less<>> allowed_set;
  std::vector<std::string> trashed;
  std::optional<std::string> clipboard_text;
  std::optional<std::pair<uint32_t, uint32_t>> clipboard_image;  // width, height
  std::set<std::string, std::less<>> shortcuts;
  std::map<std::string, std::function<void()>, std::less<>> shortcut_handlers;  // by shortcut text
  std::set<std::string, std::less<>> visible;                                   // shown windows
  std::optional<std::string> focused;                                           // the focused window
  std::map<std::string, Point, std::less<>> positions;                          // moved windows
  Point pointer;
  std::vector<Monitor> screens;
  std::optional<ThemePreference> theme;
  std::vector<std::string> opened;  // addresses given to the browser
  std::vector<std::string> drags;   // "<window> <path>" of each drag begun
  std::string drag_image;           // the PNG of the last drag
  // When set, `run_on_main` drops the work instead of running it, as a main loop that has ended.
  bool drop_main_work = false;
  std::optional<bool> launch_at_login;
  std::optional<int> exit_code;
  int restarts = 0;
  // Makes calls fail with the given text: keyed "<operation> <argument>" for one argument, or
  // "<operation>" for every call of it.
  std::map<std::string, std::string, std::less<>> failures;
  // Called for every emitted event after it was recorded, outside the fake's lock.
  std::function<void(std::string_view name, std::string_view payload)> on_emit;
  // Where "trash" moves files; the desktop's Trash, with the process's own variables, by default.
  std::function<Result<void>(const item_files::Reached& file)> trash_with;

  FakeShell();
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // Snapshots, taken under the lock.
  std::vector<std::string> recorded();
  std::vector<std::pair<std::string, std::string>> emitted();
  std::vector<std::string> grants();
  // Whether the path was granted, without copying the grants.
  bool granted(std::string_view path);
  // The notification bodies, in order.
  std::vector<std::string> notifications();
  void clear();
  // Calls the handler registered for the shortcut text, as a key press would; false without one.
  bool press(std::string_view text);
};

// The records of a shell over a fake, one per concern; the fake must outlive them. Files are
// opened and revealed only on record ("open_path /x", "reveal_path /x"); a drag records
// "begin_file_drag main /x"; a capture records "start_capture". `run_on_main` runs the closure at
// once on the calling thread, which stands in for the main thread. `show_quick` and
// `swap_shortcut` only record ("show_quick keep", "swap_shortcut A B capture") and can be made to
// fail; the desktop's own composition (automation::compose) replaces them where a test needs the
// real ones.
Shell::Windows make_windows(FakeShell& fake);
Shell::Transfer make_transfer(FakeShell& fake);
Shell::Files make_files(FakeShell& fake);
Shell::Session make_session(FakeShell& fake);
// Only `start_capture`: `make_shell` adds `perform_action`.
Shell::Actions make_actions(FakeShell& fake);
Shell::Process make_process(FakeShell& fake);

// The shell over a fake: the records above, with `perform_action` the desktop's own
// (actions::perform_action) over these recording functions.
Shell make_shell(FakeShell& fake);

}  // namespace tavrine
