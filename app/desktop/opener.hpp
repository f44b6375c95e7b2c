#pragma once
// Opens an address with the desktop's opener (xdg-open) without waiting for it. The opener is
// started through an intermediate process, so it is never left unreaped, and it gets no descriptor
// of ours beyond the standard three.

#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace tavrine::opener {

inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";

// Starts `program` with the address as its one argument; fails with the system's text when it
// cannot be started.
Result<void> open_address(std::string_view address, std::string_view program = kOpener);

}  // namespace tavrine::opener
