#pragma once
// What leaves the application through the display server: the clipboard (text, and images offered
// as PNG and the other pixbuf formats) and file drags out of a window. Main thread only.

#include <gtk/gtk.h>

#include <string>

#include "engine/media/pixels.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::transfer {

// Replaces the clipboard's contents with the text, stored at exit for a clipboard manager.
void set_text(const std::string& text);
// Replaces the clipboard's contents with 8-bit RGBA pixels.
Result<void> set_image(const library::Image& rgba);

// The hidden widget that offers the file of every drag, so a web view's own drags are left alone.
struct DragSource {
  GtkWidget* widget = nullptr;
  std::string uri;  // the file being dragged
};

// Starts dragging the file at `path` out of `window` as a copy (text/uri-list), with the PNG
// `png` centred under the pointer, from the pointer button that is pressed. Succeeds once the
// drag has begun; what happens at the drop is the target's business.
Result<void> begin_drag(DragSource& source, GtkWindow* window, const std::string& path, const std::string& png);

}  // namespace tavrine::transfer
