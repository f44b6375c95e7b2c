#pragma once
// Waiting for slow work without freezing the desktop: the work runs on a thread of its own while
// the calling (main) thread keeps the default main context turning.

#include <functional>

namespace tavrine::main_loop {

// Runs `work` on a thread of its own and returns when it has finished; meanwhile the caller's
// thread dispatches the default main context's sources, so windows, the tray host's calls and
// timers are still answered. Work that cannot get a thread runs on the caller's thread.
void run_beside(std::function<void()> work);

}  // namespace tavrine::main_loop
