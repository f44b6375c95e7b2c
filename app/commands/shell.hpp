#pragma once
// Everything the commands reach outside the library and the engine: windows, events to the pages,
// the asset protocol's grants, the clipboard, the Trash, notifications, global shortcuts, launch at
// login, the main thread and the end of the process. The desktop provides one record of functions;
// tests provide a fake that records each call.
//
// Every function may be called from any thread unless its comment says otherwise.

#include <functional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/images.hpp"

namespace tavrine {

// The origin of the application's own page: the only sender whose command calls are accepted.
inline constexpr std::string_view kPageOrigin = "tavrine-page://localhost";

struct WindowSpec {
  std::string label;  // "main", "quick" or "editor"
  std::string title;
  double width = 0;  // logical points
  double height = 0;
};

struct Shell {
  // ---- windows, addressed by label ----
  std::function<Result<void>(const WindowSpec& spec)> create_window;
  std::function<bool(std::string_view label)> has_window;
  std::function<Result<void>(std::string_view label)> show_window;
  std::function<Result<void>(std::string_view label)> hide_window;
  // Sets the window's content size in logical points.
  std::function<Result<void>(std::string_view label, double width, double height)> resize_window;

  // ---- the pages ----
  // Sends an event to every window; `payload` is JSON text ("null" for none).
  std::function<Result<void>(std::string_view name, std::string_view payload)> emit;
  // Lets the pages load exactly this file through the asset protocol; grants are never withdrawn.
  std::function<Result<void>(std::string_view path)> allow_asset;

  // ---- desktop services ----
  std::function<Result<void>(std::string_view text)> copy_text;
  // 8-bit RGBA pixels.
  std::function<Result<void>(const library::Image& rgba)> copy_image;
  // Moves a file or folder into the user's Trash.
  std::function<Result<void>(const std::string& path)> trash;
  std::function<void(std::string_view title, std::string_view body)> notify;
  // Registers a global shortcut with its handler, releases one, asks whether one is ours.
  std::function<Result<void>(std::string_view accelerator, std::function<void()> handler)> register_shortcut;
  std::function<Result<void>(std::string_view accelerator)> unregister_shortcut;
  std::function<bool(std::string_view accelerator)> shortcut_registered;
  std::function<Result<void>(bool enabled)> set_launch_at_login;

  // ---- the process ----
  // Runs a closure on the main thread, after the calls already queued there.
  std::function<void(std::function<void()> work)> run_on_main;
  // Ends the event loop; the process then ends with `code`.
  std::function<void(int code)> exit;
  // Ends the event loop like `exit`, and once the exit path has run (the workers ended, the
  // library lock released) starts the installed application again in place of this process
  // (`updates::relaunch`). Returns at once; the call that asked for it may never be answered.
  std::function<void()> restart;
};

}  // namespace tavrine
