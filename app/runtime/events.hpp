#pragma once
// How the engine's threads tell the pages what happens: an event name and its JSON payload, handed
// to whoever shows the windows. The engine does not know the windows; the shell gives it a sender.

#include <functional>
#include <string>
#include <string_view>

namespace tavrine {

// Sends one event to every window. Engine code calls it through `emit`, which drops failures.
using Emitter = std::function<void(std::string_view name, std::string payload_json)>;

inline constexpr std::string_view kIndexingProgress = "indexing-progress";
inline constexpr std::string_view kModelDownloadProgress = "model-download-progress";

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
