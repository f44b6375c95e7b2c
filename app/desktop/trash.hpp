#pragma once
// The user's Trash, through GIO (the freedesktop.org trash of the file's own volume).

#include <string>

#include "engine/sys/error.hpp"

namespace tavrine::trash {

// Moves the file or folder at `path` into the Trash; GIO's message when it cannot.
Result<void> move_to_trash(const std::string& path);

}  // namespace tavrine::trash
