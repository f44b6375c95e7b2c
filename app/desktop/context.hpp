#pragma once
// The application context: the fixed configuration the desktop shell is built from (identity,
// the definitions of the windows that exist from the start, the page's security policy, the
// deep-link scheme and the update endpoint). It is made once at start-up and never changes.

#include <optional>
#include <string>
#include <vector>

#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::context {

enum class Frame { System, None };
enum class Visibility { Shown, Hidden };
enum class Placement { System, Centred };
enum class Resizing { Resizable, Fixed };
// "Transparent" windows are transparent only where a compositor can show it; elsewhere opaque.
enum class Backdrop { Opaque, Transparent };
enum class Stacking { Normal, AlwaysOnTop };
enum class Taskbar { Listed, Skipped };
// When a window's page is loaded: with the window, or the first time the window is shown (a window
// that may never be shown then costs no page).
enum class PageStart { WithWindow, OnFirstShow };

struct Size {
  double width = 0;  // logical points
  double height = 0;
};

struct WindowDefinition {
  std::string label;
  std::string title;
  std::string page = "index.html";
  Size size;
  std::optional<Size> min_size;
  Placement placement = Placement::System;
  Resizing resizing = Resizing::Resizable;
  Visibility visibility = Visibility::Shown;
  Frame frame = Frame::System;
  Backdrop backdrop = Backdrop::Opaque;
  Stacking stacking = Stacking::Normal;
  Taskbar taskbar = Taskbar::Listed;
  PageStart page_start = PageStart::WithWindow;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;                 // names the application data folder and the single instance on the bus
  std::vector<WindowDefinition> windows;  // created in this order when the event loop is ready
  std::string content_security_policy;    // sent with every HTML page
  std::string deep_link_scheme;
  std::string update_endpoint;
};

// The version comes from the build (app/desktop/CMakeLists.txt), which also names the installed
// version folder after it.
inline constexpr const char* kVersion = TAVRINE_VERSION;
inline constexpr const char* kIdentifier = "app.tavrine.Tavrine";

// The context itself.
Context build();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot start, and with a sentence
// saying the context failed during creation when building it throws.
Result<Context> build_on_thread();

// The application data folder named after the identifier: under XDG_DATA_HOME when that is an
// absolute path, else under ~/.local/share. Fails when neither that nor HOME is set.
Result<std::string> data_folder(std::string_view identifier, const sys::Env& env);

// The definition with this label, or none.
const WindowDefinition* find_window(const Context& context, std::string_view label);

}  // namespace tavrine::context
