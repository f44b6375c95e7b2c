#pragma once
// The windows' appearance on GTK: the saved theme sets GTK's dark preference (which the pages see
// as `prefers-color-scheme`), and "system" follows the desktop's colour-scheme setting as it
// changes. Main thread only.

#include "engine/text/types.hpp"

namespace tavrine::theme {

// Applies the preference to every window and keeps following the desktop for "system".
void apply(ThemePreference preference);

}  // namespace tavrine::theme
