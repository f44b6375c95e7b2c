// Moving files to the Trash with GIO.
#include "app/desktop/trash.hpp"

#include <gio/gio.h>

#include "engine/sys/files.hpp"

namespace tavrine::trash {

Result<void> move_to_trash(const std::string& path) {
  TRY(files::check_path(path));
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string message = error ? error->message : "The file could not be moved to the Trash";
  if (error) g_error_free(error);
  return fail(message);
}

}  // namespace tavrine::trash
