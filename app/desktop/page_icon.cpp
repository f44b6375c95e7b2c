// tavrine-page-icon ICONS_FOLDER: writes the page's application icon into a freedesktop icon theme
// folder (ICONS_FOLDER/<n>x<n>/apps/app.tavrine.Tavrine.png) at the sizes desktops look for. Used
// when the application is installed, so the installed icon is the one the windows show.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "app/desktop/context.hpp"
#include "engine/sys/files.hpp"
#include "ui/page.hpp"

namespace {

using namespace tavrine;

// Decodes the page's packed icon once, then for each size scales it, encodes it as PNG in memory
// and writes the file atomically. The first failure ends the run and leaves the sizes already
// written in place. The program's exit status is 0 on success, 1 on such a failure and 2 for a
// wrong number of arguments.
Result<void> write_icons(const std::string& folder) {
  const page::File* file = page::find("/icon.png");
  if (!file) return fail("The page has no icon");
  std::string png = TRY(page::decompress(*file));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that the data is complete, which is when a truncated image is
  // reported.
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
  // The loader owns this pixbuf, so it has to live until the last size has been scaled.
  GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!icon) {
    std::string message = error ? error->message : "unreadable icon";
    g_clear_error(&error);
    g_object_unref(loader);
    return fail("Unable to read the page's icon: " + message);
  }
  for (int size : {48, 128, 256}) {
    std::string dir = folder + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    TRY(files::create_dirs(dir, 0755));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
    gchar* buffer = nullptr;
    gsize length = 0;
    bool saved = scaled && gdk_pixbuf_save_to_buffer(scaled, &buffer, &length, "png", &error, nullptr);
    if (scaled) g_object_unref(scaled);
    if (!saved) {
      // Scaling reports failure by a null pixbuf without setting an error, hence the fallback
      // text.
      std::string message = error ? error->message : "unable to scale";
      g_clear_error(&error);
      g_object_unref(loader);
      return fail("Unable to write the icon: " + message);
    }
    auto written = files::write_atomic(dir + "/" + context::kIdentifier + ".png", std::string_view(buffer, length));
    // Freed only after the write, which reads the buffer through a view.
    g_free(buffer);
    if (!written) {
      g_object_unref(loader);
      return fail(written.error());
    }
  }
  g_object_unref(loader);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrine-page-icon ICONS_FOLDER\n");
    return 2;
  }
  if (auto done = write_icons(argv[1]); !done) {
    std::fprintf(stderr, "tavrine-page-icon: %s\n", full_text(done.error()).c_str());
    return 1;
  }
  return 0;
}
