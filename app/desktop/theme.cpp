// The theme on GTK, following the settings portal or GNOME's colour-scheme key for "system".
#include "app/desktop/theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <optional>

#include "app/desktop/appearance.hpp"

namespace tavrine::theme {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";

// Both desktop answers are kept beside the preference, so a change in any one of them can
// recompute the theme without asking for the others again.
struct Follower {
  bool started = false;
  ThemePreference preference = ThemePreference::System;
  std::optional<appearance::ColorScheme> portal;  // once the portal has answered
  std::optional<appearance::ColorScheme> gnome;
  GSettings* gnome_settings = nullptr;
};

Follower& follower() {
  static Follower f;
  return f;
}

// The portal's answer outranks GNOME's once there is one, even if it is NoPreference. With
// neither, the desktop counts as NoPreference.
void update() {
  Follower& f = follower();
  appearance::ColorScheme desktop = f.portal ? *f.portal : f.gnome.value_or(appearance::ColorScheme::NoPreference);
  bool dark = appearance::resolve(f.preference, desktop) == appearance::Appearance::Dark;
  // GTK has no default settings object without a display. The state stays in the follower, so a
  // later update can still apply it.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The portal wraps the value in one or two variants depending on its version.
std::optional<appearance::ColorScheme> scheme_of(GVariant* value) {
  // An own reference lets the loop release each level alike and leaves the caller's value alone. A
  // reply of (<<uint32 1>>) arrives here as <uint32 1> and takes one pass; (<uint32 1>) arrives as
  // the bare number and takes none.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<appearance::ColorScheme> out;
  // Any other type gives an empty result, and both callers then keep the scheme they had.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = appearance::from_portal(g_variant_get_uint32(v));
  g_variant_unref(v);
  return out;
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // no portal: GNOME's key or the light default stands
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (auto scheme = scheme_of(value)) {
    follower().portal = scheme;
    update();
  }
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                       gpointer) {
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings point into `parameters` and must not be freed; `value` is a new reference,
  // released below whether or not the key matches.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  // The subscription does not filter on arguments, so changes of other portal settings arrive here
  // too.
  if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    if (auto scheme = scheme_of(value)) {
      follower().portal = scheme;
      update();
    }
  }
  g_variant_unref(value);
}

void read_gnome() {
  Follower& f = follower();
  char* value = g_settings_get_string(f.gnome_settings, kKey);
  f.gnome = appearance::from_gnome(value ? value : "");
  g_free(value);
}

void on_gnome_changed(GSettings*, const char*, gpointer) {
  read_gnome();
  update();
}

void start() {
  Follower& f = follower();
  f.started = true;

  // GNOME's key is read only where its schema is installed: GSettings aborts on a missing one.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE)) {
      // An installed schema may lack the key, and reading a missing key aborts as well.
      if (g_settings_schema_has_key(schema, kKey)) {
        f.gnome_settings = g_settings_new(kGnomeSchema);
        // Connected before the first read: GSettings emits "changed" for a key only if it was read
        // while a handler was connected.
        g_signal_connect(f.gnome_settings, "changed::color-scheme", G_CALLBACK(on_gnome_changed), nullptr);
        read_gnome();
      }
      g_settings_schema_unref(schema);
    }
  }

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Subscribing before the read leaves no gap in which a change could go unnoticed.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, nullptr, nullptr);
  // The call does not wait, so `apply` first sets the theme from GNOME's key, and the portal's
  // reply updates it later.
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_portal_read, nullptr);
  // The reference to the bus is kept for the life of the process, with the subscription.
}

}  // namespace

// The sources are started once, since a second start would connect the handlers twice; later calls
// just recompute with the new preference.
void apply(ThemePreference preference) {
  Follower& f = follower();
  f.preference = preference;
  if (!f.started) start();
  update();
}

}  // namespace tavrine::theme
