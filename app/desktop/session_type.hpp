#pragma once
// Which kind of desktop session the application runs in. A Wayland session is told by its own
// variables, whatever backend GDK was given: on Wayland the application keeps GDK's X11 backend
// (through XWayland) for window placement and keep-above, but global shortcuts, other clients'
// pixels and the pointer's position over other windows are not X's to give there.

#include "engine/sys/env.hpp"

namespace tavrine::session_type {

enum class Kind { X11, Wayland };

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set and not empty.
Kind detect(const sys::VarReader& var);

// `detect` over the process's environment, read once.
Kind current();

}  // namespace tavrine::session_type
