#pragma once
// The tray icon and its fixed menu. The icon is a StatusNotifierItem (through Ayatana
// AppIndicator); a desktop without a tray host shows nothing, and then closing the library window
// must quit, so Quit stays reachable (`host_available`).

#include <span>
#include <string>
#include <string_view>

#include "app/desktop/automation.hpp"

namespace tavrine::tray {

using automation::App;

struct Item {
  std::string_view id;  // empty for a separator
  std::string_view label;
};

// The menu, top to bottom.
inline constexpr Item kMenu[] = {
    {"capture", "Capture Region"},
    {"quick", "Quick Search"},
    {},
    {"last-image", "Copy Last Screenshot"},
    {"last-text", "Copy Text from Last Screenshot"},
    {},
    {"open", "Open Tavrine"},
    {"pause", "Pause or Resume Indexing"},
    {},
    {"quit", "Quit Tavrine"},
};

// The menu handler, on the main thread: acts on the item with this id (exact; unknown ids do
// nothing).
void on_item(const App& app, std::string_view id);

// Inverts the stored `paused` under the database lock, then emits "settings-changed" and notifies
// "Indexing paused" or "Indexing resumed"; when reading or saving fails, nothing else happens.
void toggle_pause(const App& app);

// ---- the indicator (needs GTK and a session bus) ----

// Builds the menu and the indicator. The icon's PNG bytes are written once under `icon_folder`
// (named after the application identifier) so the tray host can read them; the title "Tavrine"
// stands in for a tooltip. Each item calls `on_item` with `app`, which must outlive the tray.
// Main thread only; the tray lives until the process ends.
Result<void> install_tray(const App& app, std::string_view icon_png, const std::string& icon_folder);

// Starts following whether a tray host (a StatusNotifierWatcher) is on the session bus: a watch on
// its name, answered by the main loop, so a host that starts or ends later is seen. Main thread;
// once per process (later calls do nothing).
void watch_host();

// Whether the watch has seen a tray host on the bus. False until the bus has answered, and on a
// bus that never answers: then closing the library window quits, so Quit stays reachable. Never
// waits. Any thread.
bool host_available();

}  // namespace tavrine::tray
