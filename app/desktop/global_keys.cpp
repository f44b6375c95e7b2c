// Global shortcuts over keybinder's X11 key grabs.
#include "app/desktop/global_keys.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/desktop/shortcuts.hpp"

// Xlib's macros (Bool, Status, None) would clash with our names: it comes after our headers.
#include <X11/Xlib.h>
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

// Releases whatever part of a refused grab the server did accept: keybinder grabs the combination
// once for each state of the lock keys and gives up on the first refusal without releasing the
// others. Releasing a grab this client does not hold does nothing.
void release_partial_grab(const std::string& accelerator) {
  GdkDisplay* display = gdk_display_get_default();
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &modifiers);
  if (keyval == 0) return;
  gdk_keymap_map_virtual_modifiers(gdk_keymap_get_for_display(display), &modifiers);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  KeyCode code = XKeysymToKeycode(x, keyval);
  if (code == 0) return;
  unsigned real = static_cast<unsigned>(modifiers) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  constexpr unsigned kLocks[] = {LockMask, Mod2Mask, Mod3Mask, Mod5Mask};
  gdk_x11_display_error_trap_push(display);
  for (unsigned subset = 0; subset < 16; ++subset) {
    unsigned extra = 0;
    for (unsigned bit = 0; bit < 4; ++bit)
      if (subset & (1u << bit)) extra |= kLocks[bit];
    XUngrabKey(x, code, real | extra, DefaultRootWindow(x));
  }
  gdk_x11_display_error_trap_pop_ignored(display);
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
    r.initialised = true;
  }
  {
    std::lock_guard lock(r.mutex);
    if (r.by_text.contains(text)) return fail(std::string(text) + " is registered already");
    for (const auto& [other, binding] : r.by_text)
      if (binding->accelerator == accelerator) return fail(std::string(text) + " is the same keys as " + other);
  }
  auto binding = std::make_unique<Binding>(Binding{accelerator, std::move(on_press)});
  if (!keybinder_bind_full(accelerator.c_str(), on_key, binding.get(), nullptr)) {
    release_partial_grab(accelerator);
    return fail("The keys of " + std::string(text) + " are held by another application");
  }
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
