// Indexing killed at random points loses and doubles nothing: an indexing process is killed with
// SIGKILL again and again while it works through a library, then allowed to finish, and once more
// while it recognises the whole library again; the library must be intact, every file indexed
// exactly once, the vector file whole and no larger for recognising the same files again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <thread>

#include "app/runtime/engine.hpp"
#include "engine/media/library.hpp"
#include "engine/store/models.hpp"
#include "engine/store/scan.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_worker.hpp"

extern char** environ;

namespace tavrine {
namespace {

using namespace std::chrono_literals;

// The indexing process: every pending job, with the waits shortened.
int index_child(const std::string& data) {
  auto db = Database::open(data);
  if (!db) return 10;
  auto vectors = Vectors::open(data + "/embeddings.bin");
  if (!vectors) return 11;
  EngineOptions options;
  options.executable = fake::self_executable();
  options.env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
  auto engine = Engine::build(data, std::move(*db), std::move(*vectors), std::move(options));
  while (true) {
    auto taken = engine->index_one();
    if (!taken) {
      std::fprintf(stderr, "index_one: %s\n", full_text(taken.error()).c_str());
      return 12;
    }
    if (!*taken) return 0;
  }
}

pid_t start_child(const std::string& data) {
  std::string self = fake::self_executable();
  std::vector<char*> argv{self.data(), const_cast<char*>("--index-child"), const_cast<char*>(data.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int64_t count(Database& db, std::string_view sql) {
  return testing::must(sqlite::query_row(testing::conn(db), sql, [](const sqlite::Statement& s) { return s.i64(0); }));
}

TEST(Crash, KilledIndexingLosesAndDoublesNothing) {
  fake::Fixture f;
  f.install_models();
  f.add_library_folder();
  std::vector<std::string> items;
  for (int i = 0; i < 30; ++i) {
    std::string path = f.file("shot-" + std::to_string(i) + ".jpg");
    fake::write_image(path, uint8_t(i * 7), 64 + uint32_t(i), 48);
    items.push_back(path);
  }
  for (int i = 0; i < 6; ++i) {  // copies of known content
    std::string path = f.file("copy-" + std::to_string(i) + ".jpg");
    std::filesystem::copy_file(items[size_t(i)], path);
    items.push_back(path);
  }
  for (int i = 0; i < 2; ++i) {
    std::string path = f.file("doc-" + std::to_string(i) + ".pdf");
    fake::write_pdf(path, 3);
    for (int page = 1; page <= 3; ++page) items.push_back(library::page_path(path, page));
  }
  ASSERT_OK(library::scan(*f.engine->database.lock(), models::revision(), JobPriority::Rescan));
  std::string data = f.data;
  f.engine.reset();  // releases the library for the indexing processes

  std::random_device seed_source;
  unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Kills runs at random points until one finishes on its own (or enough of them have died),
  // then lets one run to its end.
  auto index_while_killing = [&] {
    std::uniform_int_distribution<int> delay_ms(30, 300);
    int kills = 0;
    for (int round = 0; round < 60; ++round) {
      pid_t child = start_child(data);
      ASSERT_GT(child, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      ASSERT_TRUE(WIFSIGNALED(status)) << "the indexing process failed by itself: " << status;
      ++kills;
    }
    EXPECT_GE(kills, 3);
    pid_t child = start_child(data);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  index_while_killing();
  if (HasFatalFailure()) return;

  // Everything recognised again (the text read anew), killed again and again: each item keeps its
  // record, so the vector file does not grow.
  uintmax_t indexed_bytes = std::filesystem::file_size(data + "/embeddings.bin");
  {
    Database db = ASSERT_OK(Database::open(data));
    ASSERT_OK(db.forget_revisions());
    ASSERT_OK(library::scan(db, models::revision(), JobPriority::Periodic));
    ASSERT_EQ(count(db, "SELECT count(*) FROM jobs"), 38);  // every file, a PDF once
  }
  index_while_killing();
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::filesystem::file_size(data + "/embeddings.bin"), indexed_bytes);

  // The raw vector file, before anything reopens it.
  uintmax_t vector_bytes = std::filesystem::file_size(data + "/embeddings.bin");
  EXPECT_EQ(vector_bytes % 2048, 0u);

  Database db = ASSERT_OK(Database::open(data));
  EXPECT_EQ(ASSERT_OK(sqlite::query_row(testing::conn(db), "PRAGMA integrity_check",
                                        [](const sqlite::Statement& s) { return s.text(0); })),
            "ok");
  EXPECT_EQ(count(db, "SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM images"), int64_t(items.size()));
  EXPECT_EQ(count(db, "SELECT count(*) FROM images WHERE present=1"), int64_t(items.size()));
  EXPECT_EQ(count(db, "SELECT count(*) FROM images WHERE revision='" + std::string(models::revision()) + "'"),
            int64_t(items.size()));
  EXPECT_EQ(count(db, "SELECT count(*) FROM image_fts"), int64_t(items.size()));
  EXPECT_EQ(count(db, "SELECT count(*) FROM folded_fts"), int64_t(items.size()));
  for (const auto& item : items) {
    EXPECT_EQ(count(db, "SELECT count(*) FROM images WHERE path='" + item + "'"), 1) << item;
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM images WHERE vector_slot IS NULL OR vector_slot<0 OR vector_slot>=" +
                          std::to_string(vector_bytes / 2048)),
            0);
  // Copies share their original's record; nothing else does.
  EXPECT_EQ(count(db, "SELECT count(DISTINCT vector_slot) FROM images"), int64_t(items.size()) - 6);
}

}  // namespace
}  // namespace tavrine

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--inference-worker") return ::tavrine::fake::worker_main(argc, argv);
  if (argc == 3 && std::string_view(argv[1]) == "--index-child") return ::tavrine::index_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
