#pragma once
// What reaches the application from outside its windows: `tavrine:` deep links, the last-screenshot
// actions of the tray and the deep links, the library window, and system notifications. The tray
// (tray.hpp) and the global shortcuts (shortcuts.hpp) act through the same application handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/shell.hpp"
#include "app/desktop/session_keys.hpp"
#include "app/runtime/engine.hpp"
#include "engine/text/url.hpp"

namespace tavrine::automation {

// Does one item action ("copy_image", "copy_text", ...) on the item `id`, with an optional text
// selection. Blocks; never called on the main thread.
using PerformAction =
    std::function<Result<void>(Engine& engine, int64_t id, std::string_view action, std::optional<std::string> text)>;

// The application handle of the tray, the shortcuts and the deep links.
struct App {
  Shell shell;
  std::shared_ptr<Engine> engine;
  // Starts a region capture on a thread of its own and returns at once.
  std::function<void()> start_capture;
  // Replaces the shell's item actions (`Shell::Actions::perform_action`) where set.
  PerformAction perform_action;
  // How the global shortcuts are bound on this session, and the executable a desktop's shortcut
  // command starts.
  session_keys::Route keys = session_keys::Route::KeyGrab;
  std::string program;
};

// Completes `app.shell` with `show_quick`, `swap_shortcut` and `shortcut_place`, built from its
// window and shortcut functions and this handle; where the desktop binds the shortcuts (`keys`),
// whether one is registered and releasing it are the desktop's too. The shell refers to `app`, which must stay in place
// while any copy of the shell is in use.
void compose(App& app);

// ---- notifications and the library window ----

// A system notification titled "Tavrine" with `text` as its body; failures are silent.
void notify(const App& app, std::string_view text);
// Shows the window "main" and gives it the focus; a missing window or a failure does nothing.
void show_main(const App& app);

// ---- last-screenshot actions ----

// The action on the newest present screenshot: "No screenshots indexed yet" when there is none,
// else the item action's result. Blocks; never on the main thread.
Result<void> last_action(const App& app, std::string_view action);
// Runs `last_action` on a thread of its own and notifies `success`, or the error's text.
void run_last(const App& app, std::string action, std::string success);

// ---- deep links ----

// The host followed by the path, every trailing "/" removed: "last/text" for tavrine://last/text/;
// without a host, every leading "/" too: "open" for tavrine:open and tavrine:///open alike.
std::string deep_link_action(const url::Url& u);
// The first `q` of the query, form-decoded and cut to 500 characters; empty without one.
std::string search_query(const url::Url& u);

// Acts on one address: ignored unless it parses with the scheme `tavrine`; unknown actions (letter
// case counts) do nothing. "search" shows the quick-search window on the main thread and sends it
// the query as the "quick-query" event's JSON payload.
void handle_url(const App& app, std::string_view address);

// The listener for the addresses that the system opens with the application (given at start or
// forwarded by a second launch): each handled in order. Keeps its own copy of the handle.
using DeepLinkListener = std::function<void(const std::vector<std::string>& addresses)>;
DeepLinkListener install_deep_links(const App& app);

}  // namespace tavrine::automation
