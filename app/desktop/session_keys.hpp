#pragma once
// Global shortcuts where the application cannot grab keys itself. On a Wayland session no client
// sees the keys of another client's window, so an X key grab through XWayland fires only while an
// XWayland window has the focus. There the desktop binds the shortcuts for the application: through
// the GlobalShortcuts portal where the desktop offers it, else, on GNOME, as custom keyboard
// shortcuts whose command is a second launch with a `tavrine:` link; elsewhere the person binds that
// command in the desktop's own settings, and registering says so.
//
// Shortcuts are known by their text, one per kind. Main thread only, except `bound`.

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/desktop/session_type.hpp"

namespace tavrine::session_keys {

enum class Route {
  KeyGrab,      // an X11 session: the application's own key grab
  Portal,       // the desktop's GlobalShortcuts portal
  GnomeCustom,  // GNOME's custom keyboard shortcuts
  Unavailable,  // none of these: the person binds the command
};

// The route for this session: X11 grabs keys; on Wayland, the portal when its interface answers
// for its `version`, else GNOME's custom shortcuts when their settings are installed and the
// desktop is GNOME, else none. Asks the session bus, waiting at most about a second.
Route choose(session_type::Kind kind);

// The names of the GNOME custom shortcuts, and the links their commands open.
inline constexpr std::string_view kQuickName = "Tavrine Quick Search";
inline constexpr std::string_view kCaptureName = "Tavrine Capture Region";
inline constexpr std::string_view kQuickLink = "tavrine://quick/toggle";
inline constexpr std::string_view kCaptureLink = "tavrine://capture";

// The command line a press runs: the executable and the kind's link, each quoted for the shell
// that reads the command.
std::string command(std::string_view executable, ShortcutKind kind);

// Binds the shortcut text for its kind (`program` is the executable a command starts), replacing the kind's earlier
// binding. GNOME: the custom shortcut named after the kind is written (made the first time, added to the list of custom
// shortcuts), every other entry left as it is; a binding of the same keys held by another entry
// is refused. Portal: the keys are the preferred trigger, and `on_press` runs at each activation.
// Unavailable: fails with a sentence naming the keys and the command to bind.
Result<void> bind(Route route, ShortcutKind kind, std::string_view text, std::string_view program,
                  std::function<void()> on_press);

// Whether the text is the bound shortcut of some kind. Any thread.
bool bound(std::string_view text);

// Forgets a text that is no longer any kind's binding. Fails when it is not bound.
Result<void> unbind(std::string_view text);

// One sentence for the settings sheet saying where the kind's shortcut lives on this session;
// empty for the application's own key grab.
std::string place(Route route, ShortcutKind kind, std::string_view text, std::string_view program);

// The sentence of `bind` on a session that offers no way to bind shortcuts.
std::string bind_yourself(ShortcutKind kind, std::string_view text, std::string_view program);

}  // namespace tavrine::session_keys
