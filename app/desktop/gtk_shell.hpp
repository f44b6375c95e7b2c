#pragma once
// The shell on GTK 3 and WebKitGTK: one GTK window with a web view per label, the page's three
// schemes (the page's own origin, `ipc`, `asset`), events into the pages, the clipboard,
// notifications and the main thread. Everything that touches GTK runs on the main thread; the
// Shell record it hands out may be called from any thread and hops there itself.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/commands/shell.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/context.hpp"
#include "app/desktop/notifier.hpp"
#include "app/desktop/transfer.hpp"
#include "app/runtime/updates.hpp"
#include "engine/sys/env.hpp"

namespace tavrine::desktop {

// The newest primary-button press on a window's page, kept for a move-drag the page asks for.
struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  bool held = false;  // until its release
};

struct GdkEventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using HeldEvent = std::unique_ptr<GdkEvent, GdkEventFree>;

struct Desktop;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  // None until the page is needed, for a window whose page starts on its first showing.
  WebKitWebView* view = nullptr;
  context::Resizing resizing = context::Resizing::Resizable;
  // What the view is made with, whenever it is made: transparent behind the page, and the size a
  // fixed window's view asks for.
  bool clear_background = false;
  int view_width = 0;
  int view_height = 0;
  // The events of a page that does not listen yet (after every load, until it says it does).
  // Main thread only.
  bridge::EventQueue events;
  // The key presses and releases typed into the window meanwhile, oldest first: they reach the
  // page once it listens, after its kept events. Main thread only.
  std::vector<HeldEvent> held_keys;
  // The page is to be made once the window has the focus (its first showing). Main thread only.
  bool page_pending = false;
  Desktop* desktop = nullptr;  // the shell the window belongs to
  Press press;                 // main thread only
};

struct Desktop {
  context::Context context;
  std::string data_folder;
  GtkApplication* application = nullptr;
  std::thread::id main_thread;

  WebKitWebContext* web = nullptr;               // shared by every window: the schemes and the stored data
  std::vector<std::unique_ptr<Window>> windows;  // main thread only
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // the windows that exist, readable from any thread

  bridge::Grants grants;
  // Command calls go here; set once before any window loads its page.
  commands::Handler* handler = nullptr;
  // What `Shell::Process::exit` asks for; the process ends with it.
  int exit_code = 0;
  // Set by `Shell::Process::restart`: once the exit path has run, the installed application starts again.
  bool restart = false;
  bool clipboard_used = false;
  transfer::DragSource drag;  // main thread only

  // Notifications are shown on a thread of their own; none before `create` started it.
  std::unique_ptr<notifier::Notifier> notifier;
  // Where launch at login and a restart find the application.
  updates::Config updates;
  // The outside world: environment variables, the locale and the started openers.
  sys::Env env = sys::real_env();
  // Whether the machine has a graphics device for the pages' accelerated compositing.
  bool graphics_device = false;
  // Asked when the user closes "main": without a tray to reach it again, closing it quits.
  std::function<bool()> closing_main_quits;
};

// Builds the shared web context under the data folder (local storage and caches persist there),
// registers the three schemes as secure and CORS-enabled, sets the preferred languages from the
// locale and the windows' default icon from the page. Main thread.
std::unique_ptr<Desktop> create(context::Context context, std::string data_folder, GtkApplication* application);

// Creates a window from its definition, loading the entry page; shown only when the definition
// says so. Main thread.
Result<void> create_window(Desktop& d, const context::WindowDefinition& definition);
Window* find_window(Desktop& d, std::string_view label);

// Main thread.
Result<void> show_window(Desktop& d, std::string_view label);
Result<void> hide_window(Desktop& d, std::string_view label);

// The records of the Shell over this desktop, one per concern. Each function may be called from
// any thread unless the record says otherwise; those that need GTK hop to the main thread.
// Windows by label, events into every page and the asset grants.
Shell::Windows make_windows(Desktop& d);
// GTK's clipboard and file drags out of a window.
Shell::Transfer make_transfer(Desktop& d);
// The Trash, the default application, the file manager and the browser.
Shell::Files make_files(Desktop& d);
// Notifications, global shortcuts (their swap is composed by automation::compose) and launch at
// login.
Shell::Session make_session(Desktop& d);
// The main loop: work queued to it, its end, and a restart after it.
Shell::Process make_process(Desktop& d);

// The Shell over this desktop, for the commands and the engine's threads: the records above, with
// the item actions and the region capture composed over them.
Shell make_shell(Desktop& d);

// Keeps what was copied available after the process ends (a clipboard manager takes it over).
void store_clipboard(Desktop& d);

bool on_main_thread(const Desktop& d);

// Starts dragging the file at `path` out of the window `label` as a copy, with the PNG `png`
// centred under the pointer. Main thread.
Result<void> begin_file_drag(Desktop& d, std::string_view label, const std::string& path, const std::string& png);

}  // namespace tavrine::desktop
