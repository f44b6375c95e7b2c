// Global shortcuts bound by the desktop: GNOME custom shortcuts written beside the person's own,
// and the sentence of a desktop that binds none. GSettings keeps its values in memory here.
#include "app/desktop/session_keys.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using session_keys::Route;

// Binds shortcuts against GSettings held in memory and reads the stored entries back, then checks
// the sentences for a desktop without binding and the telling of Wayland from X11. A GNOME custom
// shortcut is stored in two parts: its path in the media-keys list, and its name, command and
// binding under that path. add_custom writes both parts as a person would have them, and customs
// reads them back in list order. GnomeKeys must choose the memory backend before either helper
// opens any settings.
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
// This schema has no path of its own, so each entry is opened with g_settings_new_with_path.
constexpr const char* kEntry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// GSettings paths must begin and end with a slash, so a slot name appended here needs its own
// closing slash.
constexpr const char* kFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// The member order matters to the brace initialisers in customs and in the expected lists. The
// defaulted comparison lets whole lists be compared at once.
struct Custom {
  std::string path, name, command, binding;
  bool operator==(const Custom&) const = default;
};

// GSettings hands over a newly allocated string, so it is copied and then freed here.
std::string text(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out(v);
  g_free(v);
  return out;
}

// Follows the list of paths, so values written under a path that is not listed do not appear in
// the result.
std::vector<Custom> customs() {
  GSettings* media = g_settings_new(kMediaKeys);
  gchar** paths = g_settings_get_strv(media, "custom-keybindings");
  std::vector<Custom> out;
  for (gchar** p = paths; *p; ++p) {
    GSettings* e = g_settings_new_with_path(kEntry, *p);
    out.push_back({*p, text(e, "name"), text(e, "command"), text(e, "binding")});
    g_object_unref(e);
  }
  g_strfreev(paths);
  g_object_unref(media);
  return out;
}

// Setting the list replaces it whole, so the paths already there are read first and written back
// with the new one at the end.
void add_custom(const std::string& slot, const char* name, const char* command, const char* binding) {
  std::string path = std::string(kFolder) + slot + "/";
  GSettings* e = g_settings_new_with_path(kEntry, path.c_str());
  g_settings_set_string(e, "name", name);
  g_settings_set_string(e, "command", command);
  g_settings_set_string(e, "binding", binding);
  g_object_unref(e);
  GSettings* media = g_settings_new(kMediaKeys);
  gchar** paths = g_settings_get_strv(media, "custom-keybindings");
  std::vector<const gchar*> list;
  list.reserve(g_strv_length(paths) + 2);
  for (gchar** p = paths; *p; ++p) list.push_back(*p);
  list.push_back(path.c_str());
  // g_settings_set_strv reads up to a null pointer, so the list must end with one.
  list.push_back(nullptr);
  g_settings_set_strv(media, "custom-keybindings", list.data());
  // The list only borrows these strings, so they can be freed only after it has been written.
  g_strfreev(paths);
  g_object_unref(media);
}

struct GnomeKeys : ::testing::Test {
  void SetUp() override {
    // Before GSettings is first used in this process: nothing reaches the person's own settings.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kEntry, TRUE) : nullptr;
    // Opening settings whose schema is not installed aborts the process, so the lookup comes first
    // and its absence skips the test.
    if (!schema) GTEST_SKIP() << "GNOME's media-keys settings are not installed";
    g_settings_schema_unref(schema);
  }
};

TEST_F(GnomeKeys, BothShortcutsAreWrittenBesideThePersonsOwnAndReplacedInPlace) {
  add_custom("custom0", "Terminal", "x-terminal-emulator", "<Super>t");
  const Custom terminal{std::string(kFolder) + "custom0/", "Terminal", "x-terminal-emulator", "<Super>t"};
  auto press = [] {};
  ASSERT_OK(session_keys::bind(Route::GnomeCustom, ShortcutKind::QuickSearch, "Option+Shift+Space",
                               "/opt/My Apps/tavrine", press));
  ASSERT_OK(
      session_keys::bind(Route::GnomeCustom, ShortcutKind::Capture, "Option+Shift+2", "/opt/My Apps/tavrine", press));
  // The new entries take custom1 and custom2, since custom0 is in use. The program path contains a
  // space, so the command has to quote it.
  EXPECT_EQ(customs(), (std::vector<Custom>{
                           terminal,
                           {std::string(kFolder) + "custom1/", "Tavrine Quick Search",
                            "'/opt/My Apps/tavrine' 'tavrine://quick/toggle'", "<Alt><Shift>space"},
                           {std::string(kFolder) + "custom2/", "Tavrine Capture Region",
                            "'/opt/My Apps/tavrine' 'tavrine://capture'", "<Alt><Shift>2"},
                       }));
  EXPECT_TRUE(session_keys::bound("Option+Shift+Space"));

  // Another combination replaces the kind's entry, and only its binding changes.
  ASSERT_OK(session_keys::bind(Route::GnomeCustom, ShortcutKind::QuickSearch, "Control+Shift+K", "/opt/My Apps/tavrine",
                               press));
  std::vector<Custom> now = customs();
  // Still three entries: quick search kept its slot instead of gaining a fourth. The size must
  // hold before the indexing below.
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], terminal);
  EXPECT_EQ(now[1].binding, "<Ctrl><Shift>k");
  EXPECT_EQ(now[2].binding, "<Alt><Shift>2");
  EXPECT_TRUE(session_keys::bound("Control+Shift+K"));
  EXPECT_FALSE(session_keys::bound("Option+Shift+Space"));
  // The replaced text is no longer bound, so there is nothing to release and the call reports
  // false.
  EXPECT_FALSE(session_keys::unbind("Option+Shift+Space"));

  // The keys of the person's own shortcut are refused, and nothing is written.
  auto taken = session_keys::bind(Route::GnomeCustom, ShortcutKind::Capture, "Super+T", "/opt/My Apps/tavrine", press);
  // Super+T comes to the same keys as the "<Super>t" stored in custom0. The refusal names that
  // entry, and capture keeps its earlier Option+Shift+2.
  ASSERT_FALSE(taken);
  EXPECT_NE(err_text(taken.error()).find("\"Terminal\""), std::string::npos) << err_text(taken.error());
  EXPECT_EQ(customs(), now);
  EXPECT_TRUE(session_keys::bound("Option+Shift+2"));

  EXPECT_EQ(session_keys::place(Route::GnomeCustom, ShortcutKind::QuickSearch, "Control+Shift+K", "tavrine"),
            "Ctrl+Shift+K is a GNOME custom shortcut, \"Tavrine Quick Search\", in Settings \u2192 Keyboard \u2192 "
            "Keyboard Shortcuts.");
}

TEST(SessionKeys, WithoutAWayToBindTheSentenceNamesTheKeysAndTheCommand) {
  auto refused =
      session_keys::bind(Route::Unavailable, ShortcutKind::Capture, "Option+Shift+2", "/usr/bin/tavrine", [] {});
  ASSERT_FALSE(refused);
  std::string said = err_text(refused.error());
  EXPECT_EQ(said,
            "This desktop does not let applications set global shortcuts. To use Alt+Shift+2, add it in your "
            "desktop's keyboard settings with the command: '/usr/bin/tavrine' 'tavrine://capture'");
  // Asking for the place gives the same sentence as the refusal, while the KeyGrab route below has
  // nothing to explain and gives an empty text.
  EXPECT_EQ(session_keys::place(Route::Unavailable, ShortcutKind::Capture, "Option+Shift+2", "/usr/bin/tavrine"), said);
  EXPECT_EQ(session_keys::place(Route::KeyGrab, ShortcutKind::Capture, "Option+Shift+2", "/usr/bin/tavrine"), "");
  // Hyper is not a modifier the grammar knows. Only the refusal is checked here, not its wording.
  EXPECT_FALSE(session_keys::bind(Route::Unavailable, ShortcutKind::Capture, "Hyper+2", "/usr/bin/tavrine", [] {}));
  EXPECT_EQ(session_keys::choose(session_type::Kind::X11), Route::KeyGrab);
}

TEST(SessionType, WaylandIsToldByTheSessionsOwnVariables) {
  struct Case {
    // No value means the variable is unset, while "" means set but empty. The "tty" row shows that
    // an empty display does not count as Wayland, whereas "wayland-1" outweighs a type of "x11".
    std::optional<std::string> type, display;
    session_type::Kind kind;
  } cases[] = {
      {"wayland", std::nullopt, session_type::Kind::Wayland},
      {std::nullopt, "wayland-0", session_type::Kind::Wayland},
      {"x11", "wayland-1", session_type::Kind::Wayland},
      {"x11", std::nullopt, session_type::Kind::X11},
      {"tty", "", session_type::Kind::X11},
      {std::nullopt, std::nullopt, session_type::Kind::X11},
  };
  for (const Case& c : cases) {
    // Answers every name other than XDG_SESSION_TYPE with the display value, so the name of the
    // second variable is not itself checked.
    auto var = [&c](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "XDG_SESSION_TYPE" ? c.type : c.display;
    };
    EXPECT_EQ(session_type::detect(var), c.kind) << c.type.value_or("-") << " " << c.display.value_or("-");
  }
}

}  // namespace
}  // namespace tavrine
