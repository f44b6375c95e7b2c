// Global shortcuts over keybinder's X11 key grabs.
#include "app/desktop/global_keys.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/desktop/shortcuts.hpp"

// GDK's X11 header brings Xlib, whose macros (Bool, Status, None) would clash with our names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

namespace tavrine::global_keys {

namespace {

struct Binding {
  std::string accelerator;
  std::function<void()> on_press;
};

struct Registry {
  std::mutex mutex;  // for `registered` off the main thread; the grabs themselves are main-thread only
  std::map<std::string, std::unique_ptr<Binding>, std::less<>> by_text;
  bool initialised = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

void on_key(const char*, void* data) {
  // Copied first: the handler may swap this very shortcut away.
  std::function<void()> act = static_cast<Binding*>(data)->on_press;
  if (act) act();
}

}  // namespace

Result<void> register_shortcut(std::string_view text, std::function<void()> on_press) {
  std::string accelerator = TRY(shortcuts::accelerator(text));
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return fail("Global shortcuts need an X11 display; this session does not offer one");
  Registry& r = registry();
  if (!r.initialised) {
    keybinder_init();
    // A shortcut names physical keys: "Option+Shift+2" is Alt, Shift and the 2 key. Cooked matching
    // would read that press as "@" with Shift used up, and no shortcut with Shift and a letter or
    // digit would ever fire.
    keybinder_set_use_cooked_accelerators(FALSE);
    r.initialised = true;
  }
  {
    std::lock_guard lock(r.mutex);
    if (r.by_text.contains(text)) return fail(std::string(text) + " is registered already");
    for (const auto& [other, binding] : r.by_text)
      if (binding->accelerator == accelerator) return fail(std::string(text) + " is the same keys as " + other);
  }
  auto binding = std::make_unique<Binding>(Binding{accelerator, std::move(on_press)});
  // A refused grab is released again by keybinder for every lock-key state it had taken.
  if (!keybinder_bind_full(accelerator.c_str(), on_key, binding.get(), nullptr))
    return fail("The keys of " + std::string(text) + " are held by another application");
  std::lock_guard lock(r.mutex);
  r.by_text.emplace(std::string(text), std::move(binding));
  return {};
}

Result<void> unregister_shortcut(std::string_view text) {
  Registry& r = registry();
  std::unique_ptr<Binding> binding;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.by_text.find(text);
    if (it == r.by_text.end()) return fail(std::string(text) + " is not registered");
    binding = std::move(it->second);
    r.by_text.erase(it);
  }
  keybinder_unbind_all(binding->accelerator.c_str());
  return {};
}

bool registered(std::string_view text) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.by_text.contains(text);
}

}  // namespace tavrine::global_keys
