#pragma once
// The window operations behind the shell's `window_visible`, `window_focused`, `focus_window`,
// `move_window`, `pointer_position` and `monitors`, on GTK 3. Positions are physical pixels: GDK's
// logical coordinates times the scale factor. Without an X11 display, where the compositor places
// windows itself, no monitor is listed and moving does nothing. Main thread only.

#include <gtk/gtk.h>

#include <vector>

#include "app/commands/shell.hpp"

namespace tavrine::screen {

bool visible(GtkWindow* window);
// Whether the window has the keyboard focus; on X11 as the server sees it, so a global shortcut's
// key grab does not count as the focus leaving.
bool focused(GtkWindow* window);
// Raises the window and gives it the focus with the X server's current time, so a window manager
// that prevents focus stealing still lets a shortcut's window take the focus.
void focus(GtkWindow* window);
void move(GtkWindow* window, Point at);

// The pointer's position; on a Wayland session, where an X client cannot know it while the pointer
// is over another client's window, the centre of the focused X window, else of the primary monitor.
Result<Point> pointer(GdkDisplay* display);
std::vector<Monitor> monitors(GdkDisplay* display);
// One monitor's place and size in physical pixels, and its scale factor.
Monitor monitor(GdkMonitor* monitor);

}  // namespace tavrine::screen
