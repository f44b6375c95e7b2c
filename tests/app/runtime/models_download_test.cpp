// The engine's side of the model download: the status record it leaves, the events it sends with
// the whole status, and the flag it clears. The transfer itself is tested on its own.
#include "app/runtime/models_download.hpp"

#include <filesystem>

#include "engine/store/models.hpp"
#include "engine/text/json.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

struct Sent {
  std::string name;
  std::string payload;
};

std::string error_of(const Result<void>& r) { return testing::error_text(r); }

const json::Value& member(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  if (!v) throw std::runtime_error("no key " + std::string(key));
  return *v;
}

TEST(ModelsDownload, FilesInPlaceAreReportedWithTheWholeStatusAndEndReady) {
  if (models::manifest_text() == models::release_manifest_text()) GTEST_SKIP() << "this build embeds the real manifest";
  fake::Fixture f;
  f.install_models();  // the fixture models: every file of the test manifest, verified in place
  std::vector<Sent> sent;
  Emitter emitter = [&](std::string_view name, std::string payload) {
    sent.push_back({std::string(name), std::move(payload)});
    throw std::runtime_error("no window");  // a sender that fails changes nothing
  };
  f.engine->downloading = true;  // as the command leaves it
  ASSERT_EQ(error_of(download_models(*f.engine, emitter)), "<ok>");
  EXPECT_FALSE(f.engine->downloading.load());

  ASSERT_GE(sent.size(), 2u);  // the first report, and the one for the last byte
  for (const Sent& s : sent) EXPECT_EQ(s.name, "model-download-progress");
  json::Value last = ASSERT_OK(json::parse(sent.back().payload));
  EXPECT_EQ(member(last, "message").string, "Downloading tokenizer.json");
  EXPECT_EQ(member(last, "model_progress").number, 1.0);
  EXPECT_TRUE(member(last, "models_ready").boolean);

  // The final message reaches the page through the status, with no event of its own.
  Status s = ASSERT_OK(f.engine->status());
  EXPECT_EQ(s.message, "Recognition models verified and ready");
  EXPECT_EQ(s.model_progress, 1.0f);
}

TEST(ModelsDownload, AFailedRunLeavesItsMessageAndTheFlagCleared) {
  fake::Fixture f;
  f.engine->stored_status.lock()->model_progress = 0.25f;
  models::Manifest manifest;
  manifest.revision = "test";
  // Port 1 on this computer refuses connections.
  manifest.files.push_back({"vision.onnx", "http://127.0.0.1:1/v", std::string(64, '0'), 10});
  int events = 0;
  Emitter emitter = [&](std::string_view, std::string) { ++events; };
  f.engine->downloading = true;
  auto r = download_models(*f.engine, emitter, manifest, download::Schemes::http_and_https);
  EXPECT_NE(error_of(r), "<ok>");
  EXPECT_FALSE(f.engine->downloading.load());
  EXPECT_EQ(events, 0);
  Status s = ASSERT_OK(f.engine->status());
  EXPECT_EQ(s.message, "Download failed. Retry to resume safely.");
  EXPECT_EQ(s.model_progress, 0.25f);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
