// The theme preference and the desktop's colour scheme, resolved to light or dark.
#include "app/desktop/appearance.hpp"

namespace tavrine::appearance {

ColorScheme from_portal(uint32_t value) {
  if (value == 1) return ColorScheme::Dark;
  if (value == 2) return ColorScheme::Light;
  // Zero and any number above 2 end here, so an unknown value counts as no preference, not as an
  // error.
  return ColorScheme::NoPreference;
}

ColorScheme from_gnome(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::Dark;
  if (value == "prefer-light") return ColorScheme::Light;
  // The match is exact and case-sensitive; an empty string ends here too.
  return ColorScheme::NoPreference;
}

Appearance resolve(ThemePreference preference, ColorScheme desktop) {
  switch (preference) {
    case ThemePreference::Light:
      return Appearance::Light;
    case ThemePreference::Dark:
      return Appearance::Dark;
    case ThemePreference::System:
      // Only this case goes on to read `desktop`; with System, a portal value of 0 resolves to
      // Light.
      break;
  }
  return desktop == ColorScheme::Dark ? Appearance::Dark : Appearance::Light;
}

}  // namespace tavrine::appearance
