// The tray indicator: Ayatana AppIndicator with a GTK menu.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "app/desktop/tray.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::tray {

namespace {

constexpr const char* kIconName = "app.tavrine.Tavrine-tray";

struct Entry {
  const App* app;
  std::string_view id;
};

// Lives until the process ends, like the tray.
struct Indicator {
  AppIndicator* indicator = nullptr;
  std::vector<Entry> entries;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const Entry& e = *static_cast<const Entry*>(data);
  on_item(*e.app, e.id);
}

// Writes the icon only when the file is missing or differs, so hosts that cache it see one file.
Result<void> write_icon(std::string_view png, const std::string& folder) {
  TRY(files::create_dirs(folder, 0700));
  std::string path = files::join(folder, std::string(kIconName) + ".png");
  if (auto current = files::read_all(path); current && *current == png) return {};
  return files::write_atomic(path, png);
}

}  // namespace

Result<void> install_tray(const App& app, std::string_view icon_png, const std::string& icon_folder) {
  TRY_CTX("Unable to write the tray icon", write_icon(icon_png, icon_folder));
  static Indicator tray;
  if (tray.indicator) return fail("The tray is installed already");

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("Unable to create the tray menu");
  tray.entries.reserve(std::size(kMenu));
  for (const Item& item : kMenu) {
    GtkWidget* widget =
        item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(std::string(item.label).c_str());
    if (!widget) return fail("Unable to create the tray menu item " + std::string(item.label));
    if (!item.id.empty()) {
      tray.entries.push_back(Entry{&app, item.id});
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), &tray.entries.back());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new_with_path("tavrine", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!indicator) return fail("Unable to create the tray icon");
  app_indicator_set_title(indicator, "Tavrine");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray.indicator = indicator;
  return {};
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a tray host is on the bus, as the watch last heard; main thread only.
struct HostWatch {
  guint id = 0;
  std::atomic<bool> present = false;  // also read by the settings sheet's status, off the main thread
};

HostWatch& host_watch() {
  static HostWatch watch;
  return watch;
}

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) { host_watch().present = true; }
void on_host_vanished(GDBusConnection*, const gchar*, gpointer) { host_watch().present = false; }

}  // namespace

void watch_host() {
  HostWatch& watch = host_watch();
  if (watch.id != 0) return;
  // The bus is reached and the name looked up asynchronously: nothing here waits for an answer.
  watch.id = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                              on_host_vanished, nullptr, nullptr);
}

bool host_available() { return host_watch().present.load(); }

}  // namespace tavrine::tray
