#pragma once
// Region capture: the user drags out a rectangle with the screenshot tool, the image waits in the
// editor as the pending capture, and the window "editor" opens on it. The editor's files and
// commands are in app/commands/capture_cmds.hpp.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/runtime/engine.hpp"

namespace tavrine::capture {

// The interactive screenshot tool: `maim --select` writes the selected rectangle as PNG, and
// writes nothing when the selection is cancelled.
inline constexpr std::string_view kCaptureTool = "/usr/bin/maim";

struct Flow {
  Shell shell;
  std::shared_ptr<Engine> engine;
  std::string tool{kCaptureTool};
};

// Runs the capture flow on a detached thread of its own and returns at once.
void start(Flow flow);

// The capture flow, blocking: wakes the "index" worker (without waiting for it), runs the tool into
// "captures/capture-{ms}.png", and when it wrote a file, makes that the pending capture and hands
// the editor step to the main thread. A tool that cannot start, or a captures folder that cannot be
// made, is sent as "capture-error"; a cancelled or failed selection does nothing.
void capture(const Flow& flow);

// The editor step, on the main thread: sizes the window "editor" for the capture at `path` (from
// its header) and the primary monitor, then reuses the window (resized, centred, "editor-load"
// sent) or creates it; shows and focuses it. A failure is sent as "capture-error".
void show_editor(const Shell& shell, const std::string& path);

// Completes `shell.actions.start_capture` with the flow over a copy of the shell as it is now and `tool`.
void compose(Shell& shell, std::string tool = std::string(kCaptureTool));

}  // namespace tavrine::capture
