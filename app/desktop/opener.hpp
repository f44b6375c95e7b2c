#pragma once
// Opens an address with the desktop's opener (xdg-open) without waiting for it. The opener gets no
// descriptor of ours beyond the standard three (each the null device) and is reaped by its pid on
// a thread of its own, so it never stays a zombie.

#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::opener {

inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";

// Starts `program` with the address as its one argument; fails with the system's text when it
// cannot be started.
Result<void> open_address(std::string_view address, std::string_view program = kOpener);

}  // namespace tavrine::opener
