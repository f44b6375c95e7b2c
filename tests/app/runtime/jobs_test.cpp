// Job processing: what is claimed and when, stable files, re-queued changes, analysis reuse, PDF
// pages and shortened documents, failures and their pause, cache eviction and the battery check.
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/runtime/engine.hpp"
#include "engine/media/library.hpp"
#include "engine/store/models.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::error_text;

struct JobRow {
  std::string state;
  int64_t attempts = 0;
  std::optional<std::string> error;
  int64_t mtime = 0, size = 0;
};

struct ItemRow {
  std::string hash;
  std::optional<int64_t> slot;
  int64_t present = 0, page = 0;
  std::string text;
};

// An Engine whose waits are recorded instead of slept; `during_sleep` runs in each wait.
struct Jobs : ::testing::Test {
  std::shared_ptr<std::mutex> sleeps_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<int64_t>> sleeps = std::make_shared<std::vector<int64_t>>();
  std::shared_ptr<std::function<void(int64_t)>> during_sleep = std::make_shared<std::function<void(int64_t)>>();
  fake::Fixture f{options()};
  Engine& engine = *f.engine;

  EngineOptions options() {
    EngineOptions o;
    o.env.sleep = [m = sleeps_mutex, s = sleeps, hook = during_sleep](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(*m);
        s->push_back(d.count());
      }
      if (*hook) (*hook)(d.count());
    };
    return o;
  }

  void SetUp() override {
    f.install_models();
    f.add_library_folder();
  }

  std::vector<int64_t> take_sleeps() {
    std::lock_guard lock(*sleeps_mutex);
    return std::exchange(*sleeps, {});
  }

  void queue(const std::string& path) {
    auto meta = testing::must(library::metadata(path));
    testing::must(engine.database.lock()->enqueue(path, f.library, meta.mtime, meta.size, JobPriority::Rescan,
                                                  models::revision()));
  }

  std::optional<JobRow> job(const std::string& path) {
    auto db = engine.database.lock();
    auto rows = testing::must(sqlite::query_all(
        testing::conn(*db), "SELECT state,attempts,error,mtime,size FROM jobs WHERE path=?1",
        [](const sqlite::Statement& s) {
          return JobRow{s.text(0), s.i64(1), s.opt_text(2), s.i64(3), s.i64(4)};
        },
        path));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  std::optional<ItemRow> item(const std::string& path) {
    auto db = engine.database.lock();
    auto rows = testing::must(sqlite::query_all(
        testing::conn(*db), "SELECT hash,vector_slot,present,page,text FROM images WHERE path=?1",
        [](const sqlite::Statement& s) {
          return ItemRow{s.text(0), s.opt_i64(1), s.i64(2), s.i64(3), s.text(4)};
        },
        path));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  void set_settings(const std::function<void(Settings&)>& change) {
    auto db = engine.database.lock();
    Settings s = testing::must(db->settings());
    change(s);
    testing::must(db->save_settings(s));
  }

  uintmax_t vector_bytes() { return std::filesystem::file_size(f.data + "/embeddings.bin"); }
};

TEST_F(Jobs, NothingIsClaimedWhilePausedOrWithoutModels) {
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  queue(a);

  set_settings([](Settings& s) { s.paused = true; });
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);
  set_settings([](Settings& s) { s.paused = false; });
  for (const char* name : {"vision.onnx", "text.onnx", "tokenizer.json"}) {
    std::filesystem::remove(f.data + "/models/" + name);
  }
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);
  EXPECT_EQ(job(a)->state, "pending");
  EXPECT_EQ(job(a)->attempts, 0);
  EXPECT_TRUE(f.log().starts.empty());

  f.install_models();
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);  // the queue is empty now
}

TEST_F(Jobs, UnreadableSettingsAreAnError) {
  f.break_settings();
  EXPECT_FALSE(engine.index_one());
}

TEST_F(Jobs, AnImageBecomesAnItemWithThumbnailAndEmbedding) {
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  queue(a);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);

  auto row = item(a);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->hash, testing::must(models::hash_file(a)));
  EXPECT_EQ(row->slot, 0);
  EXPECT_EQ(row->present, 1);
  EXPECT_EQ(row->text, "fake " + a);
  EXPECT_FALSE(job(a));
  EXPECT_TRUE(std::filesystem::exists(library::image_file(f.data, row->hash)));
  EXPECT_EQ(vector_bytes(), 2048u);
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});
  EXPECT_FALSE(engine.stored_status.lock()->active);
  auto log = f.log();
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_EQ(log.requests[0], to_json(WorkerRequest{request::Image{a}}));
}

TEST_F(Jobs, ActiveIsSetWhileTheJobRuns) {
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  queue(a);
  bool seen = false;
  *during_sleep = [&](int64_t) { seen = engine.stored_status.lock()->active; };
  ASSERT_OK(engine.index_one());
  EXPECT_TRUE(seen);
  EXPECT_FALSE(engine.stored_status.lock()->active);
}

TEST_F(Jobs, AGrowingFileFailsThreeTimesAndEndsFailed) {
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  queue(a);
  // The file grows during every stability wait, as while it is being written.
  *during_sleep = [&](int64_t ms) {
    if (ms == 200) {
      FILE* out = std::fopen(a.c_str(), "ab");
      std::fputs("more", out);
      std::fclose(out);
    }
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
    EXPECT_EQ(take_sleeps(), (std::vector<int64_t>{200, 1000})) << attempt;
    EXPECT_EQ(job(a)->attempts, attempt);
    EXPECT_EQ(job(a)->state, attempt < 3 ? "pending" : "failed");
    EXPECT_EQ(job(a)->error, std::string(kIndexFailure));
  }
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);
  EXPECT_TRUE(f.log().starts.empty());
  EXPECT_FALSE(item(a));
}

TEST_F(Jobs, AFileDeletedWhileQueuedIsDroppedNotFailed) {
  std::string a = f.file("a.jpg"), doc = f.file("doc.pdf"), mid = f.file("mid.jpg");
  fake::write_image(a, 10);
  fake::write_pdf(doc, 2);
  fake::write_image(mid, 20);
  for (const auto& path : {a, doc}) {
    queue(path);
    ASSERT_OK(engine.index_one());
  }
  ASSERT_TRUE(item(library::page_path(doc, 2)));
  // Changed, queued again, then deleted before their turn; one vanishes during its stability wait.
  for (const auto& path : {a, doc}) {
    ASSERT_OK(engine.database.lock()->enqueue(path, f.library, 5, 7, JobPriority::Rescan, models::revision()));
    std::filesystem::remove(path);
  }
  queue(mid);
  *during_sleep = [&](int64_t ms) {
    if (ms == 200) std::filesystem::remove(mid);
  };
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);
  for (const auto& path : {a, doc, mid}) EXPECT_FALSE(job(path)) << path;
  EXPECT_EQ(item(a)->present, 0);
  EXPECT_EQ(item(library::page_path(doc, 1))->present, 0);
  EXPECT_EQ(item(library::page_path(doc, 2))->present, 0);
  EXPECT_EQ(ASSERT_OK(engine.status()).failed, 0u);
  for (int64_t ms : take_sleeps()) EXPECT_NE(ms, 1000);  // no failure pause

  // Failed jobs of files deleted earlier go at the next rescan.
  std::string old = f.file("old.jpg");
  ASSERT_OK(engine.database.lock()->enqueue(old, f.library, 1, 1, JobPriority::Rescan, models::revision()));
  ASSERT_OK(sqlite::execute(testing::conn(*engine.database.lock()), "UPDATE jobs SET state='failed'"));
  EXPECT_EQ(ASSERT_OK(engine.status()).failed, 1u);
  ASSERT_OK(engine.reconcile(JobPriority::Rescan));
  EXPECT_EQ(ASSERT_OK(engine.status()).failed, 0u);
}

TEST_F(Jobs, AFullDiskIsAStateThatChargesNothingAndPassesByItself) {
  auto clock = std::make_shared<Instant>(Instant{} + 1000s);
  auto free = std::make_shared<std::optional<uint64_t>>();  // unknown: room enough
  engine.options.env.now = [clock] { return *clock; };
  engine.options.env.free_space = [free](const std::string&) { return *free; };
  std::string a = f.file("a.jpg"), b = f.file("b.jpg"), c = f.file("c.jpg");
  fake::write_image(a, 10);
  fake::write_image(b, 20);
  fake::write_image(c, 30);
  queue(a);
  ASSERT_TRUE(ASSERT_OK(engine.index_one()));
  ASSERT_EQ(vector_bytes(), 2048u);
  take_sleeps();

  // The disk fills up while b is analysed: its thumbnail cannot be written.
  std::string thumbnails = f.data + "/thumbnails";
  queue(b);
  queue(c);
  *during_sleep = [&](int64_t ms) {
    if (ms != 200) return;
    *free = 1 << 20;
    std::filesystem::rename(thumbnails, thumbnails + "-away");
    testing::write_file(thumbnails, "");
  };
  EXPECT_TRUE(ASSERT_OK(engine.index_one()));
  *during_sleep = nullptr;
  EXPECT_EQ(job(b)->state, "pending");
  EXPECT_EQ(job(b)->attempts, 0);
  EXPECT_EQ(vector_bytes(), 2048u);  // b's record was taken back
  Status status = ASSERT_OK(engine.status());
  EXPECT_EQ(status.message, kDiskFull);
  EXPECT_EQ(status.failed, 0u);
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});  // no failure pause

  // Nothing is claimed while it lasts, also once the pause is over and the disk is still full.
  EXPECT_FALSE(ASSERT_OK(engine.index_one()));
  *clock += 6s;
  EXPECT_FALSE(ASSERT_OK(engine.index_one()));
  EXPECT_EQ(job(b)->attempts, 0);
  EXPECT_EQ(job(c)->attempts, 0);

  // Space returns: after the (now longer) pause, indexing goes on by itself.
  std::filesystem::remove(thumbnails);
  std::filesystem::rename(thumbnails + "-away", thumbnails);
  *free = uint64_t(1) << 40;
  *clock += 6s;
  EXPECT_FALSE(ASSERT_OK(engine.index_one()));
  *clock += 5s;
  EXPECT_TRUE(ASSERT_OK(engine.index_one()));
  EXPECT_TRUE(ASSERT_OK(engine.index_one()));
  EXPECT_EQ(ASSERT_OK(engine.status()).message, "");
  EXPECT_EQ(item(a)->present, 1);
  EXPECT_EQ(item(b)->present, 1);
  EXPECT_EQ(item(c)->present, 1);
  EXPECT_EQ(vector_bytes(), 3 * 2048u);
}

// A failure of the full-disk kind is a full disk even when the free-space reading says otherwise
// (a quota, or a reading taken after space came back): its own, the database's, or the worker's.
TEST_F(Jobs, AFailureOfTheNoSpaceKindIsAFullDiskWhateverTheFreeSpaceReading) {
  engine.options.env.free_space = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);

  // The worker's (as when it runs out of room writing a page preview), on both tries.
  f.script({"nospace", "nospace"});
  queue(a);
  EXPECT_TRUE(ASSERT_OK(engine.index_one()));
  EXPECT_EQ(job(a)->state, "pending");
  EXPECT_EQ(job(a)->attempts, 0);
  EXPECT_EQ(ASSERT_OK(engine.status()).message, kDiskFull);
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});  // no failure pause

  // Its own: the embedding cannot be appended (the full-disk state is left behind first).
  engine.disk_full.reset();
  engine.clear_note(StatusNote::DiskFull);
  f.script({});
  engine.vectors.lock()->write_at = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_TRUE(ASSERT_OK(engine.index_one()));
  EXPECT_EQ(job(a)->state, "pending");
  EXPECT_EQ(job(a)->attempts, 0);
  EXPECT_EQ(ASSERT_OK(engine.status()).message, kDiskFull);
}

// A library folder that goes away (an unmounted disk, a renamed folder) is a state, not its jobs'
// fault: they wait without an attempt counted or a failure pause, the folder is shown unavailable,
// other folders index meanwhile, and its jobs are taken again once a rescan finds it back.
TEST_F(Jobs, AnUnreachableFolderIsAStateItsJobsWaitUnchargedWhileOthersIndex) {
  std::string other = f.dir.file("other");
  std::filesystem::create_directories(other);
  ASSERT_OK(engine.database.lock()->add_folder(other));
  std::vector<std::string> away, here;
  for (int k = 0; k < 3; ++k) {
    away.push_back(f.file("away" + std::to_string(k) + ".jpg"));
    here.push_back(other + "/here" + std::to_string(k) + ".jpg");
    fake::write_image(away.back(), uint8_t(10 + k));
    fake::write_image(here.back(), uint8_t(100 + k));
  }
  ASSERT_OK(engine.reconcile(JobPriority::Rescan));
  // The folder's jobs come first: the newest files are taken first.
  for (const auto& path : away) std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
  ASSERT_OK(engine.reconcile(JobPriority::Rescan));
  take_sleeps();

  std::filesystem::rename(f.library, f.library + "-unmounted");
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);  // only the absent folder's jobs are left
  for (const auto& path : here) EXPECT_EQ(item(path)->present, 1) << path;
  for (const auto& path : away) {
    ASSERT_TRUE(job(path)) << path;
    EXPECT_EQ(job(path)->state, "pending") << path;
    EXPECT_EQ(job(path)->attempts, 0) << path;
  }
  EXPECT_EQ(ASSERT_OK(engine.status()).failed, 0u);
  for (int64_t ms : take_sleeps()) EXPECT_NE(ms, 1000);  // no failure pause
  auto folders = ASSERT_OK(engine.database.lock()->folders());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].path, f.library);
  EXPECT_FALSE(folders[0].available);
  EXPECT_TRUE(folders[1].available);

  std::filesystem::rename(f.library + "-unmounted", f.library);
  ASSERT_OK(engine.reconcile(JobPriority::Periodic));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);
  for (const auto& path : away) EXPECT_EQ(item(path)->present, 1) << path;
  EXPECT_TRUE(ASSERT_OK(engine.database.lock()->folders())[0].available);
}

TEST_F(Jobs, AFileChangedSinceQueuingIsQueuedAgainWithoutAnAttempt) {
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  ASSERT_OK(engine.database.lock()->enqueue(a, f.library, 5, 7, JobPriority::Rescan, models::revision()));
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  auto meta = testing::must(library::metadata(a));
  auto row = job(a);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(row->mtime, meta.mtime);
  EXPECT_EQ(row->size, meta.size);
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});  // no pause
  EXPECT_TRUE(f.log().starts.empty());
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_TRUE(item(a));
}

TEST_F(Jobs, IdenticalContentReusesTheStoredAnalysisWithoutTheWorker) {
  std::string a = f.file("a.jpg"), b = f.file("b.jpg");
  fake::write_image(a, 10);
  std::filesystem::copy_file(a, b);
  queue(a);
  ASSERT_OK(engine.index_one());
  queue(b);
  ASSERT_OK(engine.index_one());
  auto first = item(a), copy = item(b);
  ASSERT_TRUE(first && copy);
  EXPECT_EQ(copy->hash, first->hash);
  EXPECT_EQ(copy->slot, first->slot);
  EXPECT_EQ(copy->text, first->text);
  EXPECT_EQ(f.log().requests.size(), 1u);
  EXPECT_EQ(vector_bytes(), 2048u);
  EXPECT_TRUE(std::filesystem::exists(library::image_file(f.data, copy->hash)));
}

TEST_F(Jobs, FailuresGoBackToTheQueueWithThePause) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool cloud = false;
    bool undecodable = false;  // the worker reads it, the thumbnail's decoder does not
    bool thumbnail = false;    // whether the failed job leaves its thumbnail
  } cases[] = {
      {"worker error", {"error Image or query inference failed: x", "error Image or query inference failed: x"}},
      {"no analysis", {"none", "none"}},
      {"cloud-only placeholder", {}, true},
      {"thumbnail fails", {}, false, true},
      // The thumbnail is written before the final check of the file, as for any image.
      {"changed during recognition", {"grow"}, false, false, true},
  };
  int n = 0;
  std::string thumbnails = library::thumbnail_dir(f.data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = f.file("f" + std::to_string(n++) + ".jpg");
    if (c.undecodable)
      testing::write_file(path, "not an image");
    else
      fake::write_image(path, uint8_t(40 + n));
    std::string hash = testing::must(models::hash_file(path));
    queue(path);
    f.script(c.script);
    if (c.cloud) engine.options.env.cloud_only = [](const std::string&) { return true; };
    EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
    engine.options.env.cloud_only = sys::real_env().cloud_only;
    auto row = job(path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "pending");
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->error, std::string(kIndexFailure));
    EXPECT_EQ(take_sleeps(), (std::vector<int64_t>{200, 1000}));
    EXPECT_FALSE(item(path));
    EXPECT_EQ(vector_bytes(), 0u);  // a record appended for the job was taken back
    // Nothing else in the thumbnail folder: no temporary file, no thumbnail of a failed analysis.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(thumbnails)) names.push_back(e.path().filename());
    EXPECT_EQ(names, c.thumbnail ? std::vector<std::string>{hash + ".jpg"} : std::vector<std::string>{});
    std::filesystem::remove(library::image_file(f.data, hash));
    testing::must(engine.database.lock()->fail_job(path, "x"));  // park it: attempts stay below 3
    testing::must(sqlite::execute(testing::conn(*engine.database.lock()), "DELETE FROM jobs WHERE path=?1", path));
  }
}

TEST_F(Jobs, PdfPagesBecomeItemsAndAShortenedPdfLeavesOnlyItsOwnPagesAbsent) {
  // Names that a LIKE pattern of "Re_ort.pdf#page=%" would also match, case folded or through "_".
  std::string shrinking = f.file("Re_ort.pdf"), upper = f.file("Report.pdf"), lower = f.file("report.pdf");
  for (const auto& path : {shrinking, upper, lower}) {
    fake::write_pdf(path, 3);
    queue(path);
    EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
    EXPECT_FALSE(job(path)) << path;
    for (int page = 1; page <= 3; ++page) {
      auto row = item(library::page_path(path, page));
      ASSERT_TRUE(row) << path << " " << page;
      EXPECT_EQ(row->page, page);
      EXPECT_EQ(row->present, 1);
      EXPECT_TRUE(std::filesystem::exists(library::page_file(f.data, row->hash, page, false)));
      EXPECT_TRUE(std::filesystem::exists(library::page_file(f.data, row->hash, page, true)));
    }
  }
  EXPECT_EQ(vector_bytes(), 9u * 2048);

  fake::write_pdf(shrinking, 2);
  fake::set_mtime(shrinking, 1'700'000'000);
  queue(shrinking);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_FALSE(job(shrinking));
  EXPECT_EQ(item(library::page_path(shrinking, 1))->present, 1);
  EXPECT_EQ(item(library::page_path(shrinking, 2))->present, 1);
  EXPECT_EQ(item(library::page_path(shrinking, 3))->present, 0);
  for (const auto& other : {upper, lower}) {
    EXPECT_EQ(item(library::page_path(other, 3))->present, 1) << other;
  }
}

TEST_F(Jobs, APdfThatFailsMidwayKeepsItsEarlierPages) {
  std::string doc = f.file("doc.pdf");
  fake::write_pdf(doc, 3);
  queue(doc);
  f.script(
      {"ok", "ok", "ok", "error Image or query inference failed: p3", "error Image or query inference failed: p3"});
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_TRUE(item(library::page_path(doc, 1)));
  EXPECT_TRUE(item(library::page_path(doc, 2)));
  EXPECT_FALSE(item(library::page_path(doc, 3)));
  EXPECT_EQ(job(doc)->state, "pending");
  EXPECT_EQ(job(doc)->error, std::string(kIndexFailure));

  std::string empty = f.file("empty.pdf");
  fake::write_pdf(empty, 1);
  testing::must(sqlite::execute(testing::conn(*engine.database.lock()), "DELETE FROM jobs"));
  queue(empty);
  f.script({"pages 0"});
  take_sleeps();
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(job(empty)->error, std::string(kIndexFailure));
  EXPECT_EQ(take_sleeps(), (std::vector<int64_t>{200, 1000}));
  EXPECT_FALSE(item(library::page_path(empty, 1)));
}

// A long PDF gives way between runs of pages: a file queued behind it is indexed before its last
// page, and each page is rendered and embedded once however often the document gave way.
TEST_F(Jobs, ALongPdfYieldsSoAFileQueuedBehindItIndexesBeforeItsLastPage) {
  constexpr int kPages = 40;
  std::string doc = f.file("long.pdf"), a = f.file("a.jpg");
  fake::write_pdf(doc, kPages);
  fake::write_image(a, 10);
  auto meta = testing::must(library::metadata(doc));
  // The document is the newest change, so it is claimed first.
  ASSERT_OK(
      engine.database.lock()->enqueue(doc, f.library, meta.mtime, meta.size, JobPriority::Changed, models::revision()));
  queue(a);

  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_TRUE(item(library::page_path(doc, 1)));
  EXPECT_FALSE(item(library::page_path(doc, kPages)));
  ASSERT_TRUE(job(doc));
  EXPECT_EQ(job(doc)->state, "pending");
  EXPECT_EQ(job(doc)->attempts, 0);
  EXPECT_EQ(ASSERT_OK(engine.status()).failed, 0u);

  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_TRUE(item(a));
  EXPECT_FALSE(item(library::page_path(doc, kPages)));

  while (ASSERT_OK(engine.index_one())) {
  }
  EXPECT_FALSE(job(doc));
  for (int page = 1; page <= kPages; ++page) {
    auto row = item(library::page_path(doc, page));
    ASSERT_TRUE(row) << page;
    EXPECT_EQ(row->present, 1) << page;
  }
  int renders = 0;
  for (const auto& request : f.log().requests) renders += request.find("\"type\":\"pdf_page\"") != std::string::npos;
  EXPECT_EQ(renders, kPages);
  EXPECT_EQ(vector_bytes(), (kPages + 1) * 2048u);
}

// A long PDF alone in the queue gives way at its next page to whoever waits for the scan lock (a
// rescan, clearing local data, an update's install), then goes on from where it stopped.
TEST_F(Jobs, ALongPdfGivesWayToWhoeverWaitsForTheScanLock) {
  constexpr int kPages = 40;
  std::string doc = f.file("long.pdf");
  fake::write_pdf(doc, kPages);
  queue(doc);
  auto pages_in = [&] {
    return testing::must(sqlite::query_row(testing::conn(*engine.database.lock()),
                                           "SELECT count(*) FROM images WHERE page>0 AND present=1",
                                           [](const sqlite::Statement& s) { return s.i64(0); }));
  };

  std::future<Result<bool>> running = std::async(std::launch::async, [&] { return engine.index_one(); });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       pages_in() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(pages_in(), 0);
  // A rescan wants the lock: it gets it before the document's last page.
  ASSERT_OK(engine.reconcile(JobPriority::Periodic));
  EXPECT_LT(pages_in(), kPages);
  EXPECT_EQ(ASSERT_OK(running.get()), true);
  ASSERT_TRUE(job(doc));
  EXPECT_EQ(job(doc)->state, "pending");
  EXPECT_EQ(job(doc)->attempts, 0);

  while (ASSERT_OK(engine.index_one())) {
  }
  EXPECT_FALSE(job(doc));
  EXPECT_EQ(pages_in(), kPages);
  int renders = 0;
  for (const auto& request : f.log().requests) renders += request.find("\"type\":\"pdf_page\"") != std::string::npos;
  EXPECT_EQ(renders, kPages);
}

TEST_F(Jobs, EveryTwoHundredAndFirstImageCommitTrimsTheCache) {
  std::string old = library::thumbnail_dir(f.data) + "/old.jpg";
  auto place = [&] { testing::write_file(old, std::string(4096, 'x')); };
  place();
  for (int i = 1; i <= 200; ++i) ASSERT_OK(engine.maybe_evict(0));
  EXPECT_TRUE(std::filesystem::exists(old));
  ASSERT_OK(engine.maybe_evict(0));  // the 201st
  EXPECT_FALSE(std::filesystem::exists(old));
  place();
  for (int i = 1; i <= 200; ++i) ASSERT_OK(engine.maybe_evict(0));
  EXPECT_TRUE(std::filesystem::exists(old));
  ASSERT_OK(engine.maybe_evict(0));  // the 402nd
  EXPECT_FALSE(std::filesystem::exists(old));
}

// While the worker handles one file, the first stability reading of the file likely to come next
// is taken; it stands in for that file's own first reading only when it is old enough and the file
// still reads the same.
TEST_F(Jobs, TheNextFilesFirstStabilityReadingOverlapsTheWorkersTime) {
  auto fake_now = std::make_shared<Instant>(Instant{} + 1000s);
  engine.options.env.now = [fake_now] { return *fake_now; };
  auto pending = [&](const std::vector<std::string>& paths) {
    for (const auto& p : paths)
      if (job(p)) return p;
    return std::string();
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds later;
    bool touch;  // the waiting file changes in between
    std::vector<int64_t> sleeps;
    bool after_pdf = false;  // the job before it is a PDF's
  } cases[] = {
      {"old enough and unchanged", 250ms, false, {}},
      {"too recent", 150ms, false, {200}},
      {"changed since", 250ms, true, {200}},
      {"after a PDF", 250ms, false, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = f.file("a" + std::to_string(n) + (c.after_pdf ? ".pdf" : ".jpg"));
    std::string b = f.file("b" + std::to_string(n) + ".jpg");
    if (c.after_pdf) {
      fake::write_pdf(a, 2);
      auto meta = testing::must(library::metadata(a));
      testing::must(engine.database.lock()->enqueue(a, f.library, meta.mtime, meta.size, JobPriority::Changed,
                                                    models::revision()));
      ++n;
    } else {
      fake::write_image(a, 10 + n++);
      queue(a);
    }
    fake::write_image(b, 10 + n++);
    queue(b);
    ASSERT_OK(engine.index_one());
    EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});
    std::string next = pending({a, b});
    ASSERT_FALSE(next.empty());
    if (c.touch) fake::write_image(next, 99);
    *fake_now += c.later;
    EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
    EXPECT_EQ(take_sleeps(), c.sleeps);
    if (!c.touch) {
      EXPECT_FALSE(job(next));
      EXPECT_TRUE(item(next));
    }
    while (ASSERT_OK(engine.index_one())) take_sleeps();
  }
}

TEST_F(Jobs, OnBatteryWithTheSaverOnEveryJobWaitsAndTheCheckIsCachedForAMinute) {
  std::string root = f.dir.file("power");
  testing::make_supplies(
      root, {{"AC", "Mains", "0", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Discharging", nullptr}});
  engine.options.env.on_battery = [root] { return sys::on_battery_power(root); };
  auto fake_now = std::make_shared<Instant>(Instant{} + 1000s);
  engine.options.env.now = [fake_now] { return *fake_now; };

  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  queue(a);
  set_settings([](Settings& s) { s.battery_saver = false; });
  ASSERT_OK(engine.index_one());
  EXPECT_FALSE(engine.battery.lock()->has_value()) << "the power state is not read with the saver off";
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{200});

  set_settings([](Settings& s) { s.battery_saver = true; });
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);  // nothing queued: the wait comes before the claim
  EXPECT_EQ(take_sleeps(), std::vector<int64_t>{500});

  // Plugged in: the cached answer holds for 60 seconds, then the supplies are read again.
  testing::make_supplies(root,
                         {{"AC", "Mains", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Charging", nullptr}});
  *fake_now += 59s;
  EXPECT_TRUE(engine.on_battery());
  *fake_now += 1s;
  EXPECT_FALSE(engine.on_battery());
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
