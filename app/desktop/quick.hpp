#pragma once
// The quick-search window: where it goes on the monitor under the pointer, and showing it.

#include <optional>
#include <span>

#include "app/commands/shell.hpp"

namespace tavrine::quick {

// The window's size in logical points.
inline constexpr double kWidth = 720;
inline constexpr double kHeight = 540;

// The top-left corner, in physical pixels, for the window on the first listed monitor that holds
// the pointer (left and top edges included, right and bottom edges not): centred across it and
// 22% of its height down. None when no monitor holds the pointer.
std::optional<Point> placement(Point pointer, std::span<const Monitor> monitors);

// Main thread only. Shows the window "quick" at 720x540 on the monitor under the pointer (where
// it was, when no monitor holds the pointer), focuses it and emits "focus-search". With `Hide`, a
// shown window that has the focus is hidden instead. The first failing window operation ends it.
Result<void> show_quick(const Shell& shell, QuickToggle toggle);

}  // namespace tavrine::quick
