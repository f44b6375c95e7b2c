#pragma once
// The desktop application on GtkApplication: one instance per user session (a second launch hands
// its `tavrine:` addresses to the running one, or asks it to show its library window, and ends),
// the context's windows, the setup handler, the window and run events, and the exit handler.

#include <span>
#include <string_view>

#include "app/desktop/context.hpp"

namespace tavrine::desktop {

// Runs the application until it quits and answers the process's exit status. `args` are the
// process's arguments; only `tavrine:` addresses among them reach the application framework.
// When the shell cannot be built (no display, a window or the setup handler failing) it writes
// "Unable to start Tavrine: {error}" as one line on standard error and answers status 101.
int run_application(context::Context context, std::span<const std::string_view> args);

}  // namespace tavrine::desktop
