// The background loop's passes: events in, settled paths queued, the watch list kept in step with
// the library folders, rescans (also when a folder that went away is back), one job, idle workers
// ended, progress out, the minute tick.
#include "app/runtime/loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/runtime/watcher.hpp"
#include "engine/store/models.hpp"
#include "engine/store/scan.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::loop {

namespace {

using Duration = MonoClock::duration;

// Carries the watcher's events from its thread to the loop.
struct Channel {
  std::mutex mutex;
  std::deque<Result<watcher::Event>> messages;
};

struct State {
  Engine& engine;
  const Options& o;
  std::shared_ptr<Channel> events = std::make_shared<Channel>();
  watcher::Watcher watcher;
  std::set<std::string> watched;
  std::unordered_set<std::string> pending;
  bool dirty = false;
  bool watcher_failed = false;
  bool folder_back = false;  // a folder marked unavailable can be listed again
  Instant last_event, last_rescan, last_progress, last_tick;
  Instant now() const { return engine.now(); }

  State(Engine& e, const Options& options) : engine(e), o(options) {
    watcher = watcher::create([channel = events](Result<watcher::Event> message) {
      std::lock_guard lock(channel->mutex);
      channel->messages.push_back(std::move(message));
    });
    // The thumbnails written into the data folder are the library's own output, never its input.
    (void)watcher::exclude(watcher, engine.data);
    Instant start = now();
    last_event = start;
    // Far enough back that the first pass rescans.
    last_rescan = start - o.periodic - std::chrono::seconds(1);
    last_progress = start;
    last_tick = start - (o.tick - o.first_tick);
  }

  // The time since `then`; never negative.
  Duration since(Instant then) const {
    Duration d = now() - then;
    return d < Duration::zero() ? Duration::zero() : d;
  }

  void receive() {
    std::deque<Result<watcher::Event>> messages;
    {
      std::lock_guard lock(events->mutex);
      messages.swap(events->messages);
    }
    for (auto& message : messages) {
      if (!message) {
        // The watcher has stopped reading the kernel's events; the folder step restarts it.
        watcher_failed = true;
        continue;
      }
      for (auto& path : message->paths) pending.insert(std::move(path));
      last_event = now();
      dirty = true;
    }
  }

  void queue_settled() {
    if (pending.empty() || since(last_event) <= o.settle) return;
    auto manifest = models::manifest();
    int64_t gone = 0;
    {
      auto db = engine.database.lock();
      // What went away first: a file renamed within the library then finds its old item absent,
      // which is the item it takes back when its new name is indexed.
      std::vector<const std::string*> there;
      for (const std::string& path : pending) {
        auto dropped = library::drop_if_vanished(*db, path, engine.options.env);
        if (dropped && *dropped > 0)
          gone += *dropped;
        else
          there.push_back(&path);
      }
      if (manifest)
        for (const std::string* path : there)
          (void)library::enqueue_file(*db, *path, manifest->revision, JobPriority::Changed, engine.options.env);
    }
    pending.clear();
    // The items left the library now rather than at the next rescan: the pages drop their tiles.
    if (gone > 0) emit(o.emit, kLibraryChanged, "null");
  }

  // Watches every library folder not watched yet. A folder that cannot be watched (it does not
  // exist yet) is tried again on the next pass; folders removed from the library stay watched,
  // and the enqueue filter turns their events away.
  void watch_folders() {
    auto db = engine.database.lock();
    auto folders = db->folders();
    if (!folders) return;
    std::vector<std::string> fresh;
    for (const Folder& folder : *folders) {
      // A folder that went away and is back (a disk mounted again) gets the rescan that resumes
      // its waiting jobs, and the watcher is started again to watch the tree now there.
      if (!folder.available && files::open(folder.path, O_RDONLY | O_DIRECTORY)) {
        folder_back = true;
        watcher_failed = true;
      }
      if (watched.contains(folder.path)) continue;
      // Each restart walks every watched tree again and misses what changes meanwhile, so the
      // watcher is only restarted for a folder that can be added.
      sys::Stat st = engine.options.env.stat(folder.path);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      fresh.push_back(folder.path);
    }
    if (fresh.empty() && !watcher_failed) return;
    watcher_failed = false;
    watcher::stop(watcher);
    for (const std::string& path : fresh)
      if (watcher::add(watcher, path)) watched.insert(path);
    // A watcher that could not start is started again on the next pass.
    if (!watcher::start(watcher)) watcher_failed = true;
  }

  void maybe_rescan() {
    bool due = folder_back || since(last_rescan) > o.periodic ||
               (dirty && since(last_event) > o.event_quiet && since(last_rescan) > o.event_rescan_gap);
    if (!due) return;
    (void)engine.reconcile(dirty || folder_back ? JobPriority::Rescan : JobPriority::Periodic);
    last_rescan = now();
    dirty = false;
    folder_back = false;
  }

  void end_idle_workers() {
    stop_idle_worker(engine.index_slot, now(), o.idle);
    stop_idle_worker(engine.query_slot, now(), o.idle);
  }

  void report_progress() {
    if (since(last_progress) <= o.progress) return;
    if (auto status = engine.status()) emit(o.emit, kIndexingProgress, to_json(*status));
    last_progress = now();
  }

  void minute_tick(const std::shared_ptr<Engine>& shared) {
    if (since(last_tick) <= o.tick) return;
    last_tick = now();
    auto settings = engine.database.lock()->settings();
    if (!settings || !settings->usage_pings || !settings->onboarded || !o.usage_ping) return;
    if (o.usage_ping_running->exchange(true)) return;
    try {
      std::thread([ping = o.usage_ping, running = o.usage_ping_running, shared] {
        try {
          ping(shared);
        } catch (...) {
        }
        running->store(false, std::memory_order_release);
      }).detach();
    } catch (const std::system_error&) {
      o.usage_ping_running->store(false, std::memory_order_release);
    }
  }

  // Whether the pass indexed a job.
  bool pass(const std::shared_ptr<Engine>& shared) {
    receive();
    queue_settled();
    watch_folders();
    maybe_rescan();
    Result<bool> indexed = engine.index_one();
    end_idle_workers();
    report_progress();
    minute_tick(shared);
    return indexed && *indexed;
  }
};

bool told_to_stop(const Engine& engine, Wake& wake) {
  std::lock_guard lock(wake.mutex);
  return wake.stop || engine.stopping.load();
}

}  // namespace

void run(std::shared_ptr<Engine> engine, Options options, std::shared_ptr<Wake> wake) {
  if (!wake) wake = std::make_shared<Wake>();
  {
    State state(*engine, options);
    while (!told_to_stop(*engine, *wake)) {
      bool indexed = false;
      try {
        indexed = state.pass(engine);
      } catch (...) {
        // Nothing ends the loop but `stopping`; a pass that threw is tried again.
      }
      // While jobs are waiting, the next pass follows at once: the pause is for an idle loop, and
      // a large folder would otherwise spend a third of its indexing time asleep. A job that
      // failed has paused already.
      if (indexed) continue;
      if (options.wait) {
        options.wait(options.pause);
      } else {
        std::unique_lock lock(wake->mutex);
        wake->cv.wait_for(lock, options.pause, [&] { return wake->stop || engine->stopping.load(); });
      }
    }
    watcher::stop(state.watcher);
  }
  engine.reset();
}

Result<Loop> start(std::shared_ptr<Engine> engine, Options options) {
  Loop loop;
  loop.engine = engine;
  loop.wake = std::make_shared<Wake>();
  try {
    loop.thread = std::thread(run, std::move(engine), std::move(options), loop.wake);
  } catch (const std::system_error& e) {
    return fail(os_error(e.code().value()));
  }
  return loop;
}

void stop(Loop& loop) {
  if (loop.engine) loop.engine->stopping.store(true);
  if (loop.wake) {
    std::lock_guard lock(loop.wake->mutex);
    loop.wake->stop = true;
    loop.wake->cv.notify_all();
  }
  if (loop.thread.joinable()) loop.thread.join();
  loop.engine.reset();
}

Loop& Loop::operator=(Loop&& other) noexcept {
  if (this != &other) {
    stop(*this);
    engine = std::move(other.engine);
    wake = std::move(other.wake);
    thread = std::move(other.thread);
  }
  return *this;
}

Loop::~Loop() { stop(*this); }

}  // namespace tavrine::loop
