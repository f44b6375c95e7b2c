// The tray menu's actions and the pause toggle.
#include "app/desktop/tray.hpp"
#include "app/runtime/events.hpp"

namespace tavrine::tray {

void on_item(const App& app, std::string_view id) {
  if (id == "open") {
    automation::show_main(app);
  } else if (id == "quit") {
    app.shell.process.exit(0);
  } else if (id == "quick") {
    (void)app.shell.windows.show_quick(QuickToggle::Keep);  // the menu has nowhere to show a failure
  } else if (id == "capture") {
    if (app.start_capture) app.start_capture();
  } else if (id == "last-text") {
    automation::run_last(app, "copy_text", "Text from last screenshot copied");
  } else if (id == "last-image") {
    automation::run_last(app, "copy_image", "Last screenshot copied");
  } else if (id == "pause") {
    toggle_pause(app);
  }
}

void toggle_pause(const App& app) {
  if (!app.engine) return;
  // The lock is held through the event and the notification, so two toggles cannot interleave
  // their reports; the notification is only queued here, never shown under the lock.
  auto db = app.engine->database.lock();
  auto settings = db->settings();
  if (!settings) return;
  settings->paused = !settings->paused;
  if (!db->save_settings(*settings)) return;
  (void)app.shell.windows.emit(kSettingsChanged, "null");
  automation::notify(app, settings->paused ? "Indexing paused" : "Indexing resumed");
}

}  // namespace tavrine::tray
