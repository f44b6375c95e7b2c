#pragma once
// Touchpad pinches for the page. WebKitGTK turns a pinch on its view into a magnification of the
// whole page (menus and toolbars included) and tells the page's script nothing: no gesture events
// and no wheel. The shell claims pinches before the view does and hands their scale to the page,
// which zooms only what it means to (the preview's image). Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tavrine::pinch {

enum class Phase { Begin, Update, End };

// One step of a pinch: its phase and the scale since it began (1 at the start).
using Sink = std::function<void(Phase phase, double scale)>;

// Claims every touchpad pinch on `widget` before the widget's own handlers see it, and reports its
// steps to `sink`. The claim lives as long as the widget.
void forward(GtkWidget* widget, Sink sink);

// The payload of the page's "pinch-zoom" event for one step: {"phase":"begin","scale":1}.
std::string payload(Phase phase, double scale);

}  // namespace tavrine::pinch
