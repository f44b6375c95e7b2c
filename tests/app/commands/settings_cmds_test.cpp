// save_settings, shortcut_status, open_url, app_version and quit, against the recording shell with
// the desktop's own shortcut logic.
#include "engine/text/json.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/desktop_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
using desktoptest::Desk;

// The JSON of a settings record with some keys replaced, e.g. {{"cache_mb", "63"}}.
std::string settings_json(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // The base is the default record, not the stored one, so a key that is not listed in `changes`
  // goes back to its default on every save. Starting from a full record also matters because
  // save_settings refuses one with a missing field.
  json::Value v = ASSERT_OK(json::parse(to_json(Settings::defaults())));
  // Each replacement is itself JSON text, so a string needs its own quotes: `{"theme",
  // "\"dark\""}` puts in a string, `{"cache_mb", "63"}` a number.
  for (const auto& [key, text] : changes) {
    bool found = false;
    for (auto& m : v.members)
      if (m.key == key) {
        m.value = ASSERT_OK(json::parse(text));
        found = true;
      }
    // A misspelt key would otherwise leave the defaults as they are, and the test would go on to
    // check a change that was never made.
    EXPECT_TRUE(found) << key;
  }
  return "{\"value\":" + json::dump(v) + "}";
}

// Joins the commands to a fake shell that records its calls. Tests make a call fail by putting its
// text in `f.failures`, then compare three things: the command's answer, the stored record and the
// shortcuts the shell holds.
struct SettingsCommands : ::testing::Test {
  Desk d;
  // Refers into `d`, so it must stay declared after it.
  FakeShell& f = d.shell();

  SettingsCommands() {
    // As at start-up: both stored shortcuts registered.
    ASSERT_OK_VOID(
        d.app.shell.session.swap_shortcut("Option+Shift+Space", "Option+Shift+Space", ShortcutKind::QuickSearch));
    ASSERT_OK_VOID(d.app.shell.session.swap_shortcut("Option+Shift+2", "Option+Shift+2", ShortcutKind::Capture));
    // Forgets the two registrations made above, so that a test's recorded calls are its own. The
    // shortcuts themselves stay registered.
    f.clear();
  }
  static void ASSERT_OK_VOID(Result<void> r) { testing::must(std::move(r)); }

  // Reads the database afresh, so it shows what was really saved. The lock is a temporary that
  // ends with the statement, which leaves the database free for the next command.
  Settings stored() { return ASSERT_OK(d.s.engine.database.lock()->settings()); }
  // Copies the set while holding the shell's mutex, so the caller compares it without the lock.
  std::set<std::string, std::less<>> registered() {
    std::lock_guard lock(f.mutex);
    return f.shortcuts;
  }
};

TEST_F(SettingsCommands, CacheLimitsAndShortcutClashesAreRefusedBeforeAnythingChanges) {
  struct Case {
    // Both limits are tested from each side: 63 and 4097 are refused, 64 and 4096 accepted. The
    // last case differs from the quick-search shortcut only in letter case and is accepted, so the
    // clash check compares the exact text.
    std::vector<std::pair<std::string, std::string>> changes;
    const char* error;  // empty: accepted
  } cases[] = {
      {{{"cache_mb", "63"}}, "Cache must be 64\u20134096 MB"},
      {{{"cache_mb", "4097"}}, "Cache must be 64\u20134096 MB"},
      {{{"cache_mb", "64"}}, ""},
      {{{"cache_mb", "4096"}}, ""},
      {{{"capture_shortcut", "\"Option+Shift+Space\""}}, "Quick search and capture need different shortcuts"},
      {{{"shortcut", "\"Option+Shift+2\""}, {"capture_shortcut", "\"Option+Shift+2\""}},
       "Quick search and capture need different shortcuts"},
      {{{"capture_shortcut", "\"option+shift+space\""}}, ""},
  };
  for (const auto& c : cases) {
    f.clear();
    std::string args = settings_json(c.changes);
    if (*c.error) {
      EXPECT_EQ(d.s.error("save_settings", args), c.error) << args;
      // No recorded call at all means the refusal came before the shell was asked for anything.
      EXPECT_TRUE(f.recorded().empty()) << args;
    } else {
      EXPECT_EQ(d.s.ok("save_settings", args), "null") << args;
    }
  }
  // The cases share one database, so what remains is the last accepted one. Its cache size is the
  // default 512, not the 4096 of an earlier case, because each record is built from the defaults.
  EXPECT_EQ(stored().capture_shortcut, "option+shift+space");
  EXPECT_EQ(stored().cache_mb, 512u);

  Settings before = stored();
  // This record leaves out `shortcut` among others. It is refused while the arguments are read,
  // and the stored record stays as it was.
  EXPECT_EQ(d.s.error("save_settings", R"({"value":{"paused":false,"battery_saver":true,"cache_mb":512}})"),
            "invalid args `value` for command `save_settings`: missing field `shortcut`");
  EXPECT_EQ(stored(), before);
}

TEST_F(SettingsCommands, SuccessStoresAppliesTheThemeAndTellsEveryPage) {
  // Gives the slot a worker, so that the check at the end can tell a kept worker from one that was
  // stopped.
  d.s.engine.index_slot.worker.emplace();
  EXPECT_EQ(d.s.ok("save_settings",
                   settings_json(
                       {{"theme", "\"dark\""}, {"launch_at_login", "true"}, {"shortcut", "\"Control+Shift+Space\""}})),
            "null");
  Settings now = stored();
  EXPECT_EQ(now.theme, ThemePreference::Dark);
  EXPECT_TRUE(now.launch_at_login);
  EXPECT_EQ(f.theme, ThemePreference::Dark);
  EXPECT_EQ(f.launch_at_login, true);
  // The new quick-search shortcut takes the place of the old one, and the capture shortcut, which
  // did not change, stays registered.
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Control+Shift+Space", "Option+Shift+2"}));
  EXPECT_EQ(d.s.event_names(), (std::vector<std::string>{"settings-changed"}));
  EXPECT_TRUE(d.s.engine.index_slot.worker.has_value());  // the languages did not change

  // Saving the same record again still applies the theme and sends the event.
  f.clear();
  EXPECT_EQ(d.s.ok("save_settings",
                   settings_json(
                       {{"theme", "\"dark\""}, {"launch_at_login", "true"}, {"shortcut", "\"Control+Shift+Space\""}})),
            "null");
  // One name, not two: the first save's event is no longer in the list.
  EXPECT_EQ(d.s.event_names(), (std::vector<std::string>{"settings-changed"}));
  auto calls = f.recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "apply_theme dark"), calls.end());
  // The prefix does not match `unregister_shortcut`, so this counts new registrations only. There
  // are none, as both shortcuts are already held.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("register_shortcut"); }), 0);
}

// A capture folder that is the home folder, holds it or lies in the data folder is refused before
// anything changes; one that was stored before does not stand in the way of other changes.
TEST(SaveSettings, RefusesACaptureFolderInTheDataFolderOrTheHomeFolder) {
  Surface s;
  std::filesystem::create_directories(s.f.data + "/captures");
  std::filesystem::create_directories(s.home.file("Captures"));
  // A link that lies in the home folder but leads to the data folder. Judged by its text alone, a
  // path through it would pass as a folder inside home, so the case below needs links to be
  // resolved.
  std::filesystem::create_symlink(s.f.data, s.home.file("data-link"));
  auto folder = [](const std::string& path) {
    std::string text;
    // Writes the path as a quoted and escaped JSON string, the form settings_json expects.
    json::put_string(text, path);
    return settings_json({{"capture_folder", text}});
  };
  // The home folder is spelt three ways: plain, with a trailing slash and through `Captures/..`.
  // All must give the same refusal, so the paths cannot be compared as plain text.
  struct Case {
    std::string path, error;
  } cases[] = {
      {s.home.path, "The capture folder must be a folder inside your home folder, not the home folder itself"},
      {s.home.path + "/", "The capture folder must be a folder inside your home folder, not the home folder itself"},
      {s.home.file("Captures/.."),
       "The capture folder must be a folder inside your home folder, not the home folder itself"},
      {"/", "The capture folder must not hold your home folder"},
      {s.f.data, "The capture folder must be outside Tavrine’s data folder"},
      {s.f.data + "/captures", "The capture folder must be outside Tavrine’s data folder"},
      {s.f.data + "/thumbnails", "The capture folder must be outside Tavrine’s data folder"},
      {s.home.file("data-link/thumbnails"), "The capture folder must be outside Tavrine’s data folder"},
      {"Captures", "The capture folder must be given by its full path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.error("save_settings", folder(c.path)), c.error) << c.path;
    EXPECT_TRUE(s.shell.recorded().empty()) << c.path;
  }
  // None of the refused folders was stored; the field is still unset.
  EXPECT_EQ(ASSERT_OK(s.engine.database.lock()->settings()).capture_folder, std::nullopt);

  EXPECT_EQ(s.ok("save_settings", folder(s.home.file("Captures"))), "null");
  EXPECT_EQ(ASSERT_OK(s.engine.database.lock()->settings()).capture_folder, s.home.file("Captures"));

  // A folder stored before the rule (or one that has since gone) is not judged again when only
  // another setting changes: saving a capture falls back from it instead.
  Settings stored = ASSERT_OK(s.engine.database.lock()->settings());
  stored.capture_folder = s.home.path;
  // Writes straight to the database, past the command's check, since the command would refuse this
  // folder.
  ASSERT_OK(s.engine.database.lock()->save_settings(stored));
  std::string text;
  json::put_string(text, s.home.path);
  // The same home folder was refused above. It passes here because it equals the stored value, so
  // only the theme counts as a change.
  EXPECT_EQ(s.ok("save_settings", settings_json({{"capture_folder", text}, {"theme", "\"dark\""}})), "null");
  EXPECT_EQ(ASSERT_OK(s.engine.database.lock()->settings()).theme, ThemePreference::Dark);
}

TEST_F(SettingsCommands, ChangedLanguagesStopBothWorkers) {
  // The cases depend on their order, as each is compared with the record the one before it saved.
  // The second repeats the first and stops nothing; the third has the same two languages in
  // another order, which counts as a change.
  struct Case {
    const char* languages;
    bool stops;
  } cases[] = {
      {R"(["en-US","de-DE"])", true},
      {R"(["en-US","de-DE"])", false},
      {R"(["de-DE","en-US"])", true},
      {R"(["de-DE"])", true},
  };
  for (const auto& c : cases) {
    // Both slots are filled anew for each case, because the previous one may have emptied them.
    d.s.engine.index_slot.worker.emplace();
    d.s.engine.query_slot.worker.emplace();
    EXPECT_EQ(d.s.ok("save_settings", settings_json({{"ocr_languages", c.languages}})), "null");
    EXPECT_EQ(!d.s.engine.index_slot.worker.has_value(), c.stops) << c.languages;
    EXPECT_EQ(!d.s.engine.query_slot.worker.has_value(), c.stops) << c.languages;
  }
}

TEST_F(SettingsCommands, RefusedShortcutsLeaveThePreviousOnesWorking) {
  // The quick-search shortcut is held by another application.
  f.failures = {{"register_shortcut Control+Shift+Space", "held"}};
  // The message names the shortcut by its label, where `Control` reads `Ctrl` and `Option` reads
  // `Alt`, not by the stored text.
  EXPECT_EQ(d.s.error("save_settings", settings_json({{"shortcut", "\"Control+Shift+Space\""}})),
            "Ctrl+Shift+Space is invalid or already used by another app");
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Option+Shift+Space", "Option+Shift+2"}));

  // Only the capture shortcut is held: the quick-search change is undone.
  f.failures = {{"register_shortcut Control+Shift+2", "held"}};
  EXPECT_EQ(d.s.error("save_settings", settings_json({{"shortcut", "\"Control+Option+Space\""},
                                                      {"capture_shortcut", "\"Control+Shift+2\""}})),
            "Ctrl+Shift+2 is invalid or already used by another app");
  // `Control+Option+Space` could be registered, yet it must be gone again: the two shortcuts
  // change together or not at all.
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Option+Shift+Space", "Option+Shift+2"}));
  EXPECT_EQ(stored(), Settings::defaults());
  EXPECT_TRUE(d.s.event_names().empty());

  // An unchanged record registers a stored shortcut that is not registered, or names it.
  f.failures.clear();
  // Takes the shortcut from the shell only, so the stored record and the registered set now
  // disagree.
  ASSERT_OK(d.app.shell.session.unregister_shortcut("Option+Shift+Space"));
  f.failures = {{"register_shortcut Option+Shift+Space", "held"}};
  EXPECT_EQ(d.s.error("save_settings", settings_json()), "Alt+Shift+Space is invalid or already used by another app");
  f.failures.clear();
  EXPECT_EQ(d.s.ok("save_settings", settings_json()), "null");
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Option+Shift+Space", "Option+Shift+2"}));
}

TEST_F(SettingsCommands, LaterFailuresPutTheShortcutsBackToTheStoredOnes) {
  // Changes both shortcuts and launch at login, so each failure below has earlier steps to undo.
  auto changed = settings_json({{"shortcut", "\"Control+Shift+Space\""},
                                {"capture_shortcut", "\"Control+Shift+2\""},
                                {"launch_at_login", "true"}});
  f.failures = {{"set_launch_at_login true", "Unable to switch on launch at login"}};
  EXPECT_EQ(d.s.error("save_settings", changed), "Unable to switch on launch at login");
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Option+Shift+Space", "Option+Shift+2"}));
  EXPECT_EQ(stored(), Settings::defaults());

  f.failures.clear();
  // Drops the calls of the first half; the list of swaps below must hold only those of the second
  // save.
  f.clear();
  {
    // The block ends the lock before the next command, which needs the database itself.
    auto db = d.s.engine.database.lock();
    // Both statements are blocked, so the write fails whichever one the save uses. The trigger's
    // text comes back as the command's error.
    for (const char* event : {"INSERT", "UPDATE"})
      ASSERT_OK(sqlite::execute(testing::conn(*db),
                                "CREATE TRIGGER refuse_" + std::string(event) + " BEFORE " + event +
                                    " ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
  }
  EXPECT_EQ(d.s.error("save_settings", changed), "settings are read-only");
  EXPECT_EQ(registered(), (std::set<std::string, std::less<>>{"Option+Shift+Space", "Option+Shift+2"}));
  EXPECT_EQ(f.launch_at_login, false);  // switched back to the stored record's
  auto calls = f.recorded();
  std::vector<std::string> swaps;
  // Keeps the shortcut calls and leaves out others, such as those for launch at login.
  for (const auto& c : calls)
    if (c.starts_with("register_shortcut") || c.starts_with("unregister_shortcut")) swaps.push_back(c);
  // In every swap the new shortcut is registered before the old one is given up, so a refused
  // registration leaves the old one in place. The last four calls undo the first four, in reverse
  // order of the shortcuts.
  EXPECT_EQ(swaps, (std::vector<std::string>{
                       "register_shortcut Control+Shift+Space", "unregister_shortcut Option+Shift+Space",
                       "register_shortcut Control+Shift+2", "unregister_shortcut Option+Shift+2",
                       // capture first, then quick search
                       "register_shortcut Option+Shift+2", "unregister_shortcut Control+Shift+2",
                       "register_shortcut Option+Shift+Space", "unregister_shortcut Control+Shift+Space"}));
  EXPECT_TRUE(d.s.event_names().empty());
}

TEST_F(SettingsCommands, ShortcutStatusReportsWhatIsStoredAndRegistered) {
  // Compared as a whole string, so the order of the keys is part of what is checked.
  const char* expected = R"({"alternatives":["Option+Shift+Space","Control+Shift+Space","Control+Option+Space"],)"
                         R"("capture":"Option+Shift+2","capture_default":"Option+Shift+2","capture_place":"",)"
                         R"("capture_registered":true,"default":"Option+Shift+Space","place":"","registered":true,)"
                         R"("shortcut":"Option+Shift+Space","tray_host":true})";
  EXPECT_EQ(d.s.ok("shortcut_status"), expected);
  ASSERT_OK(d.app.shell.session.unregister_shortcut("Option+Shift+Space"));  // as when another app holds it
  auto status = ASSERT_OK(json::parse(d.s.ok("shortcut_status")));
  // `registered` follows what the shell holds, not what is stored, and each shortcut is reported
  // on its own.
  EXPECT_EQ(json::find(status, "registered")->boolean, false);
  EXPECT_EQ(json::find(status, "capture_registered")->boolean, true);
}

TEST_F(SettingsCommands, OpenUrlOpensOnlyTheWebSite) {
  struct Case {
    const char* url;
    const char* outcome;  // what was opened, or the error
  } cases[] = {
      {"https://tavrine.app/help", "open https://tavrine.app/help"},
      {"https://TAVRINE.APP/Help?x=a b#top", "open https://tavrine.app/Help?x=a%20b#top"},
      {"https://tavrine.app:8443/", "open https://tavrine.app:8443/"},
      {"http://tavrine.app/", "Only tavrine.app links can be opened"},
      {"https://www.tavrine.app/", "Only tavrine.app links can be opened"},
      {"https://tavrine.app.evil.example/", "Only tavrine.app links can be opened"},
      {"https://evil.example\\@tavrine.app/", "Only tavrine.app links can be opened"},
      {"https://tavrine.app@evil.example/", "Only tavrine.app links can be opened"},
      {"file:///etc/passwd", "Only tavrine.app links can be opened"},
      {"tavrine.app/help", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    f.clear();
    // Uses `call`, not `ok` or `error`, because the table mixes both kinds of answer; the outcome
    // is then reduced to one string to compare.
    commands::Answer a = d.s.call(
        "open_url", "{\"url\":" + [&] {
          std::string s;
          json::put_string(s, c.url);
          return s;
        }() + "}");
    std::string outcome = std::holds_alternative<commands::ErrorAnswer>(a)
                              ? std::get<commands::ErrorAnswer>(a).text
                              : (f.opened.empty() ? "nothing" : "open " + f.opened.back());
    EXPECT_EQ(outcome, c.outcome) << c.url;
    // A refused address must not reach the shell in any way. The test relies on no error text in
    // the table starting with "open".
    if (!std::string_view(c.outcome).starts_with("open")) {
      EXPECT_TRUE(f.recorded().empty()) << c.url;
    }
  }
  // The address is accepted here and the shell fails; its message is passed on unchanged as the
  // command's error.
  f.failures = {{"open_in_browser", "Failed to execute child process \"/usr/bin/xdg-open\""}};
  EXPECT_EQ(d.s.error("open_url", R"({"url":"https://tavrine.app/"})"),
            "Failed to execute child process \"/usr/bin/xdg-open\"");
}

TEST_F(SettingsCommands, AppVersionIsTheBuildsVersion) {
  auto v = ASSERT_OK(json::parse(d.s.ok("app_version")));
  // Must stop the test on another type, since the loop below reads `v.string`.
  ASSERT_EQ(v.type, json::Type::String);
  int dots = 0;
  for (char c : v.string) {
    EXPECT_TRUE((c >= '0' && c <= '9') || c == '.') << v.string;
    dots += c == '.';
  }
  // Digits with exactly two dots, as in `1.2.3`; a suffix such as `-beta` would fail the check in
  // the loop.
  EXPECT_EQ(dots, 2) << v.string;
}

TEST(Quit, SetsStoppingAndAsksTheShellToExit) {
  Surface s;
  EXPECT_EQ(s.ok("quit"), "null");
  // The command sets the engine's flag and also passes exit code 0 to the shell. The fake shell
  // only notes the code, so the test process goes on.
  EXPECT_TRUE(s.engine.stopping.load());
  EXPECT_EQ(s.shell.exit_code, 0);
}

}  // namespace
}  // namespace tavrine
