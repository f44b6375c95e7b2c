// Starting the desktop's opener.
#include "app/desktop/opener.hpp"

#include <gio/gio.h>

namespace tavrine::opener {

// Passes the address as a single argument to the Env's detached start; whether folders can be
// opened is read from GIO's default application for their type.
Result<void> open_address(const sys::Env& env, std::string_view address, std::string_view program) {
  process::Spec spec;
  spec.program = std::string(program);
  spec.args = {std::string(address)};
  return env.start_detached(spec);
}

bool opens_folders() {
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!app) return false;
  g_object_unref(app);
  return true;
}

}  // namespace tavrine::opener
