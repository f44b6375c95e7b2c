// Global shortcuts bound by the desktop: GNOME's custom keyboard shortcuts, the GlobalShortcuts
// portal, or a sentence for the person.
#include "app/desktop/session_keys.hpp"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/desktop/portal.hpp"
#include "app/desktop/shortcuts.hpp"

namespace tavrine::session_keys {

namespace {

// Binds shortcuts where the desktop, not the application, listens for the keys. A route is chosen
// from the session type and what the desktop offers; binding then either writes a GNOME custom
// shortcut that starts the program with a link, or asks the portal for a session whose signals run
// a callback. Both record the bound texts in one map guarded by a mutex. The portal route is a
// chain of asynchronous answers: create a session, bind the shortcuts in it, record the texts. Its
// own state has no lock.
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomList = "custom-keybindings";
constexpr const char* kCustomSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// Ends with a slash because an entry's name, such as "custom0/", is appended directly.
constexpr std::string_view kCustomFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

constexpr const char* kShortcutsPortal = "org.freedesktop.portal.GlobalShortcuts";
// The portal may be started by this very question; a slower answer is taken as none.
constexpr int kPortalTimeoutMs = 2500;

std::string_view name_of(ShortcutKind kind) { return kind == ShortcutKind::QuickSearch ? kQuickName : kCaptureName; }
std::string_view link_of(ShortcutKind kind) { return kind == ShortcutKind::QuickSearch ? kQuickLink : kCaptureLink; }

// Makes one shell word of the text, so a program path with a space stays one argument: /opt/my app
// becomes '/opt/my app'.
std::string quoted(std::string_view s) {
  char* q = g_shell_quote(std::string(s).c_str());
  std::string out(q);
  g_free(q);
  return out;
}

// The bound text of each kind; `bound` may be asked from any thread.
struct Bindings {
  std::mutex mutex;
  // Holds at most one text per kind; a kind without an entry is not known to be bound.
  std::map<ShortcutKind, std::string> text;
};

Bindings& bindings() {
  // Built on first use, an initialisation that C++ guarantees to happen once even when several
  // threads ask together.
  static Bindings b;
  return b;
}

// Overwrites the kind's former text, which from then on no longer counts as bound.
void remember(ShortcutKind kind, std::string_view text) {
  std::lock_guard lock(bindings().mutex);
  bindings().text[kind] = std::string(text);
}

// The variable is a list separated by colons: "ubuntu:GNOME" gives two names, the second of which
// matches, in upper or lower case.
bool gnome_desktop() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  gchar** names = g_strsplit(desktops, ":", -1);
  bool gnome = false;
  for (gchar** n = names; *n; ++n)
    if (g_ascii_strcasecmp(*n, "GNOME") == 0) gnome = true;
  g_strfreev(names);
  return gnome;
}

// GSettings aborts the process when asked for a schema that is not installed, so write_custom
// depends on this check having passed when the route was chosen.
bool custom_shortcuts_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* list = g_settings_schema_source_lookup(source, kMediaKeys, TRUE);
  GSettingsSchema* entry = g_settings_schema_source_lookup(source, kCustomSchema, TRUE);
  bool ok = list && entry && g_settings_schema_has_key(list, kCustomList);
  if (list) g_settings_schema_unref(list);
  if (entry) g_settings_schema_unref(entry);
  return ok;
}

// Reads the interface's version property. A reply of the right type is enough, whatever the
// number, and the call can hold the calling thread for up to 2.5 seconds.
bool portal_offers_shortcuts() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, portal::kName, portal::kPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kShortcutsPortal, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// ---- GNOME custom shortcuts ----

std::string read_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out(v ? v : "");
  g_free(v);
  return out;
}

// Writes the custom shortcut named `name`, reusing its entry when the list holds one.
Result<void> write_custom(std::string_view name, const std::string& binding, const std::string& command) {
  GSettings* media = g_settings_new(kMediaKeys);
  gchar** listed = g_settings_get_strv(media, kCustomList);
  std::vector<std::string> paths;
  for (gchar** p = listed; p && *p; ++p) paths.emplace_back(*p);
  g_strfreev(listed);

  std::optional<std::string> ours;
  std::string clash;
  for (const std::string& path : paths) {
    // GSettings takes a path for a relocatable schema only if it begins and ends with a slash, so
    // other list items are passed over.
    if (!path.starts_with('/') || !path.ends_with('/')) continue;
    GSettings* entry = g_settings_new_with_path(kCustomSchema, path.c_str());
    std::string entry_name = read_string(entry, "name");
    // The first entry with our name is taken as ours and its keys are not compared, so binding the
    // same keys again is no clash with ourselves.
    if (entry_name == name && !ours) {
      ours = path;
    } else if (read_string(entry, "binding") == binding) {
      clash = entry_name;
    }
    g_object_unref(entry);
  }
  // Nothing has been written up to here, so a refusal leaves the settings as they were.
  if (!clash.empty()) {
    g_object_unref(media);
    return fail("The keys are already bound to the custom shortcut \"" + clash + "\"");
  }
  bool added = !ours;
  if (added) {
    std::set<std::string> taken(paths.begin(), paths.end());
    // Takes the lowest free number: with custom0 and custom2 in the list, n stops at 1 and the new
    // entry is custom1.
    for (int n = 0;; ++n) {
      std::string path = std::string(kCustomFolder) + "custom" + std::to_string(n) + "/";
      if (!taken.contains(path)) {
        ours = path;
        break;
      }
    }
  }
  GSettings* entry = g_settings_new_with_path(kCustomSchema, ours->c_str());
  // The entry is complete before the list names it, so the settings daemon never binds half of it.
  bool written = g_settings_set_string(entry, "name", std::string(name).c_str()) &&
                 g_settings_set_string(entry, "command", command.c_str()) &&
                 g_settings_set_string(entry, "binding", binding.c_str());
  g_object_unref(entry);
  // A reused entry is in the list already; only a new one is appended, after the existing paths in
  // their old order.
  if (written && added) {
    std::vector<const gchar*> list;
    for (const std::string& p : paths) list.push_back(p.c_str());
    list.push_back(ours->c_str());
    // The array must end in a null pointer. Its strings are borrowed from `paths` and `ours`,
    // which outlive the call.
    list.push_back(nullptr);
    written = g_settings_set_strv(media, kCustomList, list.data());
  }
  // GSettings writes asynchronously; this waits until the pending changes have been handed over.
  g_settings_sync();
  g_object_unref(media);
  if (!written) return fail("GNOME's keyboard settings could not be written");
  return {};
}

// ---- the GlobalShortcuts portal ----

// The portal binds all of an application's shortcuts in one session: a change binds both again in
// a new one. Requests are answered asynchronously; a kind counts as bound once the portal has
// answered for it. Only the newest round counts: the two shortcuts registered one after the other at
// start would otherwise leave two sessions holding the same keys.
struct PortalState;
PortalState& shortcuts_portal();

struct PortalState {
  // Null until portal_bind first reaches the session bus, then kept for later rounds.
  GDBusConnection* bus = nullptr;
  std::string session;  // the session's object path, once created
  guint activated = 0;
  // The text and the callback of each kind. The map outlives a round because each new session has
  // to be given the full set again.
  std::map<ShortcutKind, std::pair<std::string, std::function<void()>>> wanted;
  // Raised for each request, so no two tokens, and hence no two Response paths, are the same.
  unsigned serial = 0;
  unsigned round = 0;  // of the newest binding
  // The portal's unique name: any client may send us signals, and only the portal's count.
  std::string owner;
  guint watch = 0;
};

PortalState& shortcuts_portal() {
  static PortalState p;
  return p;
}

// Sent without waiting for a reply, so a session that is already gone causes no error here.
void close_session(const std::string& handle) {
  g_dbus_connection_call(shortcuts_portal().bus, portal::kName, handle.c_str(), "org.freedesktop.portal.Session",
                         "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The portal gets this id when binding and sends it back with each press, where on_activated
// compares it; both sides have to use the same text.
std::string shortcut_id(ShortcutKind kind) { return kind == ShortcutKind::QuickSearch ? "quick-search" : "capture"; }

// "Option+Shift+Space" as the portal's trigger text: "ALT+SHIFT+space".
std::string trigger(std::string_view text) {
  // A text that gives no accelerator yields an empty trigger.
  auto accelerator = shortcuts::accelerator(text);
  if (!accelerator) return {};
  std::string a = *accelerator, out;
  static constexpr std::pair<std::string_view, std::string_view> kMods[] = {
      {"<Ctrl>", "CTRL"}, {"<Alt>", "ALT"}, {"<Shift>", "SHIFT"}, {"<Super>", "LOGO"}};
  // The order of the table decides the order of the result: from "<Shift><Alt>space" the loop
  // first takes out "<Alt>", then "<Shift>", leaving "space", and the result is "ALT+SHIFT+space".
  for (auto [gtk, portal_name] : kMods) {
    if (auto at = a.find(gtk); at != std::string::npos) {
      out += std::string(portal_name) + "+";
      a.erase(at, gtk.size());
    }
  }
  return out + a;
}

// Runs the callback of the pressed shortcut, provided that the signal comes from the portal's
// present owner and names the current session.
void on_activated(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                  gpointer) {
  if (!sender || shortcuts_portal().owner != sender) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  // The two "&" strings point into the parameters and are not freed; the options come as a
  // reference of our own, which is released unused.
  g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
  if (options) g_variant_unref(options);
  PortalState& p = shortcuts_portal();
  // Between closing one session and getting the next the stored path is empty, so late presses
  // from the closed session match nothing.
  if (!session || p.session != session) return;
  for (auto& [kind, wanted] : p.wanted)
    if (shortcut_id(kind) == id && wanted.second) {
      std::function<void()> act = wanted.second;  // copied: the press may bind again
      act();
      return;
    }
}

// Subscribes to the Response of the request with this token, once, then makes the call.
void request(const std::string& token, std::function<void(guint32, GVariant*)> on_response,
             std::function<void()> call) {
  PortalState& p = shortcuts_portal();
  auto* handler = new std::function<void(guint32, GVariant*)>(std::move(on_response));
  struct Sub {
    std::function<void(guint32, GVariant*)>* handler;
    guint id = 0;
  };
  // Owned by the subscription: its destroy function at the end frees both this and the handler.
  auto* sub = new Sub{handler};
  // No match rule is needed, since the portal addresses the Response to this connection and the
  // bus delivers it regardless.
  sub->id = g_dbus_connection_signal_subscribe(
      p.bus, portal::kName, "org.freedesktop.portal.Request", "Response", portal::request_path(p.bus, token).c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
      [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        // A signal from another sender leaves the subscription in place, still waiting for the
        // portal's answer.
        if (!sender || shortcuts_portal().owner != sender) return;
        auto* s = static_cast<Sub*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        (*s->handler)(code, results);
        if (results) g_variant_unref(results);
        // Comes after the handler has run, because ending the subscription lets GDBus free `s` and
        // the handler.
        g_dbus_connection_signal_unsubscribe(bus, s->id);
      },
      sub,
      [](gpointer data) {
        auto* s = static_cast<Sub*>(data);
        delete s->handler;
        delete s;
      });
  // Made only after subscribing; otherwise a quick answer could arrive with nobody listening.
  call();
}

void portal_bind_all();

// Second step of a round: sends all wanted shortcuts in a single call. The session path must have
// been stored before.
void portal_bind_shortcuts() {
  PortalState& p = shortcuts_portal();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (auto& [kind, wanted] : p.wanted) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(std::string(name_of(kind)).c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger(wanted.first).c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", shortcut_id(kind).c_str(), g_variant_builder_end(&props));
  }
  // The number is shared with the session tokens: if the first round asks for its session with 1,
  // its binding uses 2.
  std::string token = "tavrine_bind" + std::to_string(++p.serial);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  GVariant* params = g_variant_new("(o@a(sa{sv})s@a{sv})", p.session.c_str(), g_variant_builder_end(&list), "",
                                   g_variant_builder_end(&options));
  // A new variant has a floating reference; sinking it makes it ours, and the lambda that sends it
  // drops it afterwards.
  g_variant_ref_sink(params);
  // Copied as sent, because the wanted texts may change before the answer comes and only those the
  // portal was asked for may be recorded.
  std::map<ShortcutKind, std::string> asked;
  for (auto& [kind, wanted] : p.wanted) asked[kind] = wanted.first;
  request(
      token,
      [asked, round = p.round](guint32 code, GVariant*) {
        // Code 0 is the portal's success; a refusal or an answer to an earlier round leaves the
        // recorded texts alone.
        if (code != 0 || round != shortcuts_portal().round) return;
        for (auto& [kind, text] : asked) remember(kind, text);
      },
      [params] {
        g_dbus_connection_call(shortcuts_portal().bus, portal::kName, portal::kPath, kShortcutsPortal, "BindShortcuts",
                               params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_variant_unref(params);
      });
}

// First step of a round. If the second shortcut is registered before the first session has been
// answered, there is no session to close yet and the round goes from 1 to 2; when the answer for
// round 1 arrives, the numbers differ and that session is closed at once.
void portal_bind_all() {
  PortalState& p = shortcuts_portal();
  if (!p.session.empty()) {
    close_session(p.session);
    p.session.clear();
  }
  unsigned round = ++p.round;
  std::string token = "tavrine_session" + std::to_string(++p.serial);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // One token can serve for both, as requests and sessions live under different object paths.
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
  GVariant* params = g_variant_new("(@a{sv})", g_variant_builder_end(&options));
  g_variant_ref_sink(params);
  request(
      token,
      [round](guint32 code, GVariant* results) {
        const gchar* handle = nullptr;
        if (code != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &handle) || !handle) return;
        // A newer round has begun since: this session is not needed.
        if (round != shortcuts_portal().round) return close_session(handle);
        // Copied, since the handle points into the results, which are released after this handler;
        // it must be stored before the next step reads it.
        shortcuts_portal().session = handle;
        portal_bind_shortcuts();
      },
      [params] {
        g_dbus_connection_call(shortcuts_portal().bus, portal::kName, portal::kPath, kShortcutsPortal, "CreateSession",
                               params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_variant_unref(params);
      });
}

// Returns before the portal has answered, so success means only that the binding was asked for;
// the text counts as bound once the portal has accepted both steps. The first call also sets up
// the connection, the owner watch and the press signal, which later calls reuse.
Result<void> portal_bind(ShortcutKind kind, std::string_view text, std::function<void()> on_press) {
  PortalState& p = shortcuts_portal();
  if (!p.bus) {
    GError* error = nullptr;
    // A failure leaves the pointer null, so the next binding tries to connect again.
    p.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!p.bus) {
      std::string why = error ? error->message : "no session bus";
      g_clear_error(&error);
      return fail("The desktop's shortcut service is not reachable: " + why);
    }
    // Followed from now on; asked once at once, so the first answers are recognised.
    p.owner = portal::name_owner(p.bus, portal::kName, kPortalTimeoutMs);
    // A restarted portal has a new unique name; without the watch the sender checks would go on
    // comparing with the old one.
    p.watch = g_bus_watch_name_on_connection(
        p.bus, portal::kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* name_owner, gpointer) {
          shortcuts_portal().owner = name_owner;
        },
        [](GDBusConnection*, const gchar*, gpointer) { shortcuts_portal().owner.clear(); }, nullptr, nullptr);
    p.activated = g_dbus_connection_signal_subscribe(p.bus, portal::kName, kShortcutsPortal, "Activated", portal::kPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activated, nullptr, nullptr);
  }
  // The other kind's entry stays, so the new round binds it again along with this one.
  p.wanted[kind] = {std::string(text), std::move(on_press)};
  // Until the portal answers, the kind's earlier text is no longer what is bound.
  {
    std::lock_guard lock(bindings().mutex);
    bindings().text.erase(kind);
  }
  portal_bind_all();
  return {};
}

}  // namespace

// The order is one of preference: X11 is settled without asking the desktop, and where both the
// portal and GNOME's settings are available the portal wins.
Route choose(session_type::Kind kind) {
  if (kind == session_type::Kind::X11) return Route::KeyGrab;
  if (portal_offers_shortcuts()) return Route::Portal;
  if (gnome_desktop() && custom_shortcuts_installed()) return Route::GnomeCustom;
  return Route::Unavailable;
}

// The same line goes into GNOME's custom shortcut and into the sentence shown to the person, so a
// change here alters both.
std::string command(std::string_view executable, ShortcutKind kind) {
  return quoted(executable) + " " + quoted(link_of(kind));
}

std::string bind_yourself(ShortcutKind kind, std::string_view text, std::string_view program) {
  return "This desktop does not let applications set global shortcuts. To use " + shortcuts::display(text) +
         ", add it in your desktop's keyboard settings with the command: " + command(program, kind);
}

// The callback serves the portal route alone; a GNOME custom shortcut starts the command instead.
// The text is checked before the route is looked at, so one that gives no accelerator fails in the
// same way on each route.
Result<void> bind(Route route, ShortcutKind kind, std::string_view text, std::string_view program,
                  std::function<void()> on_press) {
  std::string accelerator = TRY(shortcuts::accelerator(text));
  switch (route) {
    case Route::KeyGrab:
      return fail("The application grabs its shortcuts itself on this session");
    case Route::Unavailable:
      return fail(bind_yourself(kind, text, program));
    case Route::Portal:
      return portal_bind(kind, text, std::move(on_press));
    case Route::GnomeCustom: {
      // A failed write returns here, so the text is recorded only when the settings were accepted.
      TRY(write_custom(name_of(kind), accelerator, command(program, kind)));
      remember(kind, text);
      return {};
    }
  }
  return {};
}

// Compares the text exactly as it was given to `bind`; the same keys written differently do not
// match.
bool bound(std::string_view text) {
  std::lock_guard lock(bindings().mutex);
  for (const auto& [kind, t] : bindings().text)
    if (t == text) return true;
  return false;
}

Result<void> unbind(std::string_view text) {
  if (!bound(text)) return fail(std::string(text) + " is not registered");
  // A kind's binding is replaced in place, so a text still bound is some kind's current one.
  return {};
}

// Empty for a key grab; without any route it gives the same sentence with which `bind` fails.
std::string place(Route route, ShortcutKind kind, std::string_view text, std::string_view program) {
  std::string keys = shortcuts::display(text);
  switch (route) {
    case Route::KeyGrab:
      return {};
    case Route::Portal:
      return keys + " is bound through the desktop's global shortcuts; change it there if it does not work.";
    case Route::GnomeCustom:
      return keys + " is a GNOME custom shortcut, \"" + std::string(name_of(kind)) +
             "\", in Settings \u2192 Keyboard \u2192 Keyboard Shortcuts.";
    case Route::Unavailable:
      return bind_yourself(kind, text, program);
  }
  return {};
}

}  // namespace tavrine::session_keys
