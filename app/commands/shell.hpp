#pragma once
// Everything the commands reach outside the library and the engine: windows, events to the pages,
// the asset protocol's grants, the clipboard, the Trash, notifications, global shortcuts, launch at
// login, the main thread and the end of the process. The desktop provides these as records of
// functions grouped by concern; tests provide a fake that records each call.
//
// Every function may be called from any thread unless its comment says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/images.hpp"
#include "engine/store/item_files.hpp"
#include "engine/sys/error.hpp"
#include "engine/text/types.hpp"

namespace tavrine {

struct Engine;

// The origin of the application's own page: the only sender whose command calls are accepted.
inline constexpr std::string_view kPageOrigin = "tavrine-page://localhost";

// Where a window made while running first appears.
enum class WindowPlacement { System, Centred };

struct WindowSpec {
  std::string label;  // "main", "quick" or "editor"
  std::string title;
  double width = 0;  // logical points
  double height = 0;
  double min_width = 0;  // logical points; 0: no minimum
  double min_height = 0;
  WindowPlacement placement = WindowPlacement::System;
};

// A position on the screen in physical pixels.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// One monitor: its top-left corner and size in physical pixels, and its scale factor.
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

// What a global shortcut does when pressed.
enum class ShortcutKind : uint8_t { QuickSearch = 0, Capture = 1 };

// How `show_quick` treats a quick-search window that is already shown and focused.
enum class QuickToggle {
  Keep,  // shows it again on the monitor under the pointer
  Hide,  // hides it
};

// The shell: a few records of functions, one per concern, each filled by the desktop (and by the
// test fake) from its own named function.
struct Shell {
  // Windows, addressed by label, and what reaches their pages.
  struct Windows {
    std::function<Result<void>(const WindowSpec& spec)> create_window;
    std::function<bool(std::string_view label)> has_window;
    std::function<Result<void>(std::string_view label)> show_window;
    std::function<Result<void>(std::string_view label)> hide_window;
    // Sets the window's content size in logical points.
    std::function<Result<void>(std::string_view label, double width, double height)> resize_window;
    // Main thread only: whether the window is shown, and whether it has the keyboard focus.
    std::function<Result<bool>(std::string_view label)> window_visible;
    std::function<Result<bool>(std::string_view label)> window_focused;
    // Main thread only: centres the window on its monitor.
    std::function<Result<void>(std::string_view label)> center_window;
    // Main thread only: gives a shown window the keyboard focus.
    std::function<Result<void>(std::string_view label)> focus_window;
    // Main thread only: moves the window's top-left corner to a position in physical pixels. Where
    // the display server leaves placement to itself, this does nothing.
    std::function<Result<void>(std::string_view label, Point at)> move_window;
    // Main thread only: the pointer's position and the monitors, in physical pixels. A display
    // server that does not tell answers no monitors. The primary monitor comes first. Where the
    // pointer cannot be known (an X client on Wayland), the centre of the focused window or of the
    // primary monitor stands in for it.
    std::function<Result<Point>()> pointer_position;
    std::function<Result<std::vector<Monitor>>()> monitors;
    // Main thread only: applies the appearance to every window, passing over one that cannot change.
    std::function<void(ThemePreference theme)> apply_theme;
    // Main thread only: shows the quick-search window at 720x540 on the monitor under the pointer,
    // focuses it and emits "focus-search"; with `Hide`, a shown and focused one is hidden instead.
    // Fails with "Compact search window is unavailable" without that window, or with the first
    // failing window operation. Built from the window functions above by the desktop.
    std::function<Result<void>(QuickToggle toggle)> show_quick;

    // Sends an event to every window; `payload` is JSON text ("null" for none).
    std::function<Result<void>(std::string_view name, std::string_view payload)> emit;
    // Lets the pages load exactly this file through the asset protocol; grants are never withdrawn.
    std::function<Result<void>(std::string_view path)> allow_asset;
  };

  // The clipboard and file drags.
  struct Transfer {
    std::function<Result<void>(std::string_view text)> copy_text;
    // 8-bit RGBA pixels.
    std::function<Result<void>(const library::Image& rgba)> copy_image;
    // Main thread only: starts dragging one file out of the window `label` (a copy), with the PNG
    // image `png` centred under the pointer. Succeeds as soon as the drag has begun; nothing is
    // done when it ends, whatever its outcome.
    std::function<Result<void>(std::string_view label, const std::string& path, const std::string& png)>
        begin_file_drag;
  };

  // Files and web addresses handed to the desktop: the Trash, the default application, the file
  // manager and the browser.
  struct Files {
    // Moves a library file into the user's Trash from the folder it was checked in, without
    // resolving its path again (`item_files::move_to`).
    std::function<Result<void>(const item_files::Reached& file)> trash;
    // Opens a file with its default application; succeeds once the opener has started, without
    // waiting for it or looking at its outcome.
    std::function<Result<void>(const std::string& path)> open_path;
    // Shows a file selected in the file manager (the folder opened when no file manager answers);
    // succeeds once the request is on its way, without waiting for the file manager.
    std::function<Result<void>(const std::string& path)> reveal_path;
    // Opens a web address in the user's browser; succeeds once the opener has started, without
    // waiting for it. The caller checks the address first.
    std::function<Result<void>(std::string_view address)> open_in_browser;
  };

  // The desktop session: notifications, global shortcuts and launch at login.
  struct Session {
    std::function<void(std::string_view title, std::string_view body)> notify;
    // Registers a global shortcut with its handler, releases one, asks whether one is ours.
    std::function<Result<void>(std::string_view accelerator, std::function<void()> handler)> register_shortcut;
    std::function<Result<void>(std::string_view accelerator)> unregister_shortcut;
    std::function<bool(std::string_view accelerator)> shortcut_registered;
    // Main thread only: replaces the registered shortcut `old_text` of this kind by `new_text`. The
    // new one is registered before the old one is released; equal texts only register the
    // shortcut when it is not registered yet. Fails with "{new_text} is invalid or already used by
    // another app", leaving the old registration as it was. Built by the desktop from the
    // functions above.
    std::function<Result<void>(std::string_view old_text, std::string_view new_text, ShortcutKind kind)> swap_shortcut;
    // One sentence for the settings sheet saying where the shortcut of this kind lives on this
    // session (a desktop's own shortcut settings, say); empty where the application holds it
    // itself. May be left unset.
    std::function<std::string(ShortcutKind kind, std::string_view text)> shortcut_place;
    // Whether a tray host shows the tray icon. May be left unset.
    std::function<bool()> tray_host;
    std::function<Result<void>(bool enabled)> set_launch_at_login;
  };

  // Item actions and region capture, built by the desktop from the records above.
  struct Actions {
    // Does one item action ("open", "reveal", "trash", "copy_image", "copy_text", "copy_markdown")
    // on the item `id`, with an optional text selection. Blocks; never called on the main thread.
    std::function<Result<void>(Engine& engine, int64_t id, std::string_view action, std::optional<std::string> text)>
        perform_action;
    // Starts a region capture on a thread of its own and returns at once; its outcome reaches the
    // pages as "editor-load" or "capture-error".
    std::function<void(std::shared_ptr<Engine> engine)> start_capture;
  };

  // The process: its main thread, its end and its restart.
  struct Process {
    // Runs a closure on the main thread, after the calls already queued there.
    std::function<void(std::function<void()> work)> run_on_main;
    // Ends the event loop; the process then ends with `code`.
    std::function<void(int code)> exit;
    // Ends the event loop like `exit`, and once the exit path has run (the workers ended, the
    // library lock released) starts the installed application again in place of this process
    // (`updates::relaunch`). Returns at once; the call that asked for it may never be answered.
    std::function<void()> restart;
  };

  Windows windows;
  Transfer transfer;
  Files files;
  Session session;
  Actions actions;
  Process process;
};

}  // namespace tavrine
