// The library maintenance, browsing, collection and tidy-up commands through the handler.
#include "app/commands/library_cmds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/commands/dispatch.hpp"
#include "tests/app/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
namespace fs = std::filesystem;

std::string path_arg(const std::string& key, const std::string& path) {
  std::string out = "{";
  json::put_string(out, key);
  out += ':';
  json::put_string(out, path);
  return out + "}";
}

std::string id_of(int64_t id) { return std::to_string(id); }

// ---- library maintenance ----

TEST(AddFolder, StoresTheCanonicalFolderRescansAndTellsThePages) {
  Surface s;
  fake::write_image(s.f.file("a.jpg"), 10);
  // The argument reaches the library through a symlink and a trailing "/.", yet the stored path
  // must be the library's own. Storing the spelling as given would let one folder be added twice
  // under different names.
  fs::create_symlink(s.f.library, s.f.dir.file("link"));
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.dir.file("link") + "/.")), "null");
  EXPECT_EQ(s.ok("folders"), R"([{"path":")" + s.f.library + R"(","available":true}])");
  // The rescan finds a.jpg and queues it at priority 1. Rescans after reindex_text queue at
  // priority 0.
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE priority=1"), 1);
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});
  EXPECT_EQ(s.shell.emitted()[0].second, "null");

  // Again: nothing new, but still a rescan and the event.
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.library)), "null");
  // The direct path resolves to the row already stored through the link, so there is still one
  // folder. The event list has not been cleared since the first call, hence two names in total.
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(s.event_names().size(), 2u);
}

// Each refusal must come before anything is stored: the closing checks look for folder rows,
// events and the onboarding flag together, so a command that writes first and validates later
// fails here.
TEST(AddFolder, RefusesFilesMissingPathsAndNulBytes) {
  Surface s;
  fake::write_image(s.f.file("a.jpg"), 10);
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.file("a.jpg"))), "Choose a folder");
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.file("missing"))), "No such file or directory (os error 2)");
  // The text before the NUL names an existing folder: it must not be what gets added.
  EXPECT_EQ(s.error("add_folder", R"({"path":")" + s.f.library + R"(\u0000/elsewhere"})"),
            "file name contained an unexpected NUL byte");
  // Onboarding takes its folder through the same check, and the flag must not be set when the
  // folder is refused. The last line of this test proves that.
  EXPECT_EQ(s.error("complete_onboarding", R"({"folder":")" + s.f.library + R"(\u0000x"})"),
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(s.error("add_folder", R"({"path":null})"),
            "invalid args `path` for command `add_folder`: invalid type: null, expected a string");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 0);
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_FALSE(s.ok("settings").contains(R"("onboarded":true)"));
}

TEST(AddFolder, AFailedEmitIsTheAnswerWithTheFolderAdded) {
  Surface s;
  // A key in `failures` makes the shell call of that name fail with the given text. The folder is
  // stored before the event is sent and is not rolled back, so a caller that gets this error can
  // still find the folder in the list.
  s.shell.failures["emit"] = "no windows";
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.library)), "no windows");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
}

TEST(RemoveFolder, ForgetsTheFolderItsJobsAndPresenceButKeepsTheItems) {
  Surface s;
  s.f.add_library_folder();
  int64_t id = s.add_item(s.f.file("a.png"), "alpha");
  // The tag marks the row, so that the count near the end can tell that the item survived with its
  // user data and was not removed and made anew.
  ASSERT_EQ(s.ok("set_tags", R"({"id":)" + id_of(id) + R"(,"tags":["keep"]})"), "null");
  // A waiting job for a file of this folder. It has to go with the folder, or indexing would go on
  // working through a folder the user has removed.
  ASSERT_OK(s.engine.database.lock()->enqueue(s.f.file("b.png"), s.f.library, 1, 2, JobPriority::Periodic, "r"));

  // Unlike add_folder, removal does not resolve the path: with the extra slash it matches no row,
  // answers null all the same and leaves the folder in place. Callers have to pass the path as
  // `folders` lists it.
  EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.f.library + "/")), "null");  // another spelling
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.f.library)), "null");
  EXPECT_EQ(s.ok("folders"), "[]");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
  // The item is only marked as not present. Its row stays, with its tags, which the next check
  // reads.
  EXPECT_EQ(s.present(id), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE tags='[\"keep\"]'"), 1);
  EXPECT_TRUE(s.shell.emitted().empty());
}

TEST(ReindexText, ForgetsTheRevisionOfPresentItemsAndRescans) {
  Surface s;
  // With no folders there is nothing to rescan, but the command still succeeds and tells the
  // pages.
  EXPECT_EQ(s.ok("reindex_text"), "null");
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});

  s.f.add_library_folder();
  std::string a = s.f.file("a.jpg");
  fake::write_image(a, 10);
  // Time and size come from the real file, so the reconcile that follows sees an unchanged item
  // and queues nothing. With invented values a job would already be waiting, and the count after
  // reindex_text would prove nothing.
  int64_t id = s.add_item(a, "alpha", library::metadata(a)->mtime, 0, {}, 64, 48, library::metadata(a)->size);
  ASSERT_OK(s.engine.reconcile(JobPriority::Periodic));
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(s.ok("reindex_text"), "null");
  // Emptying the revision is what makes the unchanged file count as out of date: the rescan in the
  // same command then queues it, which gives the single job checked next.
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE revision='' AND id=" + id_of(id)), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE priority=0"), 1);
}

TEST(RetryFailed, PutsFailedJobsBackInTheQueue) {
  Surface s;
  {
    // The database guard lives only in this block, so it is released before the command below
    // needs the database itself.
    auto db = s.engine.database.lock();
    ASSERT_OK(db->enqueue("/x.png", "/", 1, 2, JobPriority::Periodic, "r"));
    // The job is made to look like one that has used up its attempts. Retrying has to reset all
    // three columns, since a pending job that kept its old count or error would not start afresh.
    ASSERT_OK(sqlite::execute(db->conn, "UPDATE jobs SET state='failed',attempts=3,error='bad'"));
  }
  EXPECT_EQ(s.ok("retry_failed"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE state='pending' AND attempts=0 AND error IS NULL"), 1);
}

TEST(CompleteOnboarding, StoresTheFlagAndTheFolderThenRescans) {
  Surface s;
  // A folder of the wrong type and a path that is not a folder are both refused before the flag is
  // stored, so the settings still say false and no event has gone out.
  EXPECT_EQ(s.error("complete_onboarding", R"({"folder":5})"),
            "invalid args `folder` for command `complete_onboarding`: invalid type: integer `5`, expected a string");
  fake::write_image(s.f.file("a.jpg"), 10);
  EXPECT_EQ(s.error("complete_onboarding", path_arg("folder", s.f.file("a.jpg"))), "Choose a folder");
  EXPECT_TRUE(s.ok("settings").contains(R"("onboarded":false)"));
  EXPECT_TRUE(s.shell.emitted().empty());

  // The folder is optional: without one, the flag alone is stored. The events have a fixed order,
  // the library's before the settings'.
  EXPECT_EQ(s.ok("complete_onboarding"), "null");
  EXPECT_TRUE(s.ok("settings").contains(R"("onboarded":true)"));
  EXPECT_EQ(s.event_names(), (std::vector<std::string>{"library-changed", "settings-changed"}));

  // Finishing onboarding a second time is allowed, and this time the folder is added as add_folder
  // would, with its image queued at priority 1.
  EXPECT_EQ(s.ok("complete_onboarding", path_arg("folder", s.f.library)), "null");
  EXPECT_EQ(s.ok("folders"), R"([{"path":")" + s.f.library + R"(","available":true}])");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE priority=1"), 1);
}

TEST(OcrLanguages, AnswersActiveSupportedAndSystemLanguagesInThatOrder) {
  Surface s;
  std::string all = s.ok("ocr_languages");
  EXPECT_TRUE(all.starts_with(R"({"active":[)")) << all;
  EXPECT_NE(all.find(R"(],"supported":[)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"(],"system":[)"), std::string::npos) << all;

  // The short code "de" can only resolve to "de-DE" where that language is supported, so the rest
  // of the test needs the language pack.
  auto supported = ocr::supported_languages();
  if (std::ranges::find(supported, "de-DE") == supported.end()) GTEST_SKIP() << "no German language pack";
  auto db_settings = testing::must(s.engine.database.lock()->settings());
  db_settings.ocr_languages = {"de"};
  ASSERT_OK(s.engine.database.lock()->save_settings(db_settings));
  // The saved list holds only "de". The answer shows it resolved to "de-DE", with "en-US" added
  // behind it although it was not chosen.
  EXPECT_TRUE(s.ok("ocr_languages").starts_with(R"({"active":["de-DE","en-US"],"supported":[)"));
}

TEST(DownloadModels, OneAtATimeAndTheFlagIsClearedHoweverItEnds) {
  commands::HandlerOptions o;
  int runs = 0;
  // This replaces the engine's download, so the test can count the calls and choose the outcome.
  // It clears the flag itself before it fails, and the handler must not leave it set afterwards.
  o.download = [&runs](Engine& e, const Shell& shell) -> Result<void> {
    ++runs;
    (void)shell.emit("model-download-progress", "{}");
    e.downloading.store(false);
    return fail("Model checksum mismatch: vision.onnx");
  };
  Surface s(o);
  // The flag alone marks a running download. While it is true the command has to refuse without
  // calling the download, which is why the count of runs stays 0.
  s.engine.downloading.store(true);
  EXPECT_EQ(s.error("download_models"), "A model download is already running");
  EXPECT_EQ(runs, 0);
  s.engine.downloading.store(false);
  EXPECT_EQ(s.error("download_models"), "Model checksum mismatch: vision.onnx");
  EXPECT_EQ(s.error("download_models"), "Model checksum mismatch: vision.onnx");  // a failed one may be retried
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(s.engine.downloading.load());
  // One event for each of the two attempts that ran; the refused call sent none.
  EXPECT_EQ(s.event_names(), (std::vector<std::string>{"model-download-progress", "model-download-progress"}));
}

TEST(DownloadModels, TheEnginesDownloadReportsToEveryWindowAndInTheStatus) {
  if (models::manifest_text() == models::release_manifest_text()) GTEST_SKIP() << "this build embeds the real manifest";
  Surface s;
  s.f.install_models();  // every file in place and verified: no transfer is needed
  EXPECT_EQ(s.ok("download_models"), "null");
  EXPECT_FALSE(s.engine.downloading.load());
  auto events = s.shell.emitted();
  ASSERT_FALSE(events.empty());
  // Only the last event is checked, because the number of progress events is not fixed here. Its
  // payload is an object that starts with the indexed count, 0 as no item was added, and the
  // closing message can still be read through `status` afterwards.
  EXPECT_EQ(events.back().first, "model-download-progress");
  EXPECT_TRUE(events.back().second.starts_with(R"({"indexed":0,)")) << events.back().second;
  EXPECT_NE(s.ok("status").find(R"("message":"Recognition models verified and ready")"), std::string::npos);
}

// ---- clearing local data ----

struct Cleared : ::testing::Test {
  Surface s;
  std::string a = s.f.file("a.jpg");

  void SetUp() override {
    // The steps build on each other: the folder and its image must exist before the reconcile can
    // queue a job, the job before index_one can return true, and the indexed item before it can be
    // collected, since membership rows have foreign keys. The literal ids 1 hold because the
    // database is new.
    s.f.install_models();
    s.f.add_library_folder();
    fake::write_image(a, 10);
    ASSERT_OK(s.engine.reconcile(JobPriority::Rescan));
    ASSERT_EQ(ASSERT_OK(s.engine.index_one()), true);
    ASSERT_EQ(s.ok("create_collection", R"({"name":"Work"})"), "null");
    ASSERT_EQ(s.ok("collect", R"({"id":1,"collection":1})"), "null");
    // Settings are changed from what a new library has, so that a clear which reset them would
    // show up in the comparison.
    auto settings = testing::must(s.engine.database.lock()->settings());
    settings.onboarded = true;
    settings.theme = ThemePreference::Dark;
    settings.ocr_languages = {"en-US"};
    ASSERT_OK(s.engine.database.lock()->save_settings(settings));
    // One indexed image takes 2048 bytes in the vector file, so this size means exactly one
    // record.
    ASSERT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  }

  // The inode of the engine's vector file.
  ino_t engine_vectors() {
    // The inode is read through the open descriptor and so follows the file the engine really
    // writes to, even after its name has been replaced or removed. Comparing it with the inode
    // found by name shows whether the two still agree.
    struct stat st;
    ::fstat(s.engine.vectors.lock()->file.fd, &st);
    return st.st_ino;
  }
  ino_t on_disk(const std::string& name) {
    struct stat st;
    // A missing name gives 0, which does not match the inode of an open file, so the comparison
    // fails instead of passing by accident.
    if (::stat((s.f.data + "/" + name).c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
};

TEST_F(Cleared, EmptiesTheLibraryKeepsTheSettingsAndIndexingGoesOn) {
  // Clearing deletes the thumbnail files but leaves a folder among them alone; the listing below
  // must hold this one name only.
  fs::create_directories(s.f.data + "/thumbnails/keep");
  std::string before = s.ok("settings");
  EXPECT_EQ(s.ok("clear_local_data"), "null");
  EXPECT_TRUE(s.shell.emitted().empty());

  EXPECT_EQ(s.ok("settings"), before);
  EXPECT_EQ(s.ok("folders"), "[]");
  EXPECT_EQ(s.ok("collections"), "[]");
  // The two text indexes and the membership table are checked by name, because rows left there
  // would not show in the folder or collection lists.
  for (const char* table : {"images", "image_fts", "folded_fts", "jobs", "members", "collections"})
    EXPECT_EQ(s.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(s.ok("search", R"({"request":{"query":"fake","mode":"all","favorite":false,"offset":0,"limit":50}})"),
            "[]");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.f.data + "/thumbnails")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 0u);
  // The new vector file is made under this name and then renamed over embeddings.bin, so after a
  // success the name is gone.
  EXPECT_FALSE(fs::exists(s.f.data + "/embeddings-reset.bin"));
  // The engine must have switched to the new file. Had it kept the old descriptor, later vectors
  // would go into a file that no longer has a name and be lost at the next start.
  EXPECT_EQ(engine_vectors(), on_disk("embeddings.bin"));
  {
    // The worker from the earlier indexing is dropped as well. The slot's mutex is held only for
    // this look, because index_one is called again below.
    std::lock_guard lock(s.engine.index_slot.mutex);
    EXPECT_FALSE(s.engine.index_slot.worker.has_value());
  }

  // New indexing writes into the new file from its first record.
  EXPECT_EQ(s.ok("add_folder", R"({"path":")" + s.f.library + R"("})"), "null");
  EXPECT_EQ(ASSERT_OK(s.engine.index_one()), true);
  // The helper returns the value of the single column, so this is the slot number and not a count:
  // the first vector after a clear takes slot 0, and the file is back to one record of 2048 bytes.
  EXPECT_EQ(s.count("SELECT vector_slot FROM images WHERE present=1"), 0);
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  EXPECT_NE(s.ok("search", R"({"request":{"query":"fake","mode":"text","favorite":false,"offset":0,"limit":50}})"),
            "[]");
}

// This fixes the order of the steps: the database is emptied first, then the thumbnails, then the
// vectors. A failure at the thumbnails ends the command there, with the rows already gone and the
// vector file, on disk and in the engine, untouched.
TEST_F(Cleared, WithoutAThumbnailFolderTheDatabaseIsEmptiedAndTheVectorsKept) {
  fs::remove_all(s.f.data + "/thumbnails");
  ino_t old = engine_vectors();
  EXPECT_EQ(s.error("clear_local_data"), "No such file or directory (os error 2)");
  EXPECT_EQ(s.count("SELECT count(*) FROM images"), 0);
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  EXPECT_EQ(engine_vectors(), old);
}

TEST_F(Cleared, AFailedSwapLeavesTheEngineOnTheFileTheNextStartOpens) {
  // A stale reset file from an interrupted run is no obstacle.
  testing::write_file(s.f.data + "/embeddings-reset.bin", std::string(4096, 'x'));
  // The rename cannot replace a folder: the engine keeps writing to its old file.
  ino_t old = engine_vectors();
  // The engine still holds the removed file open, so its inode stays valid. A folder now stands at
  // the name, and renaming a file onto a folder fails with error 21.
  fs::remove(s.f.data + "/embeddings.bin");
  fs::create_directories(s.f.data + "/embeddings.bin/full");
  EXPECT_EQ(s.error("clear_local_data"), "Is a directory (os error 21)");
  EXPECT_EQ(engine_vectors(), old);
  // A failed rename also removes the freshly made reset file, so nothing is left behind.
  EXPECT_FALSE(fs::exists(s.f.data + "/embeddings-reset.bin"));

  // With the obstacle gone the same command succeeds, although the database was already emptied by
  // the failed call, so a clear can simply be repeated.
  fs::remove_all(s.f.data + "/embeddings.bin");
  EXPECT_EQ(s.ok("clear_local_data"), "null");
  EXPECT_EQ(engine_vectors(), on_disk("embeddings.bin"));
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 0u);
}

// ---- browsing, collections and tidy-up ----

TEST(Preview, AnswersTheItemAndGrantsItsPreview) {
  Surface s;
  std::string a = s.f.file("Screenshot a.png");
  // The arguments after the text are the modification time, page 0 for a plain image, the content
  // hash that names the thumbnail (abc.jpg), the width, the height and the size in bytes.
  int64_t id = s.add_item(a, "hello", 1700000000, 0, "abc", 1440, 900, 1234);
  std::string thumbs = s.f.data + "/thumbnails/";
  EXPECT_EQ(s.ok("preview", R"({"id":)" + id_of(id) + "}"),
            R"({"id":1,"path":")" + a + R"(","thumbnail":")" + thumbs +
                R"(abc.jpg","width":1440,"height":900,)"
                R"("mtime":1700000000,"favorite":false,"tags":[],"match_type":"library","score":0,)"
                R"("regions":[{"text":"hello","confidence":0.9,"rect":[0.1,0.1,0.5,0.1]}],"kind":"screenshot",)"
                R"("category":"","page":0,"size":1234,"preview":")" +
                a + R"(","source":")" + a + R"(","text":"hello"})");
  // For an image the preview is the file itself, so exactly that path is opened to the page.
  EXPECT_EQ(s.shell.grants(), std::vector<std::string>{a});

  // A PDF page cannot be shown from its source file, so its preview is a rendered picture named
  // from hash and page: "pdfhash" and 2 give pdfhash-p2-full.jpg. The item is marked absent, which
  // does not stop the preview.
  int64_t page = s.add_item(s.f.file("doc.pdf"), "page two", 1700000000, 2, "pdfhash");
  ASSERT_OK(s.engine.database.lock()->mark_absent(page));
  std::string answer = s.ok("preview", R"({"id":)" + id_of(page) + "}");
  EXPECT_NE(answer.find(R"("preview":")" + thumbs + R"(pdfhash-p2-full.jpg")"), std::string::npos) << answer;
  EXPECT_EQ(s.shell.grants().back(), thumbs + "pdfhash-p2-full.jpg");

  EXPECT_EQ(s.error("preview", R"({"id":99})"), "Query returned no rows");
  // A refused grant fails the whole command here, whereas `cleanup` carries on past one.
  s.shell.failures["allow_asset"] = "asset scope refused";
  EXPECT_EQ(s.error("preview", R"({"id":)" + id_of(id) + "}"), "asset scope refused");
}

TEST(Tags, KeepTheFirstThirtyNonBlankTags) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "x");
  std::string tags = "[";
  // Builds the list "t1" to "t35", five more than are kept. The surplus is dropped without an
  // error, so the stored array has 30 entries.
  for (int k = 1; k <= 35; ++k) tags += (k > 1 ? ",\"t" : "\"t") + std::to_string(k) + "\"";
  tags += "]";
  EXPECT_EQ(s.ok("set_tags", R"({"id":)" + id_of(id) + R"(,"tags":)" + tags + "}"), "null");
  EXPECT_NE(s.ok("preview", R"({"id":1})").find(R"("tags":["t1","t2")"), std::string::npos);
  EXPECT_EQ(s.count("SELECT json_array_length(tags) FROM images"), 30);
  // Blank tags are filtered out, and the new list replaces the old one, so the item ends with no
  // tags.
  EXPECT_EQ(s.ok("set_tags", R"({"id":1,"tags":[""," "]})"), "null");
  EXPECT_EQ(s.count("SELECT tags='[]' FROM images"), 1);
  // An unknown item id is not an error; the update just matches no row. A wrong element type in
  // the next call refuses the whole list.
  EXPECT_EQ(s.ok("set_tags", R"({"id":42,"tags":["a"]})"), "null");
  EXPECT_EQ(s.error("set_tags", R"({"id":1,"tags":["a",3]})"),
            "invalid args `tags` for command `set_tags`: invalid type: integer `3`, expected a string");
}

TEST(Collections, CollectListRenameAndDelete) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "x");
  for (const char* name : {"alpha", "Zeta"}) ASSERT_EQ(s.ok("create_collection", path_arg("name", name)), "null");
  // Names sort by byte value, so the capital Z (0x5A) comes before the small a (0x61).
  EXPECT_EQ(s.ok("collections"), R"([{"id":2,"name":"Zeta"},{"id":1,"name":"alpha"}])");

  EXPECT_EQ(s.ok("collections_of", R"({"id":)" + id_of(a) + "}"), "[]");
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":1})"), "null");
  // Collecting the same item twice succeeds and adds no second membership row.
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM members"), 1);
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":2})"), "null");
  std::string of = s.ok("collections_of", R"({"id":)" + id_of(a) + "}");
  // The order of the ids is not promised, so both are accepted.
  EXPECT_TRUE(of == "[1,2]" || of == "[2,1]") << of;
  EXPECT_EQ(s.ok("collections_of", R"({"id":77})"), "[]");
  // The database's foreign keys catch an unknown collection here and an unknown item in the next
  // line, and their message reaches the caller unchanged.
  EXPECT_EQ(s.error("collect", R"({"id":)" + id_of(a) + R"(,"collection":9})"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(s.error("collect", R"({"id":5,"collection":1})"), "FOREIGN KEY constraint failed");

  const std::string limit = "Enter a collection name of 1–120 bytes";
  EXPECT_EQ(s.ok("rename_collection", R"({"id":1,"name":"  Beta \n"})"), "null");
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":"   "})"), limit);
  // The limit counts bytes, not characters. The euro sign takes 3 bytes in UTF-8, so 40 of them
  // make 120 and pass, while 41 make 123 and are refused.
  std::string forty, forty_one;
  for (int k = 0; k < 40; ++k) forty += "€";
  forty_one = forty + "€";
  EXPECT_EQ(s.ok("rename_collection", R"({"id":1,"name":")" + forty + R"("})"), "null");
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":")" + forty_one + R"("})"), limit);
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":"Zeta"})"), "UNIQUE constraint failed: collections.name");
  // Renaming a collection to the name it already has does not clash with itself, and an unknown id
  // in the next line changes nothing and still answers null.
  EXPECT_EQ(s.ok("rename_collection", R"({"id":2,"name":"Zeta"})"), "null");
  EXPECT_EQ(s.ok("rename_collection", R"({"id":8,"name":"Gone"})"), "null");
  EXPECT_EQ(s.ok("collections"), R"([{"id":2,"name":"Zeta"},{"id":1,"name":")" + forty + R"("}])");

  EXPECT_EQ(s.ok("delete_collection", R"({"id":2})"), "null");
  EXPECT_EQ(s.ok("delete_collection", R"({"id":2})"), "null");
  // Deleting collection 2 took its membership along, while the item itself stays present.
  EXPECT_EQ(s.ok("collections_of", R"({"id":)" + id_of(a) + "}"), "[1]");
  EXPECT_EQ(s.present(a), 1);
}

TEST(Facets, CountKindsCategoriesAndSurplusCopies) {
  Surface s;
  auto categorise = [&](int64_t id, const char* category) {
    auto db = s.engine.database.lock();
    testing::must(sqlite::execute(db->conn, "UPDATE images SET category=?2 WHERE id=?1", id, category));
  };
  categorise(s.add_item(s.f.file("Screenshot 1.png"), "a"), "code");
  s.add_item(s.f.file("Screenshot 2.png"), "b");
  categorise(s.add_item(s.f.file("cat.jpg"), "c"), "photo");
  int64_t gone = s.add_item(s.f.file("Screenshot 3.png"), "d");
  ASSERT_OK(s.engine.database.lock()->mark_absent(gone));
  // The absent screenshot is left out, so two remain of three. The one without a category counts
  // among the kinds but gets no entry in the categories.
  EXPECT_EQ(s.ok("facets"), R"({"categories":{"code":1,"photo":1},"duplicates":0,"kinds":{"photo":1,"screenshot":2}})");

  int n = 0;
  // Each group counts its copies beyond the first: 1 + 1 + 4 = 6. Were the page that shares hash
  // "d1" counted too, the answer would be 7. The nine files show up as kind "image".
  for (auto [hash, copies] : {std::pair{"d1", 2}, {"d2", 2}, {"d3", 5}})
    for (int k = 0; k < copies; ++k) s.add_item(s.f.file("copy" + std::to_string(++n) + ".gif"), "", 1, 0, hash);
  s.add_item(s.f.file("doc.pdf"), "", 1, 1, "d1");  // pages never count as copies
  EXPECT_EQ(s.ok("facets"), R"({"categories":{"code":1,"photo":1},"duplicates":6,)"
                            R"("kinds":{"image":9,"pdf":1,"photo":1,"screenshot":2}})");
}

TEST(Cleanup, ListsOldScreenshotsWithSortedKeysAndClampsTheAge) {
  Surface s;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Only this item and the capture below qualify. The others each fail one condition: a favourite,
  // a photo, a PDF page, and a screenshot just an hour old.
  int64_t old_shot = s.add_item(s.f.file("Screenshot old.png"), "old", now - 20 * 86400, 0, "h1", 1440, 900, 100);
  int64_t capture = s.add_item(s.f.file("Tavrine Capture x.png"), "cap", now - 2 * 86400, 0, "h2", 10, 10, 20);
  int64_t fav = s.add_item(s.f.file("Screenshot fav.png"), "fav", now - 30 * 86400);
  ASSERT_EQ(s.ok("set_favorite", R"({"id":)" + id_of(fav) + R"(,"value":true})"), "null");
  s.add_item(s.f.file("photo.jpg"), "p", now - 30 * 86400);
  s.add_item(s.f.file("doc.pdf"), "p", now - 30 * 86400, 1);
  s.add_item(s.f.file("Screenshot new.png"), "new", now - 3600);

  std::string thumbs = s.f.data + "/thumbnails/";
  std::string first = R"({"category":"","favorite":false,"height":900,"id":)" + id_of(old_shot) +
                      R"(,"kind":"screenshot","match_type":"library","mtime":)" + std::to_string(now - 20 * 86400) +
                      R"(,"page":0,"path":")" + s.f.file("Screenshot old.png") + R"(","preview":")" +
                      s.f.file("Screenshot old.png") + R"(","regions":[],"score":0,"size":100,"source":")" +
                      s.f.file("Screenshot old.png") + R"(","tags":[],"text":"old","thumbnail":")" + thumbs +
                      R"(h1.jpg","width":1440})";
  // 0 and -5 are raised to 1 day. Without that the hour-old screenshot would be listed too. All
  // three give 100 + 20 = 120 bytes, oldest item first.
  for (const char* days : {"0", "-5", "1"}) {
    std::string answer = s.ok("cleanup", std::string(R"({"days":)") + days + "}");
    EXPECT_TRUE(answer.starts_with(R"({"bytes":120,"ids":[)" + id_of(old_shot) + "," + id_of(capture) +
                                   R"(],"items":[)" + first + ","))
        << answer;
  }
  // The capture is 2 days old and drops out at 10 days, leaving the 100 bytes of the 20-day-old
  // one.
  EXPECT_EQ(s.ok("cleanup", R"({"days":10})"),
            R"({"bytes":100,"ids":[)" + id_of(old_shot) + R"(],"items":[)" + first + "]}");
  EXPECT_EQ(s.ok("cleanup", R"({"days":10000})"), R"({"bytes":0,"ids":[],"items":[]})");
  s.shell.clear();
  // Only the grant for the first thumbnail is refused. The command goes on to the second, so one
  // file that cannot be opened does not spoil the list.
  s.shell.failures["allow_asset " + thumbs + "h1.jpg"] = "refused";
  s.ok("cleanup", R"({"days":1})");
  EXPECT_EQ(s.shell.grants(), std::vector<std::string>{thumbs + "h2.jpg"});
}

TEST(Cleanup, LoadsOnlyTheFirstThreeHundredOfManyCandidates) {
  Surface s;
  // Each item is 2 bytes and one second newer than the last. The byte total (450 × 2 = 900) and
  // the ids cover all of them; only the loaded items stop at 300. Id 1 comes first as the oldest.
  for (int k = 0; k < 450; ++k)
    s.add_item(s.f.file("Screenshot " + std::to_string(k) + ".png"), "", 1000 + k, 0, {}, 10, 10, 2);
  std::string answer = s.ok("cleanup", R"({"days":30})");
  auto parsed = ASSERT_OK(json::parse(answer));
  EXPECT_EQ(json::find(parsed, "bytes")->i64, 900);
  EXPECT_EQ(json::find(parsed, "ids")->items.size(), 450u);
  EXPECT_EQ(json::find(parsed, "items")->items.size(), 300u);
  EXPECT_EQ(json::find(parsed, "ids")->items[0].i64, 1);
}

TEST(Duplicates, GroupsNewestFirstWithoutRegionsAndGrantsTheirThumbnails) {
  Surface s;
  // a and c share a time, which tests the tie: the newest, b, comes first, then the lower id
  // before the higher.
  int64_t a = s.add_item(s.f.file("a.gif"), "x", 100, 0, "same");
  int64_t b = s.add_item(s.f.file("b.gif"), "x", 300, 0, "same");
  int64_t c = s.add_item(s.f.file("c.gif"), "x", 100, 0, "same");
  int64_t d = s.add_item(s.f.file("d.gif"), "y", 5, 0, "pair");
  int64_t e = s.add_item(s.f.file("e.gif"), "y", 5, 0, "pair");
  s.add_item(s.f.file("single.gif"), "z", 5, 0, "single");
  auto parsed = ASSERT_OK(json::parse(s.ok("duplicates")));
  ASSERT_EQ(parsed.items.size(), 2u);
  auto ids = [](const json::Value& group) {
    std::vector<int64_t> out;
    for (const auto& item : group.items) {
      out.push_back(json::find(item, "id")->i64);
      EXPECT_EQ(json::find(item, "regions")->items.size(), 0u);
      // The id is the first member here, in contrast to the sorted keys of `cleanup`, which start
      // with the category.
      EXPECT_EQ(item.members[0].key, "id");
    }
    return out;
  };
  EXPECT_EQ(ids(parsed.items[0]), (std::vector<int64_t>{b, a, c}));
  EXPECT_EQ(ids(parsed.items[1]), (std::vector<int64_t>{d, e}));
  // Three and two copies make five grants; the single file belongs to no group.
  EXPECT_EQ(s.shell.grants().size(), 5u);

  // With e absent its group has one present copy left, which is no duplicate, so only the group of
  // three remains.
  ASSERT_OK(s.engine.database.lock()->mark_absent(e));
  EXPECT_EQ(ASSERT_OK(json::parse(s.ok("duplicates"))).items.size(), 1u);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
