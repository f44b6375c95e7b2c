// The clipboard and file drags on GTK.
#include "app/desktop/transfer.hpp"

#include <vector>

namespace tavrine::transfer {

namespace {

// GTK calls this when the drop target asks for the data, which can be well after begin_drag
// returned. `p` is the address of the DragSource's `uri`, so the answer is whatever that string
// holds at that moment.
void offer_dragged_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* uri = static_cast<std::string*>(p);
  // The list GTK takes ends with a null pointer instead of carrying a count.
  gchar* uris[] = {uri->data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// Returns a reference the caller must drop, or null when the bytes do not decode as a PNG.
GdkPixbuf* pixbuf_of_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader must be closed even after a failed write, so the call stands before `&& ok`.
  // Closing also reports an image that ended too early.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf, which would go with it at the unref below.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// The pointer button held down now, 1 when none is.
guint pressed_button(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (!pointer || !root) return 1;
  GdkModifierType state{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &state);
  // Buttons 2 and 3 are tested first: with the left and middle buttons both down the answer is 2.
  if (state & GDK_BUTTON2_MASK) return 2;
  if (state & GDK_BUTTON3_MASK) return 3;
  return 1;
}

}  // namespace

void set_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // A null target list lets a clipboard manager store every format on offer.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

Result<void> set_image(const library::Image& rgba) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.layout != library::Layout::Rgba8) return fail("The image is empty");
  // The clipboard needs the pixels after this call returns, so they are copied to the heap. The
  // free function deletes the vector when the last reference to `bytes` goes.
  auto* pixels = new std::vector<uint8_t>(rgba.pixels);
  GBytes* bytes = g_bytes_new_with_free_func(
      pixels->data(), pixels->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, pixels);
  // Rows are packed without padding, 4 bytes a pixel: a width of 100 gives a row stride of 400.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(rgba.width),
                                                static_cast<int>(rgba.height), static_cast<int>(rgba.width) * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return fail("Unable to put the image on the clipboard");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  g_object_unref(pixbuf);
  return {};
}

Result<void> begin_drag(DragSource& source, GtkWindow* window, const std::string& path, const std::string& png) {
  GError* error = nullptr;
  // GLib makes a URI only from an absolute path; a relative one ends in the error branch.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "The file cannot be dragged";
    g_clear_error(&error);
    return fail(text);
  }
  // Decoded before `source` is touched, so a bad PNG leaves the previous drag's URI in place.
  GdkPixbuf* icon = pixbuf_of_png(png);
  if (!icon) {
    g_free(uri);
    return fail("drag image not found");
  }
  source.uri = uri;
  g_free(uri);
  // Made for the first drag and reused. The handler is connected once with the address of
  // `source.uri`, so `source` must neither move nor be destroyed while the widget lives.
  if (!source.widget) {
    source.widget = gtk_invisible_new_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)));
    g_object_ref_sink(source.widget);
    gtk_widget_realize(source.widget);
    g_signal_connect(source.widget, "drag-data-get", G_CALLBACK(offer_dragged_file), &source.uri);
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // This is a copy to be freed, or null when no event is being handled.
  GdkEvent* event = gtk_get_current_event();
  GdkDragContext* context = gtk_drag_begin_with_coordinates(source.widget, targets, GDK_ACTION_COPY,
                                                            static_cast<gint>(pressed_button(window)), event, -1, -1);
  if (event) gdk_event_free(event);
  gtk_target_list_unref(targets);
  if (!context) {
    g_object_unref(icon);
    return fail("The drag could not start");
  }
  // The hot spot is the icon's middle: 200 by 100 pixels gives 100, 50.
  gtk_drag_set_icon_pixbuf(context, icon, gdk_pixbuf_get_width(icon) / 2, gdk_pixbuf_get_height(icon) / 2);
  g_object_unref(icon);
  return {};
}

}  // namespace tavrine::transfer
