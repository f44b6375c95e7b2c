// The shortcut grammar, replacing a registered shortcut, and what a press does.
#include "app/desktop/shortcuts.hpp"

#include "tests/support/desktop_fixture.hpp"

namespace tavrine {
namespace {

using desktoptest::Desk;

// Follows a shortcut from its text to its effect: translation into a GTK accelerator, the key
// names shown to a person, registration or replacement through the session, and the press. The
// first two tests are plain tables. The others use a Desk whose FakeShell records calls and
// refuses those listed in failures, so they can check which calls ran and in what order. A
// shortcut has to be registered before press can reach its handler.
TEST(Shortcuts, TextsMapToGtkAccelerators) {
  struct Case {
    const char* text;
    const char* accelerator;  // empty: refused
  } cases[] = {
      {"Option+Shift+Space", "<Alt><Shift>space"},
      {"Option+Shift+2", "<Alt><Shift>2"},
      {"Control+Shift+Space", "<Ctrl><Shift>space"},
      {"Control+Option+Space", "<Ctrl><Alt>space"},
      {"Command+Shift+K", "<Shift><Super>k"},
      {"shift+alt+ctrl+super+a", "<Ctrl><Alt><Shift><Super>a"},
      {"Cmd+F5", "<Super>F5"},
      {"Control+F24", "<Ctrl>F24"},
      {"Option+ArrowUp", "<Alt>Up"},
      {"Option+Left", "<Alt>Left"},
      {"Control+Enter", "<Ctrl>Return"},
      {"Control+PageDown", "<Ctrl>Page_Down"},
      {"Option+Backspace", "<Alt>BackSpace"},
      {"Control+Option+/", "<Ctrl><Alt>slash"},
      {"Control+Shift+?", "<Ctrl><Shift>question"},
      {"Option+`", "<Alt>grave"},
      {"Control + Shift + Space", "<Ctrl><Shift>space"},
      {"F9", "F9"},
      {"", ""},
      {"Option+Shift+", ""},
      {"Option++", ""},
      {"+Space", ""},
      {"Option+Option+Space", ""},
      {"Hyper+Space", ""},
      {"Option+Shift+Spacebar", ""},
      {"Option+F25", ""},
      {"Option+F0", ""},
      {"Option+F05", ""},
      {"Option+\xC3\xA9", ""},
      {"Space+Option", ""},
      {"Option+Shift", ""},
  };
  // Modifiers come out in the fixed order Ctrl, Alt, Shift, Super however they were typed:
  // "shift+alt+ctrl+super+a" gives "<Ctrl><Alt><Shift><Super>a". The key must come last and each
  // modifier at most once, so "Space+Option" and "Option+Option+Space" are refused.
  for (const auto& c : cases) {
    auto accel = shortcuts::accelerator(c.text);
    if (*c.accelerator) {
      // error_text gives "<ok>" on success, so a wrongly refused text shows its error message in
      // the failure.
      EXPECT_EQ(testing::error_text(accel), "<ok>") << c.text;
      if (accel) {
        EXPECT_EQ(*accel, c.accelerator) << c.text;
      }
    } else {
      // The message is built with display, which therefore has to cope with texts the grammar
      // refuses: "Option+Shift+Spacebar" is reported as "Alt+Shift+Spacebar", and an empty text
      // leaves nothing before " is invalid".
      EXPECT_EQ(testing::error_text(accel), shortcuts::display(c.text) + " is invalid or already used by another app");
    }
  }
}

// Messages name a shortcut by the keys a person presses here; the stored text keeps its form.
TEST(Shortcuts, DisplayNamesTheKeysTheLinuxWay) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Option+Shift+Space", "Alt+Shift+Space"},
      {"Command+Shift+2", "Super+Shift+2"},
      {"Control+Option+s", "Ctrl+Alt+S"},
      {"CommandOrControl+Backspace", "Ctrl+Backspace"},
      {"option + shift + f5", "Alt+Shift+F5"},
      {"Control++", "Ctrl++"},
      {"+", "+"},
      {"Option+Shift+Spacebar", "Alt+Shift+Spacebar"},
      {"Option+ArrowUp", "Alt+Up"},
      {"", ""},
  };
  // display does not validate. Unknown keys pass through, and a plus sign in the key's place is
  // kept, so "Control++" becomes "Ctrl++" although the grammar refuses "Option++".
  for (const auto& c : cases) EXPECT_EQ(shortcuts::display(c.text), c.shown) << c.text;
}

// The order matters because a refusal must leave the person with a working shortcut. Releasing
// first would lose the old one whenever the new one is held elsewhere.
TEST(Shortcuts, SwapRegistersTheNewOneBeforeReleasingTheOld) {
  Desk d;
  FakeShell& f = d.shell();
  const ShortcutKind quick = ShortcutKind::QuickSearch;

  // Equal texts: registers only what is not registered yet, and a refusal names it.
  f.failures = {{"register_shortcut Option+Shift+Space", "held"}};
  EXPECT_EQ(testing::error_text(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Option+Shift+Space", quick)),
            "Alt+Shift+Space is invalid or already used by another app");
  f.failures.clear();
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Option+Shift+Space", quick));
  f.clear();
  // clear drops the recorded calls but not the registrations, so this swap finds the shortcut in
  // place and makes no shell call.
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Option+Shift+Space", quick));
  EXPECT_TRUE(f.recorded().empty());

  // A refused new shortcut leaves the old one registered.
  f.failures = {{"register_shortcut Control+Shift+Space", "held"}};
  EXPECT_EQ(testing::error_text(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Control+Shift+Space", quick)),
            "Ctrl+Shift+Space is invalid or already used by another app");
  // Compares the whole set, so it shows both that the old shortcut survived and that the refused
  // one was not added.
  EXPECT_EQ(f.shortcuts, (std::set<std::string, std::less<>>{"Option+Shift+Space"}));

  // Texts differing only in case are different shortcuts; a failed release still succeeds.
  f.clear();
  f.failures = {{"unregister_shortcut Option+Shift+Space", "gone"}};
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "option+shift+space", quick));
  // The recorded order is the proof: the new text is registered before the old one is released,
  // and the failed release does not undo the swap.
  EXPECT_EQ(f.recorded(), (std::vector<std::string>{"register_shortcut option+shift+space",
                                                    "unregister_shortcut Option+Shift+Space"}));
  f.failures.clear();
  ASSERT_OK(d.app.shell.session.swap_shortcut("option+shift+space", "Control+Option+Space", quick));
  EXPECT_TRUE(f.shortcuts.contains("Control+Option+Space"));
  EXPECT_FALSE(f.shortcuts.contains("option+shift+space"));
}

// A Wayland desktop that lets no application bind shortcuts: no key grab is tried (it would fire
// only over XWayland windows), registering says what to bind, and a saved choice is kept.
TEST(Shortcuts, WhereOnlyThePersonCanBindThemNothingIsGrabbedAndTheSheetSaysWhatToBind) {
  Desk d;
  FakeShell& f = d.shell();
  d.app.keys = session_keys::Route::Unavailable;
  d.app.program = "/usr/bin/tavrine";
  // The route and program path are set before compose, and the session calls below are expected to
  // go by them.
  automation::compose(d.app);
  auto registered = shortcuts::register_shortcut(d.app, "Option+Shift+Space", ShortcutKind::QuickSearch);
  ASSERT_FALSE(registered);
  EXPECT_EQ(testing::error_text(registered),
            "This desktop does not let applications set global shortcuts. To use Alt+Shift+Space, add it in your "
            "desktop's keyboard settings with the command: '/usr/bin/tavrine' 'tavrine://quick/toggle'");
  // Succeeds where register_shortcut was refused, so success here does not mean the keys are
  // bound. shortcut_registered stays false, and shortcut_place carries the instructions instead.
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Control+Shift+K", ShortcutKind::QuickSearch));
  EXPECT_TRUE(f.recorded().empty());
  EXPECT_FALSE(d.app.shell.session.shortcut_registered("Control+Shift+K"));
  EXPECT_EQ(d.app.shell.session.shortcut_place(ShortcutKind::QuickSearch, "Control+Shift+K"),
            "This desktop does not let applications set global shortcuts. To use Ctrl+Shift+K, add it in your "
            "desktop's keyboard settings with the command: '/usr/bin/tavrine' 'tavrine://quick/toggle'");
}

// The message is cleared only when a quick search shortcut really gets registered and the message
// showing is the one about that shortcut. The steps below break one of these conditions at a time.
TEST(Shortcuts, AQuickSearchShortcutInPlaceClearsTheUnavailableMessageOnly) {
  Desk d;
  FakeShell& f = d.shell();
  // The plain return type copies the text out before the temporary from lock() is destroyed, so
  // each call gives the message as it stands at that moment.
  auto message = [&] { return d.app.engine->stored_status.lock()->message; };

  // Still refused, or only the capture shortcut saved: the message stays.
  d.app.engine->show_note(StatusNote::ShortcutUnavailable, shortcuts::kQuickShortcutUnavailable);
  f.failures = {{"register_shortcut Control+Shift+Space", "held"}};
  EXPECT_FALSE(
      d.app.shell.session.swap_shortcut("Option+Shift+Space", "Control+Shift+Space", ShortcutKind::QuickSearch));
  // The failure set above names another text, so this swap succeeds. It is for the capture kind,
  // which must not clear a quick search message.
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+1", "Option+Shift+2", ShortcutKind::Capture));
  EXPECT_EQ(message(), shortcuts::kQuickShortcutUnavailable);
  // A working quick search shortcut, new or the stored one registered at last, clears it.
  f.failures.clear();
  // Both texts are equal, but this shortcut has not been registered yet in this test, so the swap
  // registers it and that clears the message.
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Option+Shift+Space", ShortcutKind::QuickSearch));
  EXPECT_EQ(message(), "");
  // Any other message is not the shortcut's to clear.
  d.app.engine->show_note(StatusNote::DiskFull, kDiskFull);
  ASSERT_OK(d.app.shell.session.swap_shortcut("Option+Shift+Space", "Control+Option+Space", ShortcutKind::QuickSearch));
  EXPECT_EQ(message(), kDiskFull);
}

TEST(Shortcuts, QuickSearchPressTogglesTheWindowAndReportsFailures) {
  Desk d;
  FakeShell& f = d.shell();
  ASSERT_OK(shortcuts::register_shortcut(d.app, "Option+Shift+Space", ShortcutKind::QuickSearch));
  ASSERT_TRUE(f.press("Option+Shift+Space"));
  EXPECT_TRUE(f.visible.contains("quick"));
  EXPECT_EQ(f.focused, "quick");
  auto calls = f.recorded();
  // The press hands its work to the main thread exactly once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run_on_main"), 1);
  ASSERT_TRUE(f.press("Option+Shift+Space"));  // shown and focused: hidden
  EXPECT_FALSE(f.visible.contains("quick"));

  // With the window gone, showing it fails at its first check. A key press has no caller to return
  // an error to, so the failure goes to the page as an event whose payload is a JSON string,
  // quotes included.
  f.windows.erase("quick");
  f.clear();
  ASSERT_TRUE(f.press("Option+Shift+Space"));
  EXPECT_EQ(f.emitted(), (std::vector<std::pair<std::string, std::string>>{
                             {"shortcut-error", "\"Compact search window is unavailable\""}}));
}

TEST(Shortcuts, CapturePressStartsOneCapture) {
  Desk d;
  ASSERT_OK(shortcuts::register_shortcut(d.app, "Option+Shift+2", ShortcutKind::Capture));
  ASSERT_TRUE(d.shell().press("Option+Shift+2"));
  EXPECT_EQ(d.captured(), 1);
  // A capture that starts normally sends the page no event, so an entry here would point to a
  // reported failure.
  EXPECT_TRUE(d.shell().emitted().empty());
}

}  // namespace
}  // namespace tavrine
