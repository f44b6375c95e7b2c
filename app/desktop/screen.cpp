// Window placement and focus through GDK.
#include "app/desktop/screen.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <optional>

#include "app/desktop/session_type.hpp"

namespace tavrine::screen {

namespace {

bool x11(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

// GDK on X11 applies one scale factor to every monitor.
int scale_of(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m ? gdk_monitor_get_scale_factor(m) : 1;
}

// Whether the X server's input focus is on the window or on one of its descendants.
bool holds_x_focus(GdkWindow* gdk) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window target = GDK_WINDOW_XID(gdk);
  ::Window at = 0;
  int revert = 0;
  bool within = false;
  // The focus window may go away while we walk up from it; its errors are ignored.
  gdk_x11_display_error_trap_push(display);
  XGetInputFocus(x, &at, &revert);
  while (at != None && at != PointerRoot) {
    if (at == target) {
      within = true;
      break;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, at, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    at = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return within;
}

// On Wayland, where XWayland's pointer stands still while the pointer is over another client's
// window: the centre of the X window that has the keyboard focus, in X's own (physical) pixels; the
// primary monitor's centre when the focus is on no X window.
Point focus_centre(GdkDisplay* display) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window focus = 0;
  int revert = 0;
  std::optional<Point> centre;
  gdk_x11_display_error_trap_push(display);
  XGetInputFocus(x, &focus, &revert);
  XWindowAttributes attributes;
  if (focus != None && focus != PointerRoot && XGetWindowAttributes(x, focus, &attributes) &&
      attributes.map_state == IsViewable) {
    int left = 0, top = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x, focus, attributes.root, 0, 0, &left, &top, &child))
      centre = Point{left + attributes.width / 2.0, top + attributes.height / 2.0};
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  if (centre) return *centre;
  std::vector<Monitor> screens = monitors(display);
  if (screens.empty()) return Point{};
  const Monitor& primary = screens.front();
  return Point{primary.x + primary.width / 2, primary.y + primary.height / 2};
}

}  // namespace

bool visible(GtkWindow* window) { return gtk_widget_get_visible(GTK_WIDGET(window)); }

bool focused(GtkWindow* window) {
  // While a global shortcut's keys are down, their grab makes GTK report the focus as lost although
  // the X server keeps it where it was; X's own answer is the one that counts.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return visible(window) && holds_x_focus(gdk);
  return gtk_window_has_toplevel_focus(window) || gtk_window_is_active(window);
}

void focus(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) {
    guint32 now = gdk_x11_get_server_time(gdk);
    gdk_window_focus(gdk, now);
    gtk_window_present_with_time(window, now);
  } else {
    gtk_window_present(window);
  }
}

void move(GtkWindow* window, Point at) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!x11(display)) return;
  double scale = scale_of(display);
  int x = static_cast<int>(at.x / scale), y = static_cast<int>(at.y / scale);
  gtk_window_move(window, x, y);
  // GTK leaves out a move to the position it asked for last, though the person may have dragged
  // the window elsewhere since; the window itself is moved there too.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_move(gdk, x, y);
}

Result<Point> pointer(GdkDisplay* display) {
  if (!x11(display)) return Point{};
  if (session_type::current() == session_type::Kind::Wayland) return focus_centre(display);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) return fail("The pointer's position is not available");
  int x = 0, y = 0;
  gdk_device_get_position(device, nullptr, &x, &y);
  double scale = scale_of(display);
  return Point{x * scale, y * scale};
}

Monitor monitor(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  double scale = gdk_monitor_get_scale_factor(m);
  return Monitor{r.x * scale, r.y * scale, r.width * scale, r.height * scale, scale};
}

std::vector<Monitor> monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  if (!x11(display)) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    out.push_back(monitor(m));
    // The primary monitor comes first: the capture editor is sized for it.
    if (m == primary) std::rotate(out.begin(), out.end() - 1, out.end());
  }
  return out;
}

}  // namespace tavrine::screen
