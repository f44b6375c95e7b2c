#pragma once
// Global shortcuts as X11 key grabs through keybinder: the functions behind the shell's
// `register_shortcut`, `unregister_shortcut` and `shortcut_registered`. Shortcuts are known by
// their text (compared byte for byte); two texts that name the same keys cannot both be held.
// Main thread only, after GTK is initialised; `registered` may be asked from any thread.

#include <functional>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::global_keys {

// Grabs the keys of the shortcut text and calls `on_press` on the main thread at each press (an X
// key grab reports presses only). Fails when the text does not parse, when the session has no X11
// display, or when the X server refuses the grab because another client holds the combination;
// nothing stays grabbed after a failure.
Result<void> register_shortcut(std::string_view text, std::function<void()> on_press);
// Releases the shortcut; one that is not registered fails.
Result<void> unregister_shortcut(std::string_view text);
bool registered(std::string_view text);

}  // namespace tavrine::global_keys
