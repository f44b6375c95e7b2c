#pragma once
// The two global shortcuts: the text grammar of the shortcut recorder ("Option+Shift+Space")
// mapped to X11 key grabs, what a press does, and replacing a registered shortcut.

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/automation.hpp"

namespace tavrine::shortcuts {

using automation::App;

// The GTK accelerator for a shortcut text: modifiers and one key joined by "+", without regard
// to letter case. Option and Alt give Alt, Command, Cmd and Super give Super, Control and Ctrl
// give Ctrl, Shift gives Shift; the key is Space, a letter, a digit, F1 to F24, an arrow
// ("ArrowUp" or "Up"), Enter, Tab, Backspace, Delete, Escape, Home, End, PageUp, PageDown, Insert,
// or one ASCII punctuation character. "Option+Shift+Space" gives "<Alt><Shift>space". Anything else
// fails with `refused(text)`.
Result<std::string> accelerator(std::string_view text);

// The status message while the quick search shortcut of the settings could not be registered at
// start; a later successful registration of a quick search shortcut clears it.
inline constexpr std::string_view kQuickShortcutUnavailable =
    "Quick search shortcut unavailable. Choose another in Settings.";

// A shortcut text as a person here reads it: "Option+Shift+Space" is "Alt+Shift+Space", Command
// is Super, Control is Ctrl, a single letter is upper case; parts it does not know stay as written.
// The stored text keeps its own form; only messages use this one.
std::string display(std::string_view text);

// The message of a shortcut that cannot be registered, naming it as `display` writes it.
std::string refused(std::string_view text);

// What a press of a shortcut of this kind does: quick search hands `show_quick` (hiding a focused
// window) to the main thread and reports its failure as "shortcut-error"; capture starts a capture.
std::function<void()> handler(const App& app, ShortcutKind kind);

// Registers the text with the handler of its kind: as the application's own key grab, or where the
// session's desktop binds shortcuts (`App::keys`), there.
Result<void> register_shortcut(const App& app, std::string_view text, ShortcutKind kind);

// Main thread only. Registers `new_text` before releasing `old_text` (a failed release is
// ignored); equal texts register only when not registered yet. Fails with `refused(new_text)`,
// leaving the old registration in place. A quick search shortcut in place clears
// `kQuickShortcutUnavailable` from the status. Where the desktop offers no way to bind shortcuts,
// it succeeds and binds nothing: the settings sheet tells the person what to bind.
Result<void> swap_shortcut(const App& app, std::string_view old_text, std::string_view new_text, ShortcutKind kind);

}  // namespace tavrine::shortcuts
