// The quick-search window's placement and showing.
#include "app/desktop/quick.hpp"
#include "app/runtime/events.hpp"

namespace tavrine::quick {

namespace {
// Finds the window's place from the pointer and the monitors, then shows it through a chain of
// shell calls in which each step runs only if the one before succeeded. The page's event comes
// last, when the window is already shown and focused.
constexpr std::string_view kLabel = "quick";
}  // namespace

std::optional<Point> placement(Point pointer, std::span<const Monitor> monitors) {
  for (const Monitor& m : monitors) {
    // On a 3840x2160 monitor at 0,0 with scale 2 the window is 1440 pixels wide, so x is 1200 and
    // y is 475.2.
    if (pointer.x >= m.x && pointer.x < m.x + m.width && pointer.y >= m.y && pointer.y < m.y + m.height)
      return Point{m.x + (m.width - kWidth * m.scale) / 2, m.y + 0.22 * m.height};
  }
  return std::nullopt;
}

Result<void> show_quick(const Shell& shell, QuickToggle toggle) {
  if (!shell.windows.has_window(kLabel)) return fail("Compact search window is unavailable");
  // A window that is shown but lacks the focus is brought forward, not hidden.
  if (toggle == QuickToggle::Hide && TRY(shell.windows.window_visible(kLabel)) &&
      TRY(shell.windows.window_focused(kLabel)))
    return shell.windows.hide_window(kLabel);
  // Also undoes a compact size the page may have set.
  TRY(shell.windows.resize_window(kLabel, kWidth, kHeight));
  Point pointer = TRY(shell.windows.pointer_position());
  std::vector<Monitor> monitors = TRY(shell.windows.monitors());
  if (std::optional<Point> at = placement(pointer, monitors)) TRY(shell.windows.move_window(kLabel, *at));
  TRY(shell.windows.show_window(kLabel));
  TRY(shell.windows.focus_window(kLabel));
  TRY(shell.windows.emit(kFocusSearch, "null"));
  return {};
}

}  // namespace tavrine::quick
