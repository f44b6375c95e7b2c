#pragma once
// Opens an address with the desktop's opener (xdg-open) without waiting for it. The opener gets no
// descriptor of ours beyond the standard three (each the null device) and is started and reaped by
// the Env's detached start, so it never stays a zombie.

#include <string>
#include <string_view>

#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::opener {

inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";

// Starts `program` with the address as its one argument; fails with the system's text when it
// cannot be started.
Result<void> open_address(const sys::Env& env, std::string_view address, std::string_view program = kOpener);

// Whether the desktop names a program that opens folders (a file manager), so that handing the
// opener a folder shows something.
bool opens_folders();

}  // namespace tavrine::opener
