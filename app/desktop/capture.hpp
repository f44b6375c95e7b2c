#pragma once
// Region capture: the user drags out a rectangle with the screenshot tool, the image waits in the
// editor as the pending capture, and the window "editor" opens on it. On a Wayland session, where
// no client may read another's pixels, the desktop's Screenshot portal takes the whole screen and
// the person drags the rectangle on that frozen picture in the application's own picker. The
// editor's files and commands are in app/commands/capture_cmds.hpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/desktop/capture_portal.hpp"
#include "app/runtime/engine.hpp"

namespace tavrine::capture {

// The interactive screenshot tool: `maim --select` writes the selected rectangle as PNG, and
// writes nothing when the selection is cancelled.
inline constexpr std::string_view kCaptureTool = "/usr/bin/maim";

// A rectangle of an image, in its pixels.
struct Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Main thread: shows the screenshot at `path` frozen over every monitor and calls `done` once, on
// the main thread, with the rectangle the person dragged (in the image's pixels) or none when they
// cancelled with Escape. Fails at once when the picture cannot be shown.
using PickRegion =
    std::function<Result<void>(const std::string& path, std::function<void(std::optional<Region>)> done)>;
// Main thread: replaces the PNG image at `path` by its `region`.
using CropImage = std::function<Result<void>(const std::string& path, Region region)>;

// The screenshot portal's way: `pick` and `crop` are the picker's; `take` asks the portal, blocking
// (`capture_portal::take` when unset).
struct PortalWay {
  PickRegion pick;
  CropImage crop;
  std::function<capture_portal::Shot(bool interactive)> take;
};

struct Flow {
  Shell shell;
  std::shared_ptr<Engine> engine;
  std::string tool{kCaptureTool};
  // Set on a Wayland session: the portal replaces the tool.
  std::optional<PortalWay> portal;
};

// The "capture-error" sentence of an image without a single visible pixel, which is never kept.
inline constexpr std::string_view kBlankCapture =
    "The capture came out blank, so it was not kept: the desktop did not hand over the screen's pixels. "
    "On a Wayland session, install xdg-desktop-portal and your desktop's portal backend, then try again.";

// Whether the image file has at least one pixel that is not fully transparent. A file that cannot
// be decoded fails.
Result<bool> has_visible_pixel(const std::string& path);

// Runs the capture flow on a detached thread of its own and returns at once.
void start(Flow flow);

// The capture flow, blocking: wakes the "index" worker (without waiting for it), runs the tool into
// "captures/capture-{ms}.png", and when it wrote a file, makes that the pending capture and hands
// the editor step to the main thread. A tool that cannot start, or a captures folder that cannot be
// made, is sent as "capture-error"; a cancelled or failed selection does nothing. An image without
// a visible pixel is deleted and sent as "capture-error" (`kBlankCapture`).
//
// With `portal`: the portal takes the whole screen without asking the person to choose; its file is
// copied to the capture's place at once and that file, and only it, deleted; the picker then shows
// it and the chosen rectangle is cropped out. When the portal refuses, or is missing, its
// interactive mode lets the desktop's own dialog choose; when that is refused too, a sentence
// naming what to install is sent as "capture-error". A cancel anywhere does nothing.
void capture(const Flow& flow);

// The editor step, on the main thread: sizes the window "editor" for the capture at `path` (from
// its header) and the primary monitor, then reuses the window (resized, centred, "editor-load"
// sent) or creates it; shows and focuses it. A failure is sent as "capture-error".
void show_editor(const Shell& shell, const std::string& path);

// Completes `shell.actions.start_capture` with the flow over a copy of the shell as it is now and `tool`.
void compose(Shell& shell, std::string tool = std::string(kCaptureTool));
// The same with the screenshot portal's way in place of a tool.
void compose(Shell& shell, PortalWay portal);

}  // namespace tavrine::capture
