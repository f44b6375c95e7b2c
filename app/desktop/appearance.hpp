#pragma once
// Light or dark: the saved theme preference, and for "system" the desktop's colour-scheme
// setting (the freedesktop settings portal, or GNOME's own key where there is no portal).

#include <cstdint>
#include <string_view>

#include "engine/text/types.hpp"

namespace tavrine::appearance {

enum class ColorScheme { NoPreference, Dark, Light };
enum class Appearance { Light, Dark };

// The portal's `org.freedesktop.appearance color-scheme`: 1 prefers dark, 2 prefers light.
ColorScheme from_portal(uint32_t value);
// GNOME's `color-scheme` key: "prefer-dark", "prefer-light" or "default".
ColorScheme from_gnome(std::string_view value);

// "light" and "dark" force their appearance; "system" follows the desktop, light when it states
// no preference.
Appearance resolve(ThemePreference preference, ColorScheme desktop);

}  // namespace tavrine::appearance
