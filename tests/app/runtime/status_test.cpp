// The status record and the rescan under the scan lock.
#include <atomic>
#include <filesystem>
#include <thread>

#include "app/runtime/engine.hpp"
#include "engine/media/library.hpp"
#include "engine/store/models.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::error_text;

TEST(EngineStatus, AssemblesCountsSettingsModelsAndTheStoredValues) {
  fake::Fixture f;
  Engine& engine = *f.engine;
  Status s = ASSERT_OK(engine.status());
  // A fresh library has no jobs, images or model files, so the assembled status must equal a
  // default-constructed one in every field that the comparison covers.
  EXPECT_EQ(s, Status{});

  {
    // The block ends the database lock before status() is called again below.
    auto db = engine.database.lock();
    ASSERT_OK(db->enqueue("/l/a.png", "/l", 1, 1, JobPriority::Periodic, "r"));
    ASSERT_OK(db->enqueue("/l/b.png", "/l", 1, 1, JobPriority::Periodic, "r"));
    ASSERT_OK(db->enqueue("/l/c.png", "/l", 1, 1, JobPriority::Periodic, "r"));
    // Three jobs were queued; failing this one leaves two pending, which gives the counts 2 and 1
    // checked below.
    ASSERT_OK(sqlite::execute(testing::conn(*db), "UPDATE jobs SET state='failed' WHERE path='/l/c.png'"));
    // This page is committed directly and had no job, so it adds one to the indexed count without
    // changing the pending one.
    ASSERT_OK(db->commit_page(Job{"/l/d.png", "/l", 1, 1}, "h", Analysis{}, std::nullopt, "r", 0));
    Settings settings = ASSERT_OK(db->settings());
    settings.paused = true;
    ASSERT_OK(db->save_settings(settings));
  }
  {
    auto stored = engine.stored_status.lock();
    stored->message = "Downloading vision.onnx";
    stored->model_progress = 0.25f;
    stored->active = true;
  }
  // Model files of the exact sizes count as ready; their content is never hashed.
  for (const auto& file : ASSERT_OK(models::manifest()).files) {
    std::string path = f.data + "/models/" + file.id;
    testing::write_file(path, "");
    // Growing the empty file gives it the manifest's byte count with no real content, which is
    // enough because readiness goes by size.
    std::filesystem::resize_file(path, file.bytes);
  }

  s = ASSERT_OK(engine.status());
  EXPECT_EQ(s.indexed, 1u);
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.models_ready);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.message, "Downloading vision.onnx");
  EXPECT_EQ(s.model_progress, 0.25f);
  // Reading the status leaves the stored message alone.
  EXPECT_EQ(ASSERT_OK(engine.status()).message, "Downloading vision.onnx");

  // Removing one file is enough: readiness needs the whole manifest's files in place, and it is
  // worked out again on each call, not remembered.
  std::filesystem::remove(f.data + "/models/text.onnx");
  EXPECT_FALSE(ASSERT_OK(engine.status()).models_ready);
}

TEST(EngineStatus, UnreadableSettingsFailInsteadOfReportingDefaults) {
  fake::Fixture f;
  f.break_settings();
  EXPECT_FALSE(f.engine->status());
}

struct JobRow {
  std::string path;
  int64_t priority;
};

// Takes the database lock itself, so call it without holding that lock. Sorting by path lets the
// tests address rows by index whatever order the scan queued them in.
std::vector<JobRow> jobs(Engine& engine) {
  auto db = engine.database.lock();
  return testing::must(sqlite::query_all(testing::conn(*db), "SELECT path,priority FROM jobs ORDER BY path",
                                         [](const sqlite::Statement& s) {
                                           return JobRow{s.text(0), s.i64(1)};
                                         }));
}

TEST(Reconcile, QueuesTheLibraryFoldersFilesWithThePriorityGiven) {
  fake::Fixture f;
  f.add_library_folder();
  fake::write_image(f.file("a.jpg"), 1);
  std::filesystem::create_directories(f.library + "/sub");
  fake::write_image(f.library + "/sub/b.jpg", 2);
  testing::write_file(f.file("notes.txt"), "not an image");
  ASSERT_OK(f.engine->reconcile(JobPriority::Changed));
  auto rows = jobs(*f.engine);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, f.file("a.jpg"));
  EXPECT_EQ(rows[1].path, f.library + "/sub/b.jpg");
  // The priority is stored as a number, and JobPriority::Changed is 2. Renumbering the enum would
  // change the meaning of rows already in a database.
  for (const auto& r : rows) EXPECT_EQ(r.priority, 2);
}

// The job's own settling pause is used to start a rescan on a second thread. If the rescan could
// get in during the job, scan_done would already be set when the pause ends.
TEST(Reconcile, WaitsForTheRunningJobToFinish) {
  std::atomic<bool> scan_done{false};
  std::atomic<bool> done_during_job{false};
  std::thread scanner;
  std::shared_ptr<Engine> engine_ref;
  EngineOptions options;
  options.env.sleep = [&](std::chrono::milliseconds d) {
    // Only the first 200 ms wait starts the thread. A std::thread stays joinable after its
    // function returns, until it is joined, so later waits return here and no second rescan
    // begins.
    if (d.count() != 200 || scanner.joinable()) return;
    // While the job waits for its file to settle, a command asks for a rescan.
    scanner = std::thread([&] {
      testing::must(engine_ref->reconcile(JobPriority::Rescan));
      scan_done = true;
    });
    // A real pause gives the rescan time to finish if nothing holds it back. The flag is sampled
    // before this hook returns, so while the job is still running.
    std::this_thread::sleep_for(200ms);
    done_during_job = scan_done.load();
  };
  fake::Fixture f(options);
  // The hook has to exist before the fixture it is passed to, so it reaches the engine through
  // this variable. It must be set before index_one() runs the hook.
  engine_ref = f.engine;
  f.install_models();
  f.add_library_folder();
  std::string a = f.file("a.jpg");
  fake::write_image(a, 10);
  auto meta = testing::must(library::metadata(a));
  ASSERT_OK(
      f.engine->database.lock()->enqueue(a, f.library, meta.mtime, meta.size, JobPriority::Rescan, models::revision()));
  // This file is written but not queued, so its job in the final check can come only from the
  // rescan.
  fake::write_image(f.file("b.jpg"), 20);

  EXPECT_EQ(ASSERT_OK(f.engine->index_one()), true);
  ASSERT_TRUE(scanner.joinable());
  // Joining comes before the flag and the job table are read, so the rescan is complete by then.
  scanner.join();
  EXPECT_FALSE(done_during_job) << "the rescan ran while the job held the scan lock";
  EXPECT_TRUE(scan_done);
  // The rescan saw the committed image as indexed and queued only the new file.
  auto rows = jobs(*f.engine);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, f.file("b.jpg"));
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
