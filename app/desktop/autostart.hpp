#pragma once
// Launch at login: a desktop entry in the user's autostart folder that starts the application
// without arguments, written atomically; switching off removes it.

#include <string>
#include <string_view>

#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::autostart {

// The entry's path: $XDG_CONFIG_HOME/autostart/app.tavrine.Tavrine.desktop (an absolute
// XDG_CONFIG_HOME only), else ~/.config/autostart/...; fails when neither is known. Only the
// Env's HOME and XDG_CONFIG_HOME are read.
Result<std::string> entry_path(const sys::Env& env);

// The entry's text for an executable path, quoted for the Exec key where needed.
std::string entry_text(std::string_view executable);

// Writes (on) or removes (off) the entry. Removing an entry that is not there succeeds.
Result<void> set_enabled(bool enabled, const sys::Env& env, std::string_view executable);

// The running executable's path.
Result<std::string> executable();

}  // namespace tavrine::autostart
