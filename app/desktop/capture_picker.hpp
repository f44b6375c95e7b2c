#pragma once
// The application's own region picker over a frozen screenshot: one borderless full-screen window
// per monitor, each showing its part of the picture dimmed, where the person drags a rectangle;
// Escape cancels. It stands in for the screenshot tool on Wayland, where the picture comes from the
// desktop's Screenshot portal. Main thread only.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/desktop/capture.hpp"

namespace tavrine::capture_picker {

// The picture covers the monitors' bounding box; this maps a monitor's rectangle, in the physical
// pixels of the desktop, to the picture's pixels when the two differ in size (a desktop whose
// screenshot is in logical pixels, say).
struct Frame {
  double x = 0;  // the bounding box's top-left corner, physical pixels
  double y = 0;
  double scale_x = 1;  // picture pixels per physical pixel
  double scale_y = 1;
};
Frame frame(std::span<const Monitor> monitors, int picture_width, int picture_height);

// The picture's rectangle for a drag between two points of a monitor's window, in the window's
// logical points, with the monitor in physical pixels: ordered, clipped to the monitor, rounded
// outward to whole picture pixels.
capture::Region region(const Frame& f, const Monitor& monitor, double x0, double y0, double x1, double y1);

// `capture::PickRegion` on GTK.
Result<void> pick(const std::string& path, std::function<void(std::optional<capture::Region>)> done);

// `capture::CropImage` through gdk-pixbuf: the region, clipped to the image, replaces the file.
Result<void> crop(const std::string& path, capture::Region region);

}  // namespace tavrine::capture_picker
