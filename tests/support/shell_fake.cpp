// The recording shell of the tests and the command harness.
#include "tests/support/shell_fake.hpp"

#include "app/desktop/actions.hpp"
#include "app/desktop/trash.hpp"

namespace tavrine {

namespace {

// Records the call and answers the failure configured for it, if any.
Result<void> record(FakeShell& f, std::string_view op, std::string_view arg) {
  // The caller must hold `f.mutex`, since `calls` and `failures` are touched here without locking.
  // The entry goes into `calls` before failures are looked up, so a call that is made to fail is
  // still recorded.
  std::string entry(op);
  if (!arg.empty()) (entry += ' ') += arg;
  f.calls.push_back(entry);
  // The whole entry is tried before the bare operation: with both "hide_window quick" and
  // "hide_window" configured, hiding "quick" answers the text of the first, and hiding "main" that
  // of the second.
  if (auto it = f.failures.find(entry); it != f.failures.end()) return fail(it->second);
  if (auto it = f.failures.find(op); it != f.failures.end()) return fail(it->second);
  return {};
}

// Writes a size or position without trailing zeros, so that recorded calls read naturally: 420
// becomes "420.000000", then "420.", then "420", while 72.5 ends as "72.5". The decimal point
// stops the stripping, so the zeros of 100 itself survive.
std::string number(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// The environment is asked for at the time of each move, not when the fake is built.
FakeShell::FakeShell()
    : trash_with([](const item_files::Reached& file) { return trash::move_to_trash(sys::real_env(), file); }) {}

std::vector<std::string> FakeShell::recorded() {
  std::lock_guard lock(mutex);
  return calls;
}

std::vector<std::pair<std::string, std::string>> FakeShell::emitted() {
  std::lock_guard lock(mutex);
  return events;
}

std::vector<std::string> FakeShell::grants() {
  std::lock_guard lock(mutex);
  return allowed;
}

bool FakeShell::granted(std::string_view path) {
  std::lock_guard lock(mutex);
  return allowed_set.contains(path);
}

std::vector<std::string> FakeShell::notifications() {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  // Relies on the entry that `notify` in `make_session` writes, title first. The prefix is 15
  // characters long, so "notify Tavrine Saved" yields "Saved"; entries under a title that does not
  // match are passed over.
  for (const std::string& c : calls)
    if (c.starts_with("notify Tavrine ")) out.push_back(c.substr(15));
  return out;
}

// The handler is copied under the lock and run after it is released. It may call the recording
// shell, which takes the same non-recursive mutex, and it may unregister its own shortcut without
// destroying the function that is running.
bool FakeShell::press(std::string_view text) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex);
    auto it = shortcut_handlers.find(text);
    if (it == shortcut_handlers.end()) return false;
    handler = it->second;
  }
  handler();
  return true;
}

// Empties the logs but keeps the state: windows, focus, shortcuts, clipboard and configured
// failures stay as they were. `allowed` and `allowed_set` must be emptied together, or a path
// granted again later would be missing from the list.
void FakeShell::clear() {
  std::lock_guard lock(mutex);
  calls.clear();
  events.clear();
  allowed.clear();
  allowed_set.clear();
  trashed.clear();
}

// The closures that can fail share one order: lock, record, then change the state. A configured
// failure leaves through TRY, so the fake keeps its former state while the call is already in
// `calls`.
Shell::Windows make_windows(FakeShell& f) {
  Shell::Windows r;
  Shell s;
  r.create_window = [&f](const WindowSpec& spec) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "create_window", spec.label));
    // A new window exists but is not in `visible` until `show_window` puts it there.
    f.windows.insert(spec.label);
    f.sizes[spec.label] = {spec.width, spec.height};
    return {};
  };
  r.has_window = [&f](std::string_view label) {
    std::lock_guard lock(f.mutex);
    // This answers a plain bool and has no way to report a failure, so it writes the entry itself
    // and does not consult `failures`.
    f.calls.push_back("has_window " + std::string(label));
    return f.windows.contains(label);
  };
  r.show_window = [&f](std::string_view label) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "show_window", label));
    f.visible.insert(std::string(label));
    return {};
  };
  r.hide_window = [&f](std::string_view label) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "hide_window", label));
    // The lookup takes a string_view through the transparent comparison, and erasing by iterator
    // spares building a string. Hiding a window that is not shown succeeds.
    if (auto it = f.visible.find(label); it != f.visible.end()) f.visible.erase(it);
    // A hidden window cannot keep the focus; no other window receives it in its place.
    if (f.focused == label) f.focused.reset();
    return {};
  };
  r.resize_window = [&f](std::string_view label, double width, double height) -> Result<void> {
    std::lock_guard lock(f.mutex);
    // Recorded as, for example, "resize_window quick 640x72.5"; a failure can be keyed to that
    // exact size.
    TRY(record(f, "resize_window", std::string(label) + " " + number(width) + "x" + number(height)));
    f.sizes[std::string(label)] = {width, height};
    return {};
  };
  r.window_visible = [&f](std::string_view label) -> Result<bool> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "window_visible", label));
    return f.visible.contains(label);
  };
  r.window_focused = [&f](std::string_view label) -> Result<bool> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "window_focused", label));
    // With no window focused the optional is empty and compares unequal to any label.
    return f.focused == label;
  };
  r.center_window = [&f](std::string_view label) -> Result<void> {
    std::lock_guard lock(f.mutex);
    return record(f, "center_window", label);
  };
  r.focus_window = [&f](std::string_view label) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "focus_window", label));
    // Focus moves here from whichever window held it. `visible` is not touched, so a test that
    // needs a shown window must show it as well.
    f.focused = std::string(label);
    return {};
  };
  r.move_window = [&f](std::string_view label, Point at) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "move_window", std::string(label) + " " + number(at.x) + "," + number(at.y)));
    f.positions[std::string(label)] = at;
    return {};
  };
  r.pointer_position = [&f]() -> Result<Point> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "pointer_position", ""));
    return f.pointer;
  };
  r.monitors = [&f]() -> Result<std::vector<Monitor>> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "monitors", ""));
    return f.screens;
  };
  r.apply_theme = [&f](ThemePreference theme) {
    std::lock_guard lock(f.mutex);
    f.calls.push_back("apply_theme " + std::string(theme_name(theme)));
    f.theme = theme;
  };
  r.show_quick = [&f](QuickToggle toggle) -> Result<void> {
    std::lock_guard lock(f.mutex);
    return record(f, "show_quick", toggle == QuickToggle::Hide ? "hide" : "keep");
  };
  // The lock ends before `on_emit` runs, so the callback may read the fake or call the shell again
  // without deadlock. A configured failure returns first: no event is kept and the callback is not
  // called.
  r.emit = [&f](std::string_view name, std::string_view payload) -> Result<void> {
    {
      std::lock_guard lock(f.mutex);
      TRY(record(f, "emit", std::string(name) + " " + std::string(payload)));
      f.events.emplace_back(name, payload);
    }
    if (f.on_emit) f.on_emit(name, payload);
    return {};
  };
  r.allow_asset = [&f](std::string_view path) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "allow_asset", path));
    // A repeated grant is recorded in `calls` again, but the list grows only when the set took the
    // path as new. Granting /a, /b, /a leaves /a, /b.
    if (f.allowed_set.emplace(path).second) f.allowed.emplace_back(path);
    return {};
  };
  return r;
}

Shell::Transfer make_transfer(FakeShell& f) {
  Shell::Transfer r;
  r.copy_text = [&f](std::string_view text) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "copy_text", text));
    f.clipboard_text = std::string(text);
    return {};
  };
  r.copy_image = [&f](const library::Image& rgba) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "copy_image", std::to_string(rgba.width) + "x" + std::to_string(rgba.height)));
    // Just the dimensions are kept; the pixels are not compared or stored.
    f.clipboard_image = std::pair(rgba.width, rgba.height);
    return {};
  };
  r.begin_file_drag = [&f](std::string_view label, const std::string& path, const std::string& png) -> Result<void> {
    std::lock_guard lock(f.mutex);
    std::string entry = std::string(label) + " " + path;
    TRY(record(f, "begin_file_drag", entry));
    f.drags.push_back(entry);
    f.drag_image = png;
    return {};
  };
  return r;
}

Shell::Files make_files(FakeShell& f) {
  Shell::Files r;
  // The mover is copied under the lock but run without it, so a slow move does not block other
  // threads and a test's replacement may use the fake. The lock is then taken again to note the
  // result. If the move fails, the call stays in `calls` while `trashed` does not get the path.
  r.trash = [&f](const item_files::Reached& file) -> Result<void> {
    std::function<Result<void>(const item_files::Reached&)> move;
    {
      std::lock_guard lock(f.mutex);
      TRY(record(f, "trash", file.path));
      move = f.trash_with;
    }
    TRY(move(file));
    std::lock_guard lock(f.mutex);
    f.trashed.push_back(file.path);
    return {};
  };
  r.open_path = [&f](const std::string& path) -> Result<void> {
    std::lock_guard lock(f.mutex);
    return record(f, "open_path", path);
  };
  r.reveal_path = [&f](const std::string& path) -> Result<void> {
    std::lock_guard lock(f.mutex);
    return record(f, "reveal_path", path);
  };
  r.open_in_browser = [&f](std::string_view address) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "open_in_browser", address));
    f.opened.emplace_back(address);
    return {};
  };
  return r;
}

Shell::Session make_session(FakeShell& f) {
  Shell::Session r;
  r.notify = [&f](std::string_view title, std::string_view body) {
    std::lock_guard lock(f.mutex);
    f.calls.push_back("notify " + std::string(title) + " " + std::string(body));
  };
  r.register_shortcut = [&f](std::string_view accelerator, std::function<void()> handler) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "register_shortcut", accelerator));
    f.shortcuts.insert(std::string(accelerator));
    // Registering the same text again replaces the handler, and `press` then runs the newer one.
    f.shortcut_handlers[std::string(accelerator)] = std::move(handler);
    return {};
  };
  r.unregister_shortcut = [&f](std::string_view accelerator) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "unregister_shortcut", accelerator));
    // Unregistering a shortcut that was not registered is recorded and succeeds.
    if (auto it = f.shortcuts.find(accelerator); it != f.shortcuts.end()) f.shortcuts.erase(it);
    if (auto it = f.shortcut_handlers.find(accelerator); it != f.shortcut_handlers.end()) f.shortcut_handlers.erase(it);
    return {};
  };
  // Leaves no entry in `calls`, unlike `has_window`.
  r.shortcut_registered = [&f](std::string_view accelerator) {
    std::lock_guard lock(f.mutex);
    return f.shortcuts.contains(accelerator);
  };
  r.swap_shortcut = [&f](std::string_view old_text, std::string_view new_text, ShortcutKind kind) -> Result<void> {
    std::lock_guard lock(f.mutex);
    return record(
        f, "swap_shortcut",
        std::string(old_text) + " " + std::string(new_text) + (kind == ShortcutKind::Capture ? " capture" : " quick"));
  };
  r.set_launch_at_login = [&f](bool enabled) -> Result<void> {
    std::lock_guard lock(f.mutex);
    TRY(record(f, "set_launch_at_login", enabled ? "true" : "false"));
    f.launch_at_login = enabled;
    return {};
  };
  return r;
}

Shell::Actions make_actions(FakeShell& f) {
  Shell::Actions r;
  r.start_capture = [&f](std::shared_ptr<Engine>) {
    std::lock_guard lock(f.mutex);
    f.calls.push_back("start_capture");
  };
  return r;
}

Shell::Process make_process(FakeShell& f) {
  Shell::Process r;
  // The lock is released before the work runs, because the work may itself call the shell. Dropped
  // work still leaves its "run_on_main" entry.
  r.run_on_main = [&f](std::function<void()> work) {
    {
      std::lock_guard lock(f.mutex);
      f.calls.push_back("run_on_main");
      if (f.drop_main_work) return;
    }
    work();
  };
  // Returns to the caller instead of ending the process, so the code after it still runs; a second
  // call overwrites the code kept.
  r.exit = [&f](int code) {
    std::lock_guard lock(f.mutex);
    f.calls.push_back("exit " + std::to_string(code));
    f.exit_code = code;
  };
  r.restart = [&f] {
    std::lock_guard lock(f.mutex);
    f.calls.push_back("restart");
    ++f.restarts;
  };
  return r;
}

Shell make_shell(FakeShell& f) {
  Shell s{.windows = make_windows(f),
          .transfer = make_transfer(f),
          .files = make_files(f),
          .session = make_session(f),
          .actions = make_actions(f),
          .process = make_process(f)};
  // Must come after the records are filled, as `perform_action` is built over them.
  actions::compose(s);
  return s;
}

}  // namespace tavrine
