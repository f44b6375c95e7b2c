// Starting the desktop's opener.
#include "app/desktop/opener.hpp"

#include <glib.h>

namespace tavrine::opener {

Result<void> open_address(std::string_view address, std::string_view program) {
  std::string p(program), a(address);
  char* argv[] = {p.data(), a.data(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program from an intermediate child that it
  // reaps at once, so the opener never becomes our zombie.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "Unable to start " + p;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

}  // namespace tavrine::opener
