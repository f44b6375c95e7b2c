// The worker client and job processing against the real worker (`tavrine --inference-worker`)
// with the fixture models.
#include <filesystem>

#include "app/runtime/engine.hpp"
#include "engine/media/library.hpp"
#include "engine/store/models.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

// The application built beside the test binaries, or nothing in a build without it.
std::optional<std::string> application() {
  std::string path = testing::test_binary_dir() + "/tavrine";
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

// The embedding size, the counts and the vector file are all checked on results from the
// separately built program, so a change to the worker protocol or the vector layout shows up here.
// Without that program the test is skipped rather than failed.
TEST(RealWorker, AnswersQueriesAndIndexesImagesAndPdfPages) {
  auto program = application();
  if (!program) GTEST_SKIP() << "the application is not part of this build";
  EngineOptions options;
  options.executable = *program;
  // The engine makes its waits through this hook, so an empty function lets both jobs run without
  // real pauses.
  options.env.sleep = [](std::chrono::milliseconds) {};
  fake::Fixture f(options);
  f.install_models();
  f.add_library_folder();
  Engine& engine = *f.engine;

  auto query = ASSERT_OK(engine.request_in(engine.query_slot, WorkerRole::Query, request::Text{"a receipt"}));
  ASSERT_TRUE(query.embedding.has_value());
  EXPECT_EQ(query.embedding->size(), 512u);

  std::string image = f.file("a.jpg"), doc = f.file("doc.pdf");
  fake::write_image(image, 200, 320, 200);
  fake::write_pdf(doc, 2);
  ASSERT_OK(engine.reconcile(JobPriority::Rescan));
  // The image and the PDF are one job each, and the PDF's job commits both its pages. Two calls
  // therefore index three entries, and the third call finds the queue empty and returns false.
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), true);
  EXPECT_EQ(ASSERT_OK(engine.index_one()), false);

  Status s = ASSERT_OK(engine.status());
  EXPECT_EQ(s.indexed, 3u);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_TRUE(s.models_ready);
  auto db = engine.database.lock();
  for (const auto& path : {image, library::page_path(doc, 1), library::page_path(doc, 2)}) {
    EXPECT_EQ(
        ASSERT_OK(sqlite::query_row(
            testing::conn(*db), "SELECT count(*) FROM images WHERE path=?1 AND present=1 AND vector_slot IS NOT NULL",
            [](const sqlite::Statement& st) { return st.i64(0); }, path)),
        1)
        << path;
  }
  // One vector is 512 values of four bytes, or 2048 bytes. The image and the two pages make three,
  // so the file must hold exactly 6144 bytes.
  EXPECT_EQ(std::filesystem::file_size(f.data + "/embeddings.bin"), 3u * 2048);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
