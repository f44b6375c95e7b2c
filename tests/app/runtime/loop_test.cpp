// The background loop on a real file watcher: files made in watched folders (and in folders made
// later) reach the queue and the index, renames and deletions reach the index from the watcher's
// own events (a renamed file keeping its item), paused settings take no job, progress events are
// spaced, idle workers are ended, the usage ping is started once at a time, a folder that goes
// away waits and comes back by itself, and the loop ends at once when told to.
#include "app/runtime/loop.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/runtime/engine.hpp"
#include "engine/media/library.hpp"
#include "engine/text/json.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits (bounded, so a fault fails instead of hanging) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = MonoClock::now() + limit;
  while (!done()) {
    if (MonoClock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The loop's time when a test drives it: it moves only when the loop waits between passes, by the
// pause it asks for, and each wait counts a pass, so a test waits for passes instead of sleeping.
struct TestClock {
  std::mutex mutex;
  std::condition_variable moved;
  Instant t = MonoClock::now();
  uint64_t passes = 0;

  Instant now() {
    std::lock_guard lock(mutex);
    return t;
  }
  void wait(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mutex);
      t += d;
      ++passes;
    }
    moved.notify_all();
    // Other threads (the watcher, the test) get the processor between passes.
    std::this_thread::yield();
  }
  uint64_t passes_so_far() {
    std::lock_guard lock(mutex);
    return passes;
  }
  // Waits (bounded) until `n` more passes than `since` have run.
  bool passes_after(uint64_t since, uint64_t n) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, 20s, [&] { return passes >= since + n; });
  }
  bool more_passes(uint64_t n) { return passes_after(passes_so_far(), n); }
};

// An engine and a loop on one test clock.
EngineOptions on_clock(const std::shared_ptr<TestClock>& clock, EngineOptions options = {}) {
  options.env.now = [clock] { return clock->now(); };
  return options;
}
loop::Options on_clock(const std::shared_ptr<TestClock>& clock, loop::Options o) {
  o.wait = [clock](std::chrono::milliseconds d) { clock->wait(d); };
  return o;
}

// What the pages would receive.
struct Events {
  struct Seen {
    std::string name;
    std::string payload;
    Instant at;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::function<Instant()> clock = [] { return MonoClock::now(); };

  Emitter emitter() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mutex);
      seen.push_back({std::string(name), std::move(payload), clock()});
    };
  }
  std::vector<Seen> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Intervals short enough for a test; the rescans after file activity stay out of the way unless a
// test asks for them.
loop::Options quick_options(Events& events) {
  loop::Options o;
  o.emit = events.emitter();
  o.pause = 20ms;
  o.settle = 100ms;
  o.progress = 200ms;
  o.event_quiet = 200ms;
  o.event_rescan_gap = 1h;
  o.periodic = 1h;
  return o;
}

struct JobRow {
  int64_t priority = 0, attempts = 0;
  std::string state;
};

std::optional<JobRow> job(Engine& engine, const std::string& path) {
  auto db = engine.database.lock();
  auto rows = testing::must(sqlite::query_all(
      testing::conn(*db), "SELECT priority,attempts,state FROM jobs WHERE path=?1",
      [](const sqlite::Statement& s) {
        return JobRow{s.i64(0), s.i64(1), s.text(2)};
      },
      path));
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// 1 when the item is present, 0 when it is marked absent, -1 when there is none.
int64_t presence(Engine& engine, const std::string& path) {
  auto db = engine.database.lock();
  auto rows = testing::must(sqlite::query_all(
      testing::conn(*db), "SELECT present FROM images WHERE path=?1",
      [](const sqlite::Statement& s) { return s.i64(0); }, path));
  return rows.empty() ? -1 : rows[0];
}

void save_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  auto db = engine.database.lock();
  Settings s = testing::must(db->settings());
  change(s);
  testing::must(db->save_settings(s));
}

std::optional<std::string> application() {
  std::string path = testing::test_binary_dir() + "/tavrine";
  if (!fs::exists(path)) return std::nullopt;
  return path;
}

TEST(Loop, NewFilesInWatchedFoldersAreIndexedThroughTheRealWorker) {
  auto program = application();
  if (!program) GTEST_SKIP() << "the application is not part of this build";
  EngineOptions options;
  options.executable = *program;
  fake::Fixture f(options);
  f.install_models();
  f.add_library_folder();
  Events events;
  auto running = ASSERT_OK(loop::start(f.engine, quick_options(events)));
  // The first pass has watched the folder and rescanned once the first report is out; nothing
  // rescans after that, so what follows can only come through the watcher.
  ASSERT_TRUE(eventually([&] { return !events.all().empty(); }));

  std::string top = f.file("top.jpg");
  fake::write_image(top, 90, 320, 200);
  fs::create_directories(f.file("later/deeper"));
  std::string deep = f.file("later/deeper/deep.jpg");
  fake::write_image(deep, 160, 320, 200);

  EXPECT_TRUE(eventually([&] { return presence(*f.engine, top) == 1 && presence(*f.engine, deep) == 1; }, 60s));
  EXPECT_FALSE(job(*f.engine, top));
  EXPECT_FALSE(job(*f.engine, deep));
  Status s = ASSERT_OK(f.engine->status());
  EXPECT_EQ(s.indexed, 2u);
  EXPECT_EQ(s.failed, 0u);
}

TEST(Loop, PausedIndexingQueuesChangesOnceWithPriorityTwoAndTakesNoJob) {
  auto clock = std::make_shared<TestClock>();
  fake::Fixture f(on_clock(clock));
  f.install_models();
  f.add_library_folder();
  save_settings(*f.engine, [](Settings& s) { s.paused = true; });
  Events events;
  auto running = ASSERT_OK(loop::start(f.engine, on_clock(clock, quick_options(events))));
  ASSERT_TRUE(eventually([&] { return !events.all().empty(); }));

  // A burst of writes to one file, and files that are not to be indexed.
  std::string image = f.file("burst.jpg");
  for (uint8_t shade : {10, 20, 30, 40}) fake::write_image(image, shade);
  testing::write_file(f.file("notes.txt"), "text");
  testing::write_file(f.file(".hidden.jpg"), "x");

  ASSERT_TRUE(eventually([&] { return job(*f.engine, image).has_value(); }));
  ASSERT_TRUE(clock->more_passes(20));  // several passes, past the settle time again
  auto queued = job(*f.engine, image);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->priority, 2);
  EXPECT_EQ(queued->state, "pending");
  EXPECT_EQ(queued->attempts, 0);
  Status s = ASSERT_OK(f.engine->status());
  EXPECT_EQ(s.pending, 1u);
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(f.log().starts.empty());  // no worker was asked for anything
}

TEST(Loop, ADeletedFileIsMarkedAbsentByTheRescanThatFileActivityStarts) {
  fake::Fixture f;
  f.install_models();
  f.add_library_folder();
  std::string keep = f.file("keep.jpg"), gone = f.file("gone.jpg");
  fake::write_image(keep, 50);
  fake::write_image(gone, 70);
  Events events;
  loop::Options o = quick_options(events);
  o.event_rescan_gap = 300ms;  // the periodic rescan stays an hour away
  auto running = ASSERT_OK(loop::start(f.engine, o));
  // The first pass's rescan queues both; the loop indexes them through the fake worker.
  ASSERT_TRUE(eventually([&] { return presence(*f.engine, keep) == 1 && presence(*f.engine, gone) == 1; }));

  fs::remove(gone);
  EXPECT_TRUE(eventually([&] { return presence(*f.engine, gone) == 0; }));
  EXPECT_EQ(presence(*f.engine, keep), 1);
}

// An item as the grid and the preview show it: its id, favourite, tags and collections.
struct Kept {
  int64_t id = 0;
  int64_t favorite = 0;
  std::string tags;
  std::vector<int64_t> collections;
  bool operator==(const Kept&) const = default;
};

void PrintTo(const Kept& k, std::ostream* out) {
  *out << "item " << k.id << " favourite " << k.favorite << " tags " << k.tags << " in " << k.collections.size()
       << " collections";
}

std::optional<Kept> kept_at(Engine& engine, const std::string& path) {
  auto db = engine.database.lock();
  auto rows = testing::must(sqlite::query_all(
      testing::conn(*db), "SELECT id,favorite,tags FROM images WHERE path=?1 AND present=1",
      [](const sqlite::Statement& s) {
        return Kept{s.i64(0), s.i64(1), s.text(2), {}};
      },
      path));
  if (rows.empty()) return std::nullopt;
  rows[0].collections = testing::must(db->collections_of(rows[0].id));
  return rows[0];
}

// Renames and deletions made outside the app reach the library through the watcher's own events,
// with no rescan at all: a renamed file, and the files of a renamed folder, keep their items with
// their favourites, tags and collections; a deleted file is gone from the library at once and the
// pages are told.
TEST(Loop, ARenameOrDeletionOutsideTheAppIsSeenFromTheWatchersOwnEvents) {
  fake::Fixture f;
  f.install_models();
  f.add_library_folder();
  fs::create_directories(f.file("sub"));
  fs::create_directories(f.file("album"));
  std::string before = f.file("before.jpg"), after = f.file("sub/after.jpg"), gone = f.file("gone.jpg");
  std::string in_album = f.file("album/inside.jpg"), in_renamed = f.file("album 2024/inside.jpg");
  fake::write_image(before, 30);
  fake::write_image(gone, 60);
  fake::write_image(in_album, 90);
  Events events;
  auto running = ASSERT_OK(loop::start(f.engine, quick_options(events)));  // rescans only at its start
  ASSERT_TRUE(eventually(
      [&] { return kept_at(*f.engine, before) && kept_at(*f.engine, gone) && kept_at(*f.engine, in_album); }));

  {
    auto db = f.engine->database.lock();
    ASSERT_OK(db->create_collection("Receipts"));
    int64_t collection = ASSERT_OK(db->collections()).at(0).id;
    for (const std::string& path : {before, in_album}) {
      int64_t id = ASSERT_OK(sqlite::query_row(
          testing::conn(*db), "SELECT id FROM images WHERE path=?1",
          [](const sqlite::Statement& s) { return s.i64(0); }, path));
      ASSERT_OK(db->set_favorite(id, true));
      ASSERT_OK(db->set_tags(id, {"paid"}));
      ASSERT_OK(db->collect(id, collection));
    }
  }
  Kept file = *kept_at(*f.engine, before), folder = *kept_at(*f.engine, in_album);
  ASSERT_EQ(file.favorite, 1);
  ASSERT_EQ(file.collections.size(), 1u);
  size_t seen = events.all().size();

  fs::rename(before, after);
  fs::rename(f.file("album"), f.file("album 2024"));
  fs::remove(gone);

  EXPECT_TRUE(eventually([&] { return !kept_at(*f.engine, gone); }));
  EXPECT_TRUE(eventually([&] { return kept_at(*f.engine, after) && kept_at(*f.engine, in_renamed); }, 60s));
  EXPECT_EQ(kept_at(*f.engine, after), file);
  EXPECT_EQ(kept_at(*f.engine, in_renamed), folder);
  EXPECT_EQ(presence(*f.engine, before), -1);  // the item moved with its file
  EXPECT_EQ(presence(*f.engine, in_album), -1);
  EXPECT_EQ(presence(*f.engine, gone), 0);
  EXPECT_EQ(ASSERT_OK(f.engine->status()).indexed, 2u);
  auto all = events.all();
  EXPECT_TRUE(std::any_of(all.begin() + long(seen), all.end(),
                          [](const Events::Seen& e) { return e.name == "library-changed" && e.payload == "null"; }));
}

TEST(Loop, AFolderThatAppearsLaterIsWatchedFromThenOn) {
  auto clock = std::make_shared<TestClock>();
  fake::Fixture f(on_clock(clock));
  f.install_models();
  std::string later = f.dir.file("not-yet");
  testing::must(f.engine->database.lock()->add_folder(later));
  save_settings(*f.engine, [](Settings& s) { s.paused = true; });
  Events events;
  auto running = ASSERT_OK(loop::start(f.engine, on_clock(clock, quick_options(events))));
  ASSERT_TRUE(eventually([&] { return events.all().size() >= 2; }));  // passes with the folder missing

  fs::create_directories(later);
  // The watcher reports only what changes after it starts: write until a file comes through,
  // each time letting more passes run than the quiet period that lets changes settle.
  int n = 0;
  EXPECT_TRUE(eventually([&] {
    fake::write_image(later + "/shot" + std::to_string(n++) + ".jpg", 99);
    EXPECT_TRUE(clock->more_passes(10));
    return ASSERT_OK(f.engine->status()).pending > 0;
  }));
}

// A library folder renamed away with its files queued: none of its jobs is charged or failed,
// another folder indexes meanwhile, and once it is back its files are indexed by themselves, long
// before the periodic rescan and without a retry asked for.
TEST(Loop, AFolderThatGoesAwayWaitsUnchargedAndIndexesByItselfWhenItIsBack) {
  fake::Fixture f;
  f.install_models();
  f.add_library_folder();
  std::string other = f.dir.file("other");
  fs::create_directories(other);
  testing::must(f.engine->database.lock()->add_folder(other));
  std::vector<std::string> away, here;
  for (int k = 0; k < 3; ++k) {
    away.push_back(f.file("away" + std::to_string(k) + ".jpg"));
    here.push_back(other + "/here" + std::to_string(k) + ".jpg");
    fake::write_image(away.back(), uint8_t(10 + k));
    fake::write_image(here.back(), uint8_t(100 + k));
  }
  save_settings(*f.engine, [](Settings& s) { s.paused = true; });
  Events events;
  auto running = ASSERT_OK(loop::start(f.engine, quick_options(events)));
  ASSERT_TRUE(eventually([&] { return ASSERT_OK(f.engine->status()).pending == 6; }));

  fs::rename(f.library, f.library + "-unmounted");
  save_settings(*f.engine, [](Settings& s) { s.paused = false; });
  auto library_available = [&] {
    auto folders = testing::must(f.engine->database.lock()->folders());
    return folders.at(0).path == f.library && folders.at(0).available;
  };
  EXPECT_TRUE(eventually([&] {
    return !library_available() &&
           std::ranges::all_of(here, [&](const std::string& path) { return presence(*f.engine, path) == 1; });
  }));
  for (const auto& path : away) {
    auto queued = job(*f.engine, path);
    ASSERT_TRUE(queued) << path;
    EXPECT_EQ(queued->state, "pending") << path;
    EXPECT_EQ(queued->attempts, 0) << path;
  }
  EXPECT_EQ(ASSERT_OK(f.engine->status()).failed, 0u);

  fs::rename(f.library + "-unmounted", f.library);
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(away, [&](const std::string& path) { return presence(*f.engine, path) == 1; });
  }));
  EXPECT_TRUE(library_available());
  EXPECT_EQ(ASSERT_OK(f.engine->status()).failed, 0u);
}

TEST(Loop, ProgressIsReportedAtMostOncePerIntervalWithTheStatus) {
  auto clock = std::make_shared<TestClock>();
  fake::Fixture f(on_clock(clock));
  Events events;
  events.clock = [clock] { return clock->now(); };
  Instant started = clock->now();
  auto running = ASSERT_OK(loop::start(f.engine, on_clock(clock, quick_options(events))));
  ASSERT_TRUE(eventually([&] { return events.all().size() >= 4; }));
  loop::stop(running);

  auto seen = events.all();
  EXPECT_GT(seen[0].at - started, 200ms);
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].name, "indexing-progress");
    EXPECT_EQ(seen[k].payload, to_json(testing::must(f.engine->status())));
    if (k > 0) {
      EXPECT_GT(seen[k].at - seen[k - 1].at, 200ms);
    }
  }
}

TEST(Loop, StopsAtOnceWhenToldAndLetsTheEngineGo) {
  fake::Fixture f;
  Events events;
  loop::Options o = quick_options(events);
  o.pause = 1h;
  auto running = ASSERT_OK(loop::start(f.engine, o));
  ASSERT_TRUE(eventually([&] { return f.engine.use_count() == 3; }));  // the thread holds its share
  Instant asked = MonoClock::now();
  loop::stop(running);
  EXPECT_LT(MonoClock::now() - asked, 5s);  // not an hour's sleep
  EXPECT_TRUE(f.engine->stopping.load());
  EXPECT_EQ(f.engine.use_count(), 1);

  // Setting the flag alone ends a loop within its pause.
  auto clock = std::make_shared<TestClock>();
  fake::Fixture g(on_clock(clock));
  std::thread t(loop::run, g.engine, on_clock(clock, quick_options(events)), nullptr);
  ASSERT_TRUE(clock->more_passes(2));
  g.engine->stopping = true;
  t.join();
  EXPECT_EQ(g.engine.use_count(), 1);
}

TEST(Loop, IdleWorkersAreEndedUnlessTheirSlotIsBusy) {
  auto clock = std::make_shared<TestClock>();
  fake::Fixture f(on_clock(clock));
  Engine& engine = *f.engine;
  ASSERT_OK(engine.request_in(engine.index_slot, WorkerRole::Index, request::Warm{}));
  ASSERT_OK(engine.request_in(engine.query_slot, WorkerRole::Query, request::Text{"q"}));
  Events events;
  loop::Options o = quick_options(events);
  o.idle = 300ms;

  std::unique_lock busy(engine.index_slot.mutex);  // a request under way on the index slot
  auto running = ASSERT_OK(loop::start(f.engine, on_clock(clock, o)));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(engine.query_slot.mutex);
    return !engine.query_slot.worker.has_value();
  }));
  EXPECT_TRUE(engine.index_slot.worker.has_value());
  busy.unlock();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(engine.index_slot.mutex);
    return !engine.index_slot.worker.has_value();
  }));
}

TEST(Loop, TheUsagePingStartsOnlyWhenOnboardedWithPingsOnAndNeverTwiceAtOnce) {
  auto clock = std::make_shared<TestClock>();
  fake::Fixture f(on_clock(clock));
  Events events;
  loop::Options o = quick_options(events);
  o.tick = 50ms;
  o.first_tick = 20ms;
  struct Pings {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
  };
  auto pings = std::make_shared<Pings>();
  o.usage_ping = [pings](std::shared_ptr<Engine>) {
    std::unique_lock lock(pings->mutex);
    ++pings->started;
    pings->cv.wait(lock, [&] { return pings->release; });
  };
  auto started = [&] {
    std::lock_guard lock(pings->mutex);
    return pings->started;
  };

  save_settings(*f.engine, [](Settings& s) {
    s.onboarded = false;
    s.usage_pings = true;
  });
  auto running = ASSERT_OK(loop::start(f.engine, on_clock(clock, o)));
  ASSERT_TRUE(clock->more_passes(15));  // several ticks
  EXPECT_EQ(started(), 0);

  save_settings(*f.engine, [](Settings& s) { s.onboarded = true; });
  ASSERT_TRUE(eventually([&] { return started() == 1; }));
  ASSERT_TRUE(clock->more_passes(15));  // ticks while the first ping runs
  EXPECT_EQ(started(), 1);
  {
    std::lock_guard lock(pings->mutex);
    pings->release = true;
    pings->cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return started() >= 2; }));

  save_settings(*f.engine, [](Settings& s) { s.usage_pings = false; });
  // A tick that may have begun before the change has ended, and a ping it started has counted.
  ASSERT_TRUE(clock->more_passes(2));
  ASSERT_TRUE(eventually([&] { return !o.usage_ping_running->load(); }));
  int now = started();
  ASSERT_TRUE(clock->more_passes(15));
  EXPECT_EQ(started(), now);
  loop::stop(running);
  EXPECT_TRUE(eventually([&] { return !o.usage_ping_running->load(); }));
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
