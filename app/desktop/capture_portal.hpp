#pragma once
// The desktop's Screenshot portal: the one way on Wayland to read pixels of other clients' windows.

#include <chrono>
#include <optional>
#include <string>

#include "engine/sys/error.hpp"

namespace tavrine::capture_portal {

// How a screenshot request ended.
enum class Outcome {
  Taken,      // `path` holds the portal's file
  Cancelled,  // the person cancelled it
  Refused,    // the portal or the person refused it, or the desktop has no such portal
};

struct Shot {
  Outcome outcome = Outcome::Refused;
  std::string path;    // the file the portal wrote, for `Taken`
  std::string reason;  // why, for `Refused`
};

// Asks the portal for a screenshot and waits for its answer, at most `limit`. Non-interactive: the
// whole screen at once (a desktop may ask the person to allow it the first time). Interactive: the
// desktop's own dialog lets the person choose what to take. Blocks the calling thread, which must
// not be the main thread; never fails, the outcome says what happened.
Shot take(bool interactive, std::chrono::milliseconds limit);

// The local path of a file:// URI; none for anything else.
std::optional<std::string> local_path(const std::string& uri);

}  // namespace tavrine::capture_portal
