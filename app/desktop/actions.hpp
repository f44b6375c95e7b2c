#pragma once
// The things a user does to one library item outside the page: open it, show it in the file
// manager, move it to the Trash, copy its image, its plain text or its Markdown. The image and
// quick-search windows, the tray and the deep links all come through `perform_action`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/runtime/engine.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::actions {

inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";

// Does `action` on the item `id`: the item is read under the database lock first (its error, also
// for an unknown id, comes before the action name is looked at), and the lock is never held
// across the file, process, decode or clipboard work. `text` is a selection used only by the two
// text copies. Blocks; never called on the main thread.
Result<void> perform_action(const Shell& shell, Engine& engine, int64_t id, std::string_view action,
                            std::optional<std::string> text);

// The text that "copy_text" or "copy_markdown" copies: the laid-out text, or the selection trimmed
// of white space when it occurs in that text.
std::string copied_text(std::string_view laid_out, const std::optional<std::string>& selection);

// Starts `opener` with `path` as its one argument through the Env's detached start (reaped by its
// pid on a thread of its own); succeeds once it has started.
Result<void> open_path(const sys::Env& env, const std::string& path, std::string_view opener = kOpener);

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to show the file
// selected; without an answer from one, opens the folder that holds it.
Result<void> reveal_path(const sys::Env& env, const std::string& path, std::string_view opener = kOpener);

// Completes `shell.actions.perform_action` with `perform_action` over a copy of the shell as it is now.
void compose(Shell& shell);

}  // namespace tavrine::actions
