// Job processing: one queued file at a time becomes one item (an image) or one item a page (a
// PDF), through a stored analysis of identical content or the "index" worker; and the battery
// check and thumbnail-cache trimming that go with it.
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "app/runtime/engine.hpp"
#include "engine/media/images.hpp"
#include "engine/media/library.hpp"
#include "engine/store/models.hpp"

namespace tavrine {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kEvictEvery = 200;  // the counter's value before the 201st commit

bool same(const library::FileMeta& a, const library::FileMeta& b) { return a.mtime == b.mtime && a.size == b.size; }

// Whether the queued file is gone, or is no longer a regular file, while its library folder is
// still there. A folder that cannot be reached (an unmounted disk) says nothing about its files.
bool vanished(const Engine& engine, const Job& job) {
  const sys::Env& env = engine.options.env;
  sys::Stat folder = env.stat(job.folder);
  if (!folder || !S_ISDIR(folder->st_mode)) return false;
  sys::Stat file = env.stat(job.path);
  if (!file) return file.error() == ENOENT || file.error() == ENOTDIR;
  return !S_ISREG(file->st_mode);
}

// Whether the job's library folder cannot be reached (an unmounted disk, a renamed folder).
bool unreachable(const Engine& engine, const Job& job) {
  sys::Stat folder = engine.options.env.stat(job.folder);
  return !folder || !S_ISDIR(folder->st_mode);
}

void set_active(Engine& engine, bool active) { engine.stored_status.lock()->active = active; }

// The bytes free for us on the data folder's file system; none when unknown.
std::optional<uint64_t> free_space(const Engine& engine) { return engine.options.env.free_space(engine.data); }

// Takes the first stability reading of the job likely to come next, so that its wait overlaps the
// worker's time on this one. Nothing depends on it: a missing or failed reading, another job
// coming next, or a reading that no longer matches only means the full wait.
void precheck_next(Engine& engine) {
  engine.precheck.reset();
  auto next = engine.database.lock()->peek_job();
  if (!next || !*next) return;
  auto meta = library::metadata(**next);
  if (!meta) return;
  engine.precheck = Precheck{**next, *meta, engine.now()};
}

// Stores a fresh embedding of the item at `item_path`. Content recognised again (its text read
// again, a new index revision) keeps the record its item already has, so the vector file grows
// only with the library; other content gets a new record, whose slot is left in `appended` for a
// failed commit to take back.
Result<int64_t> store_embedding(Engine& engine, const std::string& item_path, const std::string& hash,
                                std::span<const float> embedding, std::optional<uint64_t>& appended) {
  std::optional<int64_t> own = TRY(engine.database.lock()->own_vector_slot(item_path, hash));
  auto vectors = engine.vectors.lock();
  if (own && *own >= 0) {
    Result<void> replaced = vectors->replace(uint64_t(*own), embedding);
    if (replaced) return *own;
    // A record the file no longer holds (its end was lost) is made anew.
    if (replaced.error().kind != ErrorKind::NotFound) return fail(replaced.error());
  }
  appended = TRY(vectors->append(embedding));
  return int64_t(*appended);
}

// The pages a PDF indexes in one turn before it gives way to the files queued after it; a page
// costs a second or more of recognition, so one document never holds the queue for long.
constexpr uint64_t kPdfPagesPerTurn = 8;
// More documents than this waiting half done means most were deleted or changed meanwhile: their
// progress is forgotten and each starts again from its first page.
constexpr size_t kPdfProgressKept = 64;

Result<void> index_pdf_pages(Engine& engine, const Job& job, const library::FileMeta& first, PdfProgress& progress) {
  precheck_next(engine);
  if (progress.pages == 0) {
    WorkerResponse counted = TRY(engine.request_in(engine.index_slot, WorkerRole::Index, request::PdfPages{job.path}));
    progress.pages = counted.pages.value_or(0);
    if (progress.pages == 0) return fail("PDF has no pages");
  }
  const uint64_t pages = progress.pages;
  const std::string& hash = progress.hash;

  const uint64_t start = progress.done;
  for (uint64_t n = start + 1; n <= pages; ++n) {
    std::string preview = library::page_file(engine.data, hash, int64_t(n), true);
    std::string thumb = library::page_file(engine.data, hash, int64_t(n), false);
    WorkerResponse reply =
        TRY(engine.request_in(engine.index_slot, WorkerRole::Index, request::PdfPage{job.path, n, preview}));
    if (!reply.analysis) return fail("Worker returned no page analysis");
    library::Image page = TRY(library::decode(preview));
    TRY(library::write_thumbnail(library::to_rgb8(page), thumb, 480, 360));
    Job item = job;
    item.path = library::page_path(job.path, int64_t(n));
    std::optional<uint64_t> appended;
    int64_t slot = TRY(store_embedding(engine, item.path, hash, reply.analysis->embedding, appended));
    if (auto committed =
            engine.database.lock()->commit_page(item, hash, *reply.analysis, slot, progress.revision, int64_t(n));
        !committed) {
      if (appended) (void)engine.vectors.lock()->take_back(*appended);
      return committed;
    }
    progress.done = n;
    // Its turn is over when someone waits for the scan lock (a rescan, the clearing of local data,
    // an update's install), or after a run of pages when other files wait: the document goes
    // behind them and goes on later.
    bool waited_for = engine.scan_waiting.load() > 0;
    if (n < pages && (waited_for || n - start == kPdfPagesPerTurn)) {
      auto db = engine.database.lock();
      if (waited_for || TRY(db->peek_job())) {
        engine.pdf_progress.insert_or_assign(job.path, progress);
        return db->yield_job(job.path);
      }
    }
  }

  library::FileMeta after = TRY(library::metadata(job.path));
  if (!same(after, first)) return fail("PDF changed during recognition");

  // Pages beyond a shortened document stop being present.
  auto db = engine.database.lock();
  TRY(db->mark_pages_absent(job.path, int64_t(pages)));
  return db->finish_job(job.path);
}

// Indexes a PDF's pages, going on from where its last turn stopped when its content and the
// models are the same and the pages of those turns are still in the library: a folder removed
// meanwhile, or the local data cleared, took them, and the document then starts again.
Result<void> index_pdf(Engine& engine, const Job& job, const library::FileMeta& first, const std::string& hash,
                       const std::string& revision) {
  PdfProgress progress{hash, revision, 0, 0};
  if (auto kept = engine.pdf_progress.extract(job.path);
      kept && kept.mapped().hash == hash && kept.mapped().revision == revision &&
      TRY(engine.database.lock()->pages_present(job.path, hash, revision, kept.mapped().done)) == kept.mapped().done)
    progress = std::move(kept.mapped());
  if (engine.pdf_progress.size() >= kPdfProgressKept) engine.pdf_progress.clear();
  return index_pdf_pages(engine, job, first, progress);
}

// The thumbnail of an image made on a thread of its own while the worker analyses the image, so
// that its decoding, encoding and flush add nothing to the job's time. Dropping it waits for the
// thread and deletes what it wrote, unless `finish` gave the thumbnail its final name.
struct ThumbnailOnTheSide {
  std::future<Result<library::StagedThumbnail>> staged;

  ThumbnailOnTheSide(std::string source, std::string path) {
    auto make = [source = std::move(source), path = std::move(path)] { return library::stage_thumbnail(source, path); };
    try {
      staged = std::async(std::launch::async, make);
    } catch (const std::system_error&) {
      // No thread to be had: it is made when it is needed, as if none had been asked for.
      staged = std::async(std::launch::deferred, make);
    }
  }

  // The thumbnail under its final name, or the error that stopped it.
  Result<void> finish() { return library::place(TRY(staged.get())); }
};

Result<void> index_image(Engine& engine, const Job& job, const library::FileMeta& first, const std::string& hash,
                         const std::string& revision, uint64_t cache_mb) {
  std::optional<CachedAnalysis> cached = TRY(engine.database.lock()->cached_analysis(hash, revision));
  std::string thumbnail = library::image_file(engine.data, hash);
  Analysis analysis;
  std::optional<int64_t> slot;
  std::optional<uint64_t> appended;  // a record of this job's own, taken back if it is not committed
  // Made beside the worker's analysis; it takes its final name only once the analysis and its
  // record are in, where it would otherwise have been written, so a failed analysis leaves no
  // thumbnail behind.
  std::optional<ThumbnailOnTheSide> side;
  if (cached) {
    analysis = std::move(cached->analysis);
    slot = cached->vector_slot;
  } else {
    precheck_next(engine);
    side.emplace(job.path, thumbnail);
    WorkerResponse reply = TRY(engine.request_in(engine.index_slot, WorkerRole::Index, request::Image{job.path}));
    if (!reply.analysis) return fail("Worker returned no image analysis");
    analysis = std::move(*reply.analysis);
    slot = TRY(store_embedding(engine, job.path, hash, analysis.embedding, appended));
  }
  auto commit = [&]() -> Result<void> {
    if (side)
      TRY(side->finish());
    else
      TRY(library::thumbnail(job.path, thumbnail));
    library::FileMeta after = TRY(library::metadata(job.path));
    if (!same(after, first)) return fail("Image changed during recognition");
    return engine.database.lock()->commit_page(job, hash, analysis, slot, revision, 0);
  };
  if (auto committed = commit(); !committed) {
    if (appended) (void)engine.vectors.lock()->take_back(*appended);
    return committed;
  }
  return engine.maybe_evict(cache_mb);
}

// Whether a failure came from a full disk: an error of that kind (the database's, the system's for
// a write, or the worker's), or little room left on the data folder's file system.
bool out_of_space(Engine& engine, const Error& error) {
  if (error.kind == ErrorKind::NoSpace) return true;
  std::optional<uint64_t> free = free_space(engine);
  return free && *free < kDiskReserve;
}

Result<void> index_job(Engine& engine, const Job& job, const Settings& settings) {
  // The file must hold still for 200 ms: two readings that far apart must agree. A reading taken
  // while the worker handled the previous job serves as the first when it is old enough.
  constexpr milliseconds kStable{200};
  std::optional<Precheck> pre = std::exchange(engine.precheck, std::nullopt);
  library::FileMeta first = TRY(library::metadata(job.path));
  library::FileMeta second = first;
  if (!pre || pre->path != job.path || !same(pre->meta, first) || engine.now() - pre->at < kStable) {
    engine.sleep(kStable);
    second = TRY(library::metadata(job.path));
  }
  if (!same(first, second)) return fail("Image is still changing");

  if (second.mtime != job.mtime || second.size != job.size) {
    // Changed since it was queued: back in the queue with the new facts, no attempt counted.
    return engine.database.lock()->requeue_job(job.path, second.mtime, second.size);
  }
  if (engine.options.env.cloud_only(job.path)) return fail("Cloud placeholder skipped");
  std::string hash = TRY(models::hash_file(job.path));
  std::string revision = TRY(models::manifest()).revision;
  if (library::is_pdf(job.path)) return index_pdf(engine, job, second, hash, revision);
  return index_image(engine, job, second, hash, revision, settings.cache_mb);
}

}  // namespace

bool Engine::on_battery() {
  auto cached = battery.lock();
  Instant t = now();
  if (*cached && t - (*cached)->at < std::chrono::seconds(60)) return (*cached)->on_battery;
  bool answer = options.env.on_battery();
  *cached = BatteryCheck{t, answer};
  return answer;
}

Result<void> Engine::maybe_evict(uint64_t limit_mb) {
  uint64_t before = thumbnail_commits.fetch_add(1);
  if (before < kEvictEvery) return {};
  thumbnail_commits.store(0);
  return library::evict_cache(library::thumbnail_dir(data), limit_mb);
}

bool Engine::room_to_index() {
  if (disk_full && now() < disk_full->next_look) return false;
  std::optional<uint64_t> free = free_space(*this);
  if (!free || *free >= kDiskReserve) {
    if (disk_full) {
      if (disk_full->parked) (void)database.lock()->unclaim_job(*disk_full->parked);
      disk_full.reset();
      clear_note(StatusNote::DiskFull);
    }
    return true;
  }
  disk_ran_full();
  return false;
}

void Engine::disk_ran_full() {
  using std::chrono::seconds;
  if (!disk_full) disk_full = DiskFull{};
  // 5 s, 10 s, 20 s, ... up to 5 minutes between looks.
  disk_full->pause = std::min(seconds(300), disk_full->pause == seconds(0) ? seconds(5) : disk_full->pause * 2);
  disk_full->next_look = now() + disk_full->pause;
  show_note(StatusNote::DiskFull, kDiskFull);
}

Result<bool> Engine::index_one() {
  // Whoever waits for the scan lock goes before the next job.
  for (uint32_t waiting = scan_waiting.load(); waiting > 0; waiting = scan_waiting.load()) scan_waiting.wait(waiting);
  std::lock_guard scanning(scan);
  Settings settings = TRY(database.lock()->settings());
  if (settings.paused) return false;
  if (!models::ready(models_dir())) return false;
  if (!room_to_index()) return false;
  if (settings.battery_saver && on_battery()) sleep(milliseconds(500));

  Result<std::optional<Job>> claimed = database.lock()->next_job();
  if (!claimed) {
    if (out_of_space(*this, claimed.error())) disk_ran_full();
    return fail(claimed.error());
  }
  std::optional<Job> job = *std::move(claimed);
  if (!job) return false;

  set_active(*this, true);
  Result<void> outcome = index_job(*this, *job, settings);
  set_active(*this, false);
  if (outcome) return true;
  // A file deleted while it waited is no failure: there is nothing left to index.
  if (vanished(*this, *job)) {
    TRY(database.lock()->drop_vanished(job->path, job->folder, VanishedItems::Every));
    return true;
  }
  // A library folder that went away is a state, not the job's fault: the folder is shown
  // unavailable and its jobs wait without an attempt while other folders index, until the
  // background loop's rescan finds it back.
  if (unreachable(*this, *job)) {
    auto db = database.lock();
    TRY(db->set_folder_available(job->folder, false));
    TRY(db->unclaim_job(job->path));
    return true;
  }
  // A full disk is a state, not the job's fault: it goes back to the queue without an attempt.
  if (out_of_space(*this, outcome.error())) {
    disk_ran_full();
    if (!database.lock()->unclaim_job(job->path)) disk_full->parked = job->path;
    return true;
  }

  TRY(database.lock()->fail_job(job->path, kIndexFailure));
  sleep(milliseconds(1000));
  return true;
}

}  // namespace tavrine
