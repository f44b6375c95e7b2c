#pragma once
// How the engine's threads tell the pages what happens: an event name and its JSON payload, handed
// to whoever shows the windows. The engine does not know the windows; the shell gives it a sender.

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace tavrine {

// Sends one event to every window. Engine code calls it through `emit`, which drops failures.
using Emitter = std::function<void(std::string_view name, std::string payload_json)>;

// Every event a page can receive. The page keeps its own map of these names to payload types, and
// its bridge test checks that map against `kEventNames`: rename one here and that test fails.
inline constexpr std::string_view kIndexingProgress = "indexing-progress";
inline constexpr std::string_view kModelDownloadProgress = "model-download-progress";
inline constexpr std::string_view kUpdateProgress = "update-progress";
inline constexpr std::string_view kUpdateReady = "update-ready";
inline constexpr std::string_view kLibraryChanged = "library-changed";
inline constexpr std::string_view kSettingsChanged = "settings-changed";
inline constexpr std::string_view kFocusSearch = "focus-search";
inline constexpr std::string_view kQuickQuery = "quick-query";
inline constexpr std::string_view kCaptureError = "capture-error";
inline constexpr std::string_view kEditorLoad = "editor-load";
inline constexpr std::string_view kShortcutError = "shortcut-error";
// A touchpad pinch on one window, sent to that window only (app/desktop/pinch.hpp).
inline constexpr std::string_view kPinchZoom = "pinch-zoom";

inline constexpr std::array kEventNames = {
    kIndexingProgress, kModelDownloadProgress,
    kUpdateProgress,   kUpdateReady,
    kLibraryChanged,   kSettingsChanged,
    kFocusSearch,      kQuickQuery,
    kCaptureError,     kEditorLoad,
    kShortcutError,    kPinchZoom,
};

// Sends through `emitter` when there is one. A sender that fails (throws) is ignored: no page
// state is worth stopping the indexing or a download for.
inline void emit(const Emitter& emitter, std::string_view name, std::string payload_json) {
  if (!emitter) return;
  try {
    emitter(name, std::move(payload_json));
  } catch (...) {
  }
}

}  // namespace tavrine
