// The indexing status the page shows, and the full rescan of the library folders.
#include <mutex>

#include "app/runtime/engine.hpp"
#include "engine/store/models.hpp"
#include "engine/store/scan.hpp"

namespace tavrine {

Result<Status> Engine::status() {
  Status s;
  {
    auto stored = stored_status.lock();
    s.message = stored->message;
    s.model_progress = stored->model_progress;
    s.active = stored->active;
  }
  // A read connection of its own: the status never waits for a write, nor for a search.
  ReadLock db = TRY(read(reading));
  Counts counts = TRY(db->counts());
  s.indexed = counts.indexed;
  s.pending = counts.pending;
  s.failed = counts.failed;
  s.paused = TRY(db->settings()).paused;
  s.models_ready = models::ready(models_dir());
  return s;
}

void Engine::show_note(StatusNote note, std::string_view message) {
  auto stored = stored_status.lock();
  stored->message = message;
  stored->note = note;
}

void Engine::clear_note(StatusNote note) {
  auto stored = stored_status.lock();
  if (stored->note != note) return;
  stored->message.clear();
  stored->note = StatusNote::None;
}

Result<void> Engine::reconcile(JobPriority priority) {
  std::unique_lock scanning = take_scan();
  // The scan writes through a connection of its own, so commands keep the primary one meanwhile.
  Database second = TRY(database.lock()->secondary());
  models::Manifest manifest = TRY(models::manifest());
  return library::scan(second, manifest.revision, priority, options.env);
}

}  // namespace tavrine
