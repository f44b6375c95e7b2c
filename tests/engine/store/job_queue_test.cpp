// The job queue of the library database.
#include "engine/store/db.hpp"

#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::TempDir;

// A job as stored, including the state, attempts and error that a claimed `Job` does not carry.
// The fields are filled by position, so their order has to match the SELECT in row().
struct Row {
  int64_t priority;
  std::string state;
  int64_t attempts;
  std::optional<std::string> error;
  std::string folder;
  int64_t mtime;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty library. `dir`
// has to come before `db`, which is opened on its path.
struct Queue : ::testing::Test {
  TempDir dir;
  Database db = testing::must(Database::open(dir.path));

  // Gives nullopt when the path has no job, which is how tests check that nothing was queued.
  std::optional<Row> row(std::string_view path) {
    auto r = ASSERT_OK(sqlite::query_all(
        testing::conn(db), "SELECT priority,state,attempts,error,folder,mtime FROM jobs WHERE path=?1",
        [](const sqlite::Statement& s) {
          return Row{s.i64(0), s.text(1), s.i64(2), s.opt_text(3), s.text(4), s.i64(5)};
        },
        path));
    if (r.empty()) return std::nullopt;
    return r[0];
  }

  // Writes an item as if it had been indexed already. Only the facts that decide whether a file is
  // queued again can be chosen; the rest is filler.
  void add_item(std::string_view path, int64_t mtime, int64_t size, std::string_view revision, int present) {
    ASSERT_OK(
        sqlite::execute(testing::conn(db),
                        "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,revision,"
                        "present) VALUES(?1,'/f',?2,?3,'h',1,1,'','','[]',?4,?5)",
                        path, mtime, size, revision, present));
  }
};

// A file is skipped only if a present item has the same mtime, size and revision; changing any one
// of them queues it. A PDF is stored by page, so "/f/doc.pdf" is matched through its item
// "/f/doc.pdf#page=1". "/f/doc.PDF" differs in case, matches no item and is queued.
TEST_F(Queue, IndexedUnchangedFilesAreNotQueued) {
  add_item("/f/a.png", 10, 20, "r1", 1);
  add_item("/f/gone.png", 10, 20, "r1", 0);
  add_item("/f/doc.pdf#page=1", 10, 20, "r1", 1);
  struct Case {
    const char* path;
    int64_t mtime, size;
    const char* revision;
    bool queued;
  } cases[] = {
      {"/f/a.png", 10, 20, "r1", false},  {"/f/a.png", 10, 20, "r2", true},    {"/f/a.png", 11, 20, "r1", true},
      {"/f/a.png", 10, 21, "r1", true},   {"/f/gone.png", 10, 20, "r1", true}, {"/f/doc.pdf", 10, 20, "r1", false},
      {"/f/doc.PDF", 10, 20, "r1", true}, {"/f/new.pdf", 10, 20, "r1", true},
  };
  for (const auto& c : cases) {
    // Paths repeat among the cases, so a job left by an earlier case would look like one queued by
    // this one.
    ASSERT_OK(sqlite::exec(testing::conn(db), "DELETE FROM jobs"));
    ASSERT_OK(db.enqueue(c.path, "/f", c.mtime, c.size, JobPriority::Rescan, c.revision));
    EXPECT_EQ(row(c.path).has_value(), c.queued) << c.path << " " << c.revision << " " << c.mtime;
  }
}

// Queuing a path again keeps the higher of the two priorities, whichever came first: Changed then
// Periodic and Periodic then Changed both end at 2. The folder stays the one first recorded.
TEST_F(Queue, PriorityNeverDropsAndFolderStays) {
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 1, 1, JobPriority::Changed, "r"));
  ASSERT_OK(db.enqueue("/f/a.png", "/other", 1, 1, JobPriority::Periodic, "r"));
  EXPECT_EQ(row("/f/a.png")->priority, 2);
  EXPECT_EQ(row("/f/a.png")->folder, "/f");
  ASSERT_OK(db.enqueue("/f/b.png", "/f", 1, 1, JobPriority::Periodic, "r"));
  ASSERT_OK(db.enqueue("/f/b.png", "/f", 1, 1, JobPriority::Changed, "r"));
  EXPECT_EQ(row("/f/b.png")->priority, 2);
}

// Walks one job through its states. Failures 1 and 2 put it back to pending, the third makes it
// failed, and from there only changed facts or retry_failed bring it back.
TEST_F(Queue, StateTable) {
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 1, 1, JobPriority::Periodic, "r"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto job = ASSERT_OK(db.next_job());
    ASSERT_TRUE(job);
    EXPECT_EQ(row("/f/a.png")->state, "running");
    // Re-queuing a running job with the same facts leaves it running.
    ASSERT_OK(db.enqueue("/f/a.png", "/f", 1, 1, JobPriority::Periodic, "r"));
    EXPECT_EQ(row("/f/a.png")->state, "running");
    ASSERT_OK(db.fail_job("/f/a.png", "boom " + std::to_string(attempt)));
    EXPECT_EQ(row("/f/a.png")->state, attempt < 3 ? "pending" : "failed");
    EXPECT_EQ(row("/f/a.png")->attempts, attempt);
  }
  EXPECT_EQ(row("/f/a.png")->error, "boom 3");
  EXPECT_FALSE(ASSERT_OK(db.next_job()));  // only a failed job left

  // Unchanged facts keep it failed; a new mtime makes it pending, keeping the old error.
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 1, 1, JobPriority::Periodic, "r"));
  EXPECT_EQ(row("/f/a.png")->state, "failed");
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 2, 1, JobPriority::Periodic, "r"));
  EXPECT_EQ(row("/f/a.png")->state, "pending");
  // The count starts over, so the changed file gets three full tries; the loop below needs all
  // three to make it fail again.
  EXPECT_EQ(row("/f/a.png")->attempts, 0);
  EXPECT_EQ(row("/f/a.png")->error, "boom 3");

  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_OK(db.next_job());
    ASSERT_OK(db.fail_job("/f/a.png", "again"));
  }
  Counts c = ASSERT_OK(db.counts());
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.pending, 0u);
  // Unlike queuing with a new mtime, which kept "boom 3", this clears the error as well as the
  // attempts.
  ASSERT_OK(db.retry_failed());
  auto r = *row("/f/a.png");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_OK(db.fail_job("/nowhere.png", "x"));  // no row, no change
}

// Priority decides first and mtime only breaks ties: the two Rescan jobs come out with 200 before
// 100, and the Periodic job comes last although its mtime of 900 is the newest.
TEST_F(Queue, NextJobTakesHighestPriorityThenNewest) {
  ASSERT_OK(db.enqueue("/f/old-low.png", "/f", 900, 1, JobPriority::Periodic, "r"));
  ASSERT_OK(db.enqueue("/f/new-high.png", "/f", 100, 1, JobPriority::Rescan, "r"));
  ASSERT_OK(db.enqueue("/f/newer-high.png", "/f", 200, 1, JobPriority::Rescan, "r"));
  // No job is finished here, yet the loop ends, because a claimed job is running and is not handed
  // out again.
  std::vector<std::string> order;
  while (auto job = ASSERT_OK(db.next_job())) order.push_back(job->path);
  EXPECT_EQ(order, (std::vector<std::string>{"/f/newer-high.png", "/f/new-high.png", "/f/old-low.png"}));
  Counts c = ASSERT_OK(db.counts());
  EXPECT_EQ(c.pending, 3u);  // running jobs count as pending
}

TEST_F(Queue, JobsOfAnUnavailableFolderWaitUntilItIsAvailableAgain) {
  for (const char* folder : {"/away", "/here"}) ASSERT_OK(db.add_folder(folder));
  // Higher in priority and newer than the other job, so it would be taken first if its folder were
  // available.
  ASSERT_OK(db.enqueue("/away/new.png", "/away", 900, 1, JobPriority::Changed, "r"));
  ASSERT_OK(db.enqueue("/here/old.png", "/here", 100, 1, JobPriority::Periodic, "r"));
  ASSERT_OK(db.set_folder_available("/away", false));
  // Peeking returns the path without claiming the job: the next call still gets the same one.
  EXPECT_EQ(ASSERT_OK(db.peek_job()), "/here/old.png");
  EXPECT_EQ(ASSERT_OK(db.next_job())->path, "/here/old.png");
  EXPECT_FALSE(ASSERT_OK(db.peek_job()));
  EXPECT_FALSE(ASSERT_OK(db.next_job()));
  // Being passed over costs no attempt, so a long absence cannot push the job to failed.
  EXPECT_EQ(row("/away/new.png")->attempts, 0);
  // The running job of /here and the waiting job of /away.
  EXPECT_EQ(ASSERT_OK(db.counts()).pending, 2u);  // still waiting, not failed

  ASSERT_OK(db.set_folder_available("/away", true));
  EXPECT_EQ(ASSERT_OK(db.next_job())->path, "/away/new.png");
}

// A claim carries path, folder, mtime and size as they were queued, so a worker can compare them
// with the file it finds.
TEST_F(Queue, ClaimReturnsTheRecordedFacts) {
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 77, 1234, JobPriority::Changed, "r"));
  auto job = ASSERT_OK(db.next_job());
  EXPECT_EQ(job, (Job{"/f/a.png", "/f", 77, 1234}));
}

TEST_F(Queue, InvalidUtf8PathsAreStoredLossily) {
  // The byte 0xff cannot occur in UTF-8. It is stored as U+FFFD, and the row is found under that
  // replaced name only.
  ASSERT_OK(db.enqueue("/f/bad\xff.png", "/f", 1, 1, JobPriority::Periodic, "r"));
  EXPECT_TRUE(row("/f/bad\uFFFD.png"));
}

}  // namespace
}  // namespace tavrine
