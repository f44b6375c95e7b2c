// The region picker over a frozen screenshot, and cropping the picked region.
#include "app/desktop/capture_picker.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/screen.hpp"

namespace tavrine::capture_picker {

namespace {

// A drag smaller than this, in logical points, is a stray click, not a rectangle.
constexpr double kMinDrag = 3;

struct Picker;

// One monitor's window and the drag in it. GTK's signal handlers receive its raw address, so it
// must stay at that address until its window is destroyed.
struct Pane {
  Picker* picker = nullptr;
  GtkWidget* window = nullptr;
  Monitor monitor;  // physical pixels
  bool dragging = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the drag, in the window's logical points
};

// State shared by all the panes of one pick. `pick` allocates it and `finish` deletes it, along
// with the picture reference it owns.
struct Picker {
  GdkPixbuf* picture = nullptr;
  Frame frame;
  std::vector<std::unique_ptr<Pane>> panes;
  std::function<void(std::optional<capture::Region>)> done;
  // Set before the windows are destroyed, so a nested `finish` during that teardown returns
  // without freeing anything twice.
  bool finished = false;
};

// Ends the picker once: the windows go, then `done` hears the outcome.
void finish(Picker* p, std::optional<capture::Region> outcome) {
  if (p->finished) return;
  p->finished = true;
  // The windows go before the picker is deleted, because their handlers hold pointers into its
  // panes.
  for (auto& pane : p->panes) gtk_widget_destroy(pane->window);
  // Moved out because the callback must outlive the picker. It runs last, when the frozen windows
  // and the picture are already released.
  auto done = std::move(p->done);
  g_object_unref(p->picture);
  delete p;
  if (done) done(outcome);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* pane = static_cast<Pane*>(data);
  const Picker& p = *pane->picker;
  double w = gtk_widget_get_allocated_width(widget);
  double h = gtk_widget_get_allocated_height(widget);
  // The monitor's part of the picture, stretched over the window.
  double sx = (pane->monitor.x - p.frame.x) * p.frame.scale_x;
  double sy = (pane->monitor.y - p.frame.y) * p.frame.scale_y;
  double sw = pane->monitor.width * p.frame.scale_x;
  double sh = pane->monitor.height * p.frame.scale_y;
  cairo_save(cr);
  // User space becomes picture pixels, which is why the offsets below are unscaled. A monitor 2560
  // pixels wide at x 1920, shown in a 1280-point window at picture scale 1, gives sx 1920, sw 2560
  // and a factor of 0.5.
  cairo_scale(cr, w / sw, h / sh);
  gdk_cairo_set_source_pixbuf(cr, p.picture, -sx, -sy);
  cairo_paint(cr);
  cairo_restore(cr);
  // Dimmed around the selection, so the rectangle shows the picture as it will be kept.
  double left = std::min(pane->x0, pane->x1), top = std::min(pane->y0, pane->y1);
  double rw = std::abs(pane->x1 - pane->x0), rh = std::abs(pane->y1 - pane->y0);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  // Under the even-odd rule the area inside both rectangles is left unfilled, so the selection
  // stays bright. Without a drag there is only the outer rectangle and the whole window is dimmed.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, w, h);
  if (pane->dragging) cairo_rectangle(cr, left, top, rw, rh);
  cairo_fill(cr);
  if (pane->dragging) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_set_line_width(cr, 1);
    // The half-point inset keeps the one-point line inside the selection: left 10 and width 100
    // give an outline from 10.5 to 109.5, whose stroke covers 10 to 110.
    cairo_rectangle(cr, left + 0.5, top + 0.5, std::max(rw - 1, 0.0), std::max(rh - 1, 0.0));
    cairo_stroke(cr);
  }
  // TRUE stops the emission, so GTK's default drawing does not paint over the picture.
  return TRUE;
}

// Starts a drag with both corners at the pointer, replacing whatever an earlier discarded drag
// left behind.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* pane = static_cast<Pane*>(data);
  if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
  pane->dragging = true;
  pane->x0 = pane->x1 = e->x;
  pane->y0 = pane->y1 = e->y;
  gtk_widget_queue_draw(pane->window);
  return TRUE;
}

// The coordinates may run past the window's edge while the button is held; `region` clips them at
// release.
gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* pane = static_cast<Pane*>(data);
  if (!pane->dragging) return FALSE;
  pane->x1 = e->x;
  pane->y1 = e->y;
  gtk_widget_queue_draw(pane->window);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* pane = static_cast<Pane*>(data);
  if (e->button != GDK_BUTTON_PRIMARY || !pane->dragging) return FALSE;
  pane->dragging = false;
  pane->x1 = e->x;
  pane->y1 = e->y;
  // One short side is enough to discard the drag: 200 by 2 points is dropped. The picker stays
  // open, and the redraw removes the outline since `dragging` is already false.
  if (std::abs(pane->x1 - pane->x0) < kMinDrag || std::abs(pane->y1 - pane->y0) < kMinDrag) {
    gtk_widget_queue_draw(pane->window);
    return TRUE;
  }
  // The monitor's scale turns the window's logical points into physical pixels.
  Picker* p = pane->picker;
  // At scale 2, a drag from (100, 50) to (300, 200) becomes (200, 100) to (600, 400).
  double scale = pane->monitor.scale;
  // `finish` frees the picker and this pane, so neither may be touched afterwards.
  finish(p, region(p->frame, pane->monitor, pane->x0 * scale, pane->y0 * scale, pane->x1 * scale, pane->y1 * scale));
  return TRUE;
}

// Escape in one pane's window ends the pick on every monitor; other keys are passed on.
gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  if (e->keyval != GDK_KEY_Escape) return FALSE;
  finish(static_cast<Pane*>(data)->picker, std::nullopt);
  return TRUE;
}

// A window closed by other means than the picker (the window manager) cancels it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  finish(static_cast<Pane*>(data)->picker, std::nullopt);
  // TRUE prevents GTK's default handling from destroying the window, which `finish` has already
  // done.
  return TRUE;
}

}  // namespace

// Monitors of 1920x1080 at (0, 0) and 2560x1440 at (1920, 0) span 4480x1440, so a 2240x720 picture
// gives a scale of 0.5 both ways. With no monitors, or a box without extent, the scale falls back
// to 1 instead of dividing by zero.
Frame frame(std::span<const Monitor> monitors, int picture_width, int picture_height) {
  if (monitors.empty()) return Frame{0, 0, 1, 1};
  double left = monitors[0].x, top = monitors[0].y;
  double right = left + monitors[0].width, bottom = top + monitors[0].height;
  for (const Monitor& m : monitors) {
    left = std::min(left, m.x);
    top = std::min(top, m.y);
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  }
  double w = right - left, h = bottom - top;
  return Frame{left, top, w > 0 ? picture_width / w : 1, h > 0 ? picture_height / h : 1};
}

capture::Region region(const Frame& f, const Monitor& monitor, double x0, double y0, double x1, double y1) {
  auto clip = [](double v, double lo, double hi) { return std::clamp(v, lo, hi); };
  double left = clip(std::min(x0, x1), 0, monitor.width), right = clip(std::max(x0, x1), 0, monitor.width);
  double top = clip(std::min(y0, y1), 0, monitor.height), bottom = clip(std::max(y0, y1), 0, monitor.height);
  double px0 = (monitor.x + left - f.x) * f.scale_x, px1 = (monitor.x + right - f.x) * f.scale_x;
  double py0 = (monitor.y + top - f.y) * f.scale_y, py1 = (monitor.y + bottom - f.y) * f.scale_y;
  // The small tolerance absorbs floating-point error: an edge computed a hair above 1110 would
  // otherwise round up to 1111 and add a column.
  int x = static_cast<int>(std::floor(px0 + 1e-6)), y = static_cast<int>(std::floor(py0 + 1e-6));
  int xe = static_cast<int>(std::ceil(px1 - 1e-6)), ye = static_cast<int>(std::ceil(py1 - 1e-6));
  return capture::Region{x, y, std::max(xe - x, 0), std::max(ye - y, 0)};
}

namespace {

// The screenshot at `path`, owned by the caller; `failure` begins the message when it cannot be read.
Result<GdkPixbuf*> load(const std::string& path, std::string_view failure) {
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!picture) {
    std::string why = error ? error->message : "unknown format";
    g_clear_error(&error);
    return fail(std::string(failure) + why);
  }
  return picture;
}

}  // namespace

// Returns once the windows are shown; `done` is called later, from `finish`. When this fails,
// `done` is never called and the caller must clean up from the returned error.
Result<void> pick(const std::string& path, std::function<void(std::optional<capture::Region>)> done) {
  GdkPixbuf* picture = TRY(load(path, "Unable to show the screenshot: "));
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> monitors = screen::monitors(display);
  int n = gdk_display_get_n_monitors(display);
  // Both sources are checked: the list defines the frame, while the count drives the loop, and
  // `panes.front()` below needs at least one pane. No picker owns the picture yet, so it is
  // released by hand.
  if (monitors.empty() || n == 0) {
    g_object_unref(picture);
    return fail("Unable to show the screenshot: no monitor is known");
  }
  auto* p = new Picker;
  p->picture = picture;
  p->frame = frame(monitors, gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture));
  p->done = std::move(done);
  GdkScreen* gscreen = gdk_display_get_default_screen(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* gm = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    // This geometry is in GDK's logical coordinates and only places the window; the pane keeps the
    // physical one for mapping.
    gdk_monitor_get_geometry(gm, &r);
    auto pane = std::make_unique<Pane>();
    pane->picker = p;
    pane->monitor = screen::monitor(gm);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    pane->window = w;
    gtk_window_set_title(GTK_WINDOW(w), "Tavrine Capture Region");
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
    gtk_window_move(GTK_WINDOW(w), r.x, r.y);
    gtk_window_set_default_size(GTK_WINDOW(w), r.width, r.height);
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_widget_add_events(
        w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
    // These pointers survive the later move into `panes`, which transfers ownership without
    // relocating the pane.
    g_signal_connect(w, "draw", G_CALLBACK(on_draw), pane.get());
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), pane.get());
    g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_motion), pane.get());
    g_signal_connect(w, "button-release-event", G_CALLBACK(on_release), pane.get());
    g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), pane.get());
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), pane.get());
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), gscreen, i);
    gtk_widget_show(w);
    // Set after showing, because the widget has no GDK window until it is realized. If the theme
    // lacks this cursor, the usual pointer stays.
    GdkCursor* cross = gdk_cursor_new_from_name(display, "crosshair");
    if (cross) {
      gdk_window_set_cursor(gtk_widget_get_window(w), cross);
      g_object_unref(cross);
    }
    p->panes.push_back(std::move(pane));
  }
  // The window under the pointer's monitor is not known on Wayland: the first one takes the keys.
  screen::focus(GTK_WINDOW(p->panes.front()->window));
  return {};
}

Result<void> crop(const std::string& path, capture::Region region) {
  GdkPixbuf* picture = TRY(load(path, "Unable to read the screenshot: "));
  int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  int x = std::clamp(region.x, 0, w), y = std::clamp(region.y, 0, h);
  // The size is limited to what remains after the corner: x 1900 and width 50 in a 1920-pixel
  // image leave 20.
  int cw = std::clamp(region.width, 0, w - x), ch = std::clamp(region.height, 0, h - y);
  if (cw == 0 || ch == 0) {
    g_object_unref(picture);
    return fail("The chosen region lies outside the screenshot");
  }
  // The part shares the picture's pixels and holds its own reference to it, so both are released
  // after saving.
  GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(picture, x, y, cw, ch);
  GError* error = nullptr;
  // Written beside the target so the rename stays on one filesystem and a failed save leaves the
  // original intact.
  std::string temp = path + ".part";
  bool saved = gdk_pixbuf_save(part, temp.c_str(), "png", &error, nullptr);
  g_object_unref(part);
  g_object_unref(picture);
  if (!saved || std::rename(temp.c_str(), path.c_str()) != 0) {
    // A failed rename sets no GError, hence the fallback text.
    std::string why = error ? error->message : "the file could not be replaced";
    g_clear_error(&error);
    ::unlink(temp.c_str());
    return fail("Unable to save the chosen region: " + why);
  }
  return {};
}

}  // namespace tavrine::capture_picker
