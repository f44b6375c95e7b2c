// Telling a Wayland session from an X11 one.
#include "app/desktop/session_type.hpp"

namespace tavrine::session_type {

Kind detect(const sys::VarReader& var) {
  if (var("XDG_SESSION_TYPE") == std::optional<std::string>("wayland")) return Kind::Wayland;
  auto display = var("WAYLAND_DISPLAY");
  return display && !display->empty() ? Kind::Wayland : Kind::X11;
}

Kind current() {
  static const Kind kind = detect(sys::real_env().var);
  return kind;
}

}  // namespace tavrine::session_type
