// The maintenance commands through the handler: library folders, re-indexing, clearing local
// data, onboarding, recognition languages and the model download.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/commands/dispatch.hpp"
#include "tests/support/commands_fixture.hpp"
#include "tests/support/database_access.hpp"

namespace tavrine {
namespace {

using cmdtest::id_of;
using cmdtest::path_arg;
using cmdtest::Surface;
namespace fs = std::filesystem;

// The folder is given through a symlink with "/." added, yet folders answers with the library's
// own path. The path is resolved before it is stored, and that is why the second call below, with
// the plain path, finds the folder already there and leaves one row in place of two.
TEST(AddFolder, StoresTheCanonicalFolderRescansAndTellsThePages) {
  Surface s;
  fake::write_image(s.f.file("a.jpg"), 10);
  fs::create_symlink(s.f.library, s.f.dir.file("link"));
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.dir.file("link") + "/.")), "null");
  EXPECT_EQ(s.ok("folders"), R"([{"path":")" + s.f.library + R"(","available":true}])");
  // No indexing runs in this test, so the job for a.jpg was queued by the command itself before it
  // answered. Priority 1 sets this rescan apart from the jobs of reindex_text, which are queued at
  // 0.
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE priority=1"), 1);
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});
  EXPECT_EQ(s.shell.emitted()[0].second, "null");

  // Again: nothing new, but still a rescan and the event.
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.library)), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(s.event_names().size(), 2u);
}

// A refusal must leave nothing behind. The checks at the end hold for both commands: no folder
// row, no event for the pages, and an onboarding flag that is still unset.
TEST(AddFolder, RefusesFilesMissingPathsAndNulBytes) {
  Surface s;
  fake::write_image(s.f.file("a.jpg"), 10);
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.file("a.jpg"))), "Choose a folder");
  // This text is the system's own message for ENOENT, passed on with its number, so resolving a
  // path that does not exist fails before the question of file or folder comes up.
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.file("missing"))), "No such file or directory (os error 2)");
  // The text before the NUL names an existing folder: it must not be what gets added.
  EXPECT_EQ(s.error("add_folder", R"({"path":")" + s.f.library + R"(\u0000/elsewhere"})"),
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(s.error("complete_onboarding", R"({"folder":")" + s.f.library + R"(\u0000x"})"),
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(s.error("add_folder", R"({"path":null})"),
            "invalid args `path` for command `add_folder`: invalid type: null, expected a string");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 0);
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_FALSE(s.ok("settings").contains(R"("onboarded":true)"));
}

// The rule works on the resolved path, so the table mixes plain paths with other spellings: a
// trailing slash, a detour such as library/../data, and symlinks. Relative paths are turned away
// first, since their meaning would depend on the process's working folder.
TEST(AddFolder, RefusesRelativePathsHomeAndTheDataFolderButSkipsItInsideALibraryFolder) {
  Surface s;
  fs::create_symlink(s.f.data + "/thumbnails", s.f.dir.file("thumbs-link"));
  fs::create_symlink(s.home.path, s.f.dir.file("home-link"));
  struct Case {
    std::string path, error;
  } cases[] = {
      {".", "Choose a folder by its full path"},
      {"library", "Choose a folder by its full path"},
      {s.f.data, "Choose a folder outside Tavrine’s data folder"},
      {s.f.data + "/thumbnails/", "Choose a folder outside Tavrine’s data folder"},
      {s.f.library + "/../data", "Choose a folder outside Tavrine’s data folder"},
      {s.f.dir.file("thumbs-link"), "Choose a folder outside Tavrine’s data folder"},
      {s.home.path, "Choose a folder inside your home folder, not the home folder itself"},
      {s.home.path + "/", "Choose a folder inside your home folder, not the home folder itself"},
      {s.f.dir.file("home-link"), "Choose a folder inside your home folder, not the home folder itself"},
      {fs::path(s.home.path).parent_path().string(), "Choose a folder that does not hold your home folder"},
      {"/", "Choose a folder that does not hold your home folder"},
  };
  // Both commands can add a folder, so each row goes through both under their own argument names,
  // path and folder. With 11 rows that makes 22 refusals, and the single count after the loop
  // covers them together.
  for (const auto& c : cases) {
    EXPECT_EQ(s.error("add_folder", path_arg("path", c.path)), c.error) << c.path;
    EXPECT_EQ(s.error("complete_onboarding", path_arg("folder", c.path)), c.error) << c.path;
  }
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 0);

  // A folder inside the home folder is fine.
  fs::create_directories(s.home.file("Pictures"));
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.home.file("Pictures"))), "null");
  // Taken out again so that the temporary folder below is the one library folder when its jobs are
  // counted.
  EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.home.file("Pictures"))), "null");

  // A folder holding the data folder is fine; its thumbnails are never queued.
  fake::write_image(s.f.data + "/thumbnails/abc.jpg", 10);
  // Two images now lie under the folder about to be added, one among the thumbnails and one in the
  // library. One job in total, and none with /data/ in its path, means the scan went into library
  // and passed over data.
  fake::write_image(s.f.file("a.jpg"), 10);
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.dir.path)), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE path LIKE '%/data/%'"), 0);
}

// A folder is compared by what it is, not by its name: the home folder, one holding it, or the
// data folder or one inside it, seen under another path (a bind mount) is refused all the same.
// First through the file facts the rule reads, then, where this machine lets us mount, with a real
// bind mount of the home folder.
TEST(AddFolder, TheHomeOrDataFolderUnderAnotherNameIsRefused) {
  Surface s;
  std::string as_home = s.f.dir.file("as-home"), as_parent = s.f.dir.file("as-parent");
  std::string as_data = s.f.dir.file("as-data");
  std::string home_parent = fs::path(s.home.path).parent_path().string();
  fs::create_directories(as_home);
  fs::create_directories(as_parent);
  fs::create_directories(as_data + "/thumbnails");
  sys::Env& env = s.handler->options.env;
  // The wrapper answers for three made-up names with the facts of the home folder, its parent and
  // the data folder, and hands other paths to the real call. The real function is copied into the
  // closure before env.stat is overwritten; reading env.stat inside the wrapper would call the
  // wrapper itself without end.
  env.stat = [real = env.stat, as_home, as_parent, as_data, home = s.home.path, home_parent,
              data = s.f.data](const std::string& path) {
    if (path == as_home) return real(home);
    if (path == as_parent) return real(home_parent);
    if (path == as_data) return real(data);
    return real(path);
  };
  EXPECT_EQ(s.error("add_folder", path_arg("path", as_home)),
            "Choose a folder inside your home folder, not the home folder itself");
  EXPECT_EQ(s.error("complete_onboarding", path_arg("folder", as_parent)),
            "Choose a folder that does not hold your home folder");
  EXPECT_EQ(s.error("add_folder", path_arg("path", as_data)), "Choose a folder outside Tavrine’s data folder");
  // The wrapper does not cover this path, so its own facts match nothing special. It can be
  // refused only by looking at the folders above it, where as-data has the identity of the data
  // folder.
  EXPECT_EQ(s.error("add_folder", path_arg("path", as_data + "/thumbnails")),
            "Choose a folder outside Tavrine’s data folder");
  // An ordinary folder still gets through while the wrapper is in place, so the refusals above
  // come from the matching identity and not from a check that turns everything down.
  EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.library)), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  // The real call must be back before the mount is tried, because from here on the kernel's own
  // answers for the mounted folder are what is tested.
  env.stat = sys::real_env().stat;

  std::string mounted = s.f.dir.file("mounted");
  fs::create_directories(mounted);
  testing::write_file(s.home.file("private.png"), "private");
  // Mounting usually needs privileges the test run lacks, so a failure skips the rest instead of
  // failing it. The quotes keep a path with spaces in one piece for the shell.
  if (std::system(("mount --bind '" + s.home.path + "' '" + mounted + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "mount --bind is not allowed here; the bind mount was checked through the file facts only";
  // The answer is kept and the mount undone before anything is compared, so the home folder does
  // not stay reachable under the second name for longer than the one command.
  std::string mounted_error = s.error("add_folder", path_arg("path", mounted));
  (void)std::system(("umount '" + mounted + "'").c_str());
  EXPECT_EQ(mounted_error, "Choose a folder inside your home folder, not the home folder itself");
  // The one folder is the library added earlier. The job count after it shows that nothing from
  // the home folder was queued through the mount.
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE path LIKE '%private.png'"), 0);
}

// The folder is stored before the event is sent, and a failed event does not take it back. A
// caller that gets this error must therefore not conclude that the folder is missing from the
// library.
TEST(AddFolder, AFailedEmitIsTheAnswerWithTheFolderAdded) {
  Surface s;
  s.shell.failures["emit"] = "no windows";
  EXPECT_EQ(s.error("add_folder", path_arg("path", s.f.library)), "no windows");
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
}

TEST(RemoveFolder, ForgetsTheFolderItsJobsAndPresenceButKeepsTheItems) {
  Surface s;
  s.f.add_library_folder();
  int64_t id = s.add_item(s.f.file("a.png"), "alpha");
  ASSERT_EQ(s.ok("set_tags", R"({"id":)" + id_of(id) + R"(,"tags":["keep"]})"), "null");
  // A queued job gives the removal something to delete. The file b.png is not written to disk, as
  // the row alone matters here.
  ASSERT_OK(s.engine.database.lock()->enqueue(s.f.file("b.png"), s.f.library, 1, 2, JobPriority::Periodic, "r"));

  EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.f.library + "/")), "null");  // another spelling
  // Removal compares the text as given and does not resolve it: the trailing slash matches no row,
  // and the answer is null all the same. Callers should pass the path exactly as folders reports
  // it.
  EXPECT_EQ(s.count("SELECT count(*) FROM folders"), 1);
  EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.f.library)), "null");
  EXPECT_EQ(s.ok("folders"), "[]");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
  // The item's row stays with present=0, so the tag set by hand survives the removal. Deleting the
  // row would lose what indexing cannot bring back.
  EXPECT_EQ(s.present(id), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE tags='[\"keep\"]'"), 1);
  // Unlike add_folder, this command sends no event, so the page that calls it has to refresh by
  // itself.
  EXPECT_TRUE(s.shell.emitted().empty());
}

// A long PDF half indexed when its folder leaves the library (removed, or all local data cleared)
// starts again from its first page once the folder is back: what it had indexed went with the
// library, so its progress must go too.
TEST(RemoveFolder, AHalfIndexedPdfIsIndexedWholeOnceItsFolderIsBack) {
  // The count must be larger than one turn of pages, or the document would be finished at once and
  // there would be no half-done state to test. The two assertions on half guard this.
  constexpr int kPages = 20;
  struct Case {
    const char* command;
  } cases[] = {{"remove_folder"}, {"clear_local_data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Surface s;
    s.f.install_models();
    s.f.add_library_folder();
    std::string doc = s.f.file("long.pdf"), other = s.f.file("other.jpg");
    fake::write_pdf(doc, kPages);
    fake::write_image(other, 10);
    auto meta = ASSERT_OK(library::metadata(doc));
    // The document is the newest change, so it is claimed first, and gives way to the image
    // after its first turn of pages.
    ASSERT_OK(s.engine.database.lock()->enqueue(doc, s.f.library, meta.mtime, meta.size, JobPriority::Changed,
                                                models::revision()));
    // The rescan brings in other.jpg. With a second file waiting, the document gives way after its
    // first turn instead of carrying on.
    ASSERT_OK(s.engine.reconcile(JobPriority::Rescan));
    ASSERT_EQ(ASSERT_OK(s.engine.index_one()), true);
    // Pages of a document are numbered from 1 and plain images have page 0, so page>0 leaves
    // other.jpg out of the count. The value must lie strictly between 0 and 20, otherwise the test
    // stops here because it would prove nothing.
    int64_t half = s.count("SELECT count(*) FROM images WHERE present=1 AND page>0");
    ASSERT_GT(half, 0);
    ASSERT_LT(half, kPages);

    if (std::string_view(c.command) == "remove_folder")
      EXPECT_EQ(s.ok("remove_folder", path_arg("path", s.f.library)), "null");
    else
      EXPECT_EQ(s.ok("clear_local_data"), "null");
    // For both commands the folder is gone by now, and adding it queues its files afresh. If the
    // old progress had survived, indexing would resume after the first turn and those first pages
    // would stay absent.
    EXPECT_EQ(s.ok("add_folder", path_arg("path", s.f.library)), "null");
    // index_one answers true as long as it found work, so the empty loop runs until the queue is
    // drained.
    while (ASSERT_OK(s.engine.index_one())) {
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
    for (int page = 1; page <= kPages; ++page)
      EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE present=1 AND path='" + library::page_path(doc, page) + "'"),
                1)
          << "page " << page;
  }
}

TEST(ReindexText, ForgetsTheRevisionOfPresentItemsAndRescans) {
  Surface s;
  // With no folder in the library there is nothing to recognise, yet the command succeeds and
  // still tells the pages.
  EXPECT_EQ(s.ok("reindex_text"), "null");
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});

  s.f.add_library_folder();
  std::string a = s.f.file("a.jpg");
  fake::write_image(a, 10);
  // The item is stored with the real modification time and size of the file, so the reconcile that
  // follows sees it as up to date and queues nothing. The job counted at the end can then come
  // only from reindex_text.
  int64_t id = s.add_item(a, "alpha", library::metadata(a)->mtime, 0, {}, 64, 48, library::metadata(a)->size);
  ASSERT_OK(s.engine.reconcile(JobPriority::Periodic));
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(s.ok("reindex_text"), "null");
  // An emptied revision marks the item as outdated while its row and id stay. The rescan inside
  // the command then finds it and queues the file.
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE revision='' AND id=" + id_of(id)), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE priority=0"), 1);
}

// Recognising the library again keeps each item's embedding record: the vector file holds one
// record per analysed image or page however often the text is read again.
TEST(ReindexText, RecognisesEveryItemAgainWithoutGrowingTheVectorFile) {
  Surface s;
  s.f.install_models();
  s.f.add_library_folder();
  // The values are 10, 30, 50 and 70, so no two files are written with the same one.
  for (int k = 0; k < 4; ++k) fake::write_image(s.f.file("shot" + std::to_string(k) + ".jpg"), uint8_t(10 + 20 * k));
  fake::write_pdf(s.f.file("doc.pdf"), 2);
  auto index_all = [&] {
    while (ASSERT_OK(s.engine.index_one())) {
    }
  };
  // One record takes 2048 bytes, so six items make 12288 bytes. The file is measured on disk
  // because growth would show there even when the rows look right.
  auto records = [&] { return fs::file_size(s.f.data + "/embeddings.bin") / 2048; };
  ASSERT_OK(s.engine.reconcile(JobPriority::Rescan));
  index_all();
  ASSERT_EQ(s.count("SELECT count(*) FROM images WHERE present=1"), 6);
  ASSERT_EQ(records(), 6u);
  size_t asked = s.f.log().requests.size();

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s.ok("reindex_text"), "null");
    // Jobs count files and records count items: four images and one document make 5 jobs, while
    // the document's two pages bring the items to 6.
    EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 5);
    index_all();
    EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE present=1 AND revision!=''"), 6);
    EXPECT_EQ(records(), 6u) << "round " << round;
    // Every item still has a record of its own within the file.
    EXPECT_EQ(s.count("SELECT count(DISTINCT vector_slot) FROM images WHERE vector_slot BETWEEN 0 AND 5"), 6);
  }
  EXPECT_GT(s.f.log().requests.size(), asked);  // recognised again, not taken from the stored analysis
}

TEST(RetryFailed, PutsFailedJobsBackInTheQueue) {
  Surface s;
  {
    // The block ends the hold on the writing connection before retry_failed runs, since the
    // command has to change the same table.
    auto db = s.engine.database.lock();
    ASSERT_OK(db->enqueue("/x.png", "/", 1, 2, JobPriority::Periodic, "r"));
    // The failure is written straight into the row, which spares the test three failing attempts.
    // The command must undo the three columns together: state, attempts and error.
    ASSERT_OK(sqlite::execute(testing::conn(*db), "UPDATE jobs SET state='failed',attempts=3,error='bad'"));
  }
  EXPECT_EQ(s.ok("retry_failed"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE state='pending' AND attempts=0 AND error IS NULL"), 1);
}

TEST(CompleteOnboarding, StoresTheFlagAndTheFolderThenRescans) {
  Surface s;
  // A folder of the wrong type is an error, whereas leaving the key out is allowed, as the call
  // without arguments below shows.
  EXPECT_EQ(s.error("complete_onboarding", R"({"folder":5})"),
            "invalid args `folder` for command `complete_onboarding`: invalid type: integer `5`, expected a string");
  fake::write_image(s.f.file("a.jpg"), 10);
  EXPECT_EQ(s.error("complete_onboarding", path_arg("folder", s.f.file("a.jpg"))), "Choose a folder");
  // The folder is checked before the flag is stored, so a refused folder leaves onboarding open
  // and sends no event.
  EXPECT_TRUE(s.ok("settings").contains(R"("onboarded":false)"));
  EXPECT_TRUE(s.shell.emitted().empty());

  EXPECT_EQ(s.ok("complete_onboarding"), "null");
  EXPECT_TRUE(s.ok("settings").contains(R"("onboarded":true)"));
  EXPECT_EQ(s.event_names(), (std::vector<std::string>{"library-changed", "settings-changed"}));

  // Calling it again once onboarding is complete is accepted, and the folder is added and scanned
  // just as through add_folder.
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

  auto supported = ocr::supported_languages();
  // What follows depends on the language packs of the machine, so it is skipped where German is
  // absent.
  if (std::ranges::find(supported, "de-DE") == supported.end()) GTEST_SKIP() << "no German language pack";
  auto db_settings = testing::must(s.engine.database.lock()->settings());
  // The setting holds the short form "de", and the answer gives the full tag "de-DE" with "en-US"
  // put after it. Settings are read, changed and saved as a whole so that the other values stay as
  // they were.
  db_settings.ocr_languages = {"de"};
  ASSERT_OK(s.engine.database.lock()->save_settings(db_settings));
  EXPECT_TRUE(s.ok("ocr_languages").starts_with(R"({"active":["de-DE","en-US"],"supported":[)"));
}

TEST(DownloadModels, OneAtATimeAndTheFlagIsClearedHoweverItEnds) {
  commands::HandlerOptions o;
  int runs = 0;
  // This download counts its runs, reports once, lowers the flag and fails, which lets the test
  // see that the command hands the download's error on unchanged.
  o.download = [&runs](Engine& e, const Shell& shell) -> Result<void> {
    ++runs;
    (void)shell.windows.emit("model-download-progress", "{}");
    e.downloading.store(false);
    return fail("Model checksum mismatch: vision.onnx");
  };
  Surface s(o);
  // Raising the flag by hand plays a download under way. The command must refuse before it calls
  // the download, hence the zero runs.
  s.engine.downloading.store(true);
  EXPECT_EQ(s.error("download_models"), "A model download is already running");
  EXPECT_EQ(runs, 0);
  s.engine.downloading.store(false);
  EXPECT_EQ(s.error("download_models"), "Model checksum mismatch: vision.onnx");
  EXPECT_EQ(s.error("download_models"), "Model checksum mismatch: vision.onnx");  // a failed one may be retried
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(s.engine.downloading.load());
  // One event for each of the two runs; the refused call sent none.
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
  // Just the last event is looked at, so the number of progress reports may change without
  // breaking the test. Its message also stays readable in the status afterwards, for a page that
  // opens too late to receive the event.
  EXPECT_EQ(events.back().first, "model-download-progress");
  EXPECT_TRUE(events.back().second.starts_with(R"({"indexed":0,)")) << events.back().second;
  EXPECT_NE(s.ok("status").find(R"("message":"Recognition models verified and ready")"), std::string::npos);
}

// ---- clearing local data ----

struct Cleared : ::testing::Test {
  Surface s;
  // This initialiser uses s, so s has to be declared before it: members are built in the order of
  // their declaration.
  std::string a = s.f.file("a.jpg");

  // Leaves one analysed image that belongs to a collection, plus settings changed by hand, so that
  // a clearing has something to delete in each place and something it must keep.
  void SetUp() override {
    s.f.install_models();
    s.f.add_library_folder();
    fake::write_image(a, 10);
    ASSERT_OK(s.engine.reconcile(JobPriority::Rescan));
    ASSERT_EQ(ASSERT_OK(s.engine.index_one()), true);
    ASSERT_EQ(s.ok("create_collection", R"({"name":"Work"})"), "null");
    // Both ids are 1 because the database is new and these are its first image and its first
    // collection.
    ASSERT_EQ(s.ok("collect", R"({"id":1,"collection":1})"), "null");
    auto settings = testing::must(s.engine.database.lock()->settings());
    settings.onboarded = true;
    settings.theme = ThemePreference::Dark;
    settings.ocr_languages = {"en-US"};
    ASSERT_OK(s.engine.database.lock()->save_settings(settings));
    // One item means one record of 2048 bytes, the size the tests below compare with.
    ASSERT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  }

  // The inode of the engine's vector file.
  ino_t engine_vectors() {
    // Asked through the open descriptor and not by name: after a rename the name leads to the new
    // file, while a descriptor left open would still refer to the old one. Comparing this with
    // on_disk shows which file the engine writes to.
    struct stat st;
    ::fstat(s.engine.vectors.lock()->file.fd, &st);
    return st.st_ino;
  }
  // Answers 0 when the name does not exist, so a missing file does not pass for the engine's own.
  ino_t on_disk(const std::string& name) {
    struct stat st;
    if (::stat((s.f.data + "/" + name).c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
};

TEST_F(Cleared, EmptiesTheLibraryKeepsTheSettingsAndIndexingGoesOn) {
  fs::create_directories(s.f.data + "/thumbnails/keep");
  // A made name starts with 64 lower-case hexadecimal digits. The three written below are a page's
  // thumbnail, its full-size form and a temporary file left by an unfinished write.
  std::string hash(64, 'c');
  for (std::string made : {hash + "-p2.jpg", hash + "-p2-full.jpg", "." + hash + ".jpg.0123456789.tmp"})
    testing::write_file(s.f.data + "/thumbnails/" + made, "thumbnail");
  // The settings are compared as one text, so a change to a single value, such as the theme
  // falling back, is noticed.
  std::string before = s.ok("settings");
  EXPECT_EQ(s.ok("clear_local_data"), "null");
  EXPECT_TRUE(s.shell.emitted().empty());

  EXPECT_EQ(s.ok("settings"), before);
  EXPECT_EQ(s.ok("folders"), "[]");
  EXPECT_EQ(s.ok("collections"), "[]");
  for (const char* table : {"images", "image_fts", "folded_fts", "jobs", "members", "collections"})
    EXPECT_EQ(s.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(s.ok("search", R"({"request":{"query":"fake","mode":"all","favorite":false,"offset":0,"limit":50}})"),
            R"({"items":[],"capped":false})");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.f.data + "/thumbnails")) left.push_back(e.path().filename());
  // The thumbnails from indexing and the three made above are gone, while the folder that does not
  // fit the naming is left alone.
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 0u);
  EXPECT_FALSE(fs::exists(s.f.data + "/embeddings-reset.bin"));
  EXPECT_EQ(engine_vectors(), on_disk("embeddings.bin"));
  {
    // The worker started by the indexing in SetUp must be gone after the clearing. It is read
    // under the slot's mutex, as other threads may use the slot.
    std::lock_guard lock(s.engine.index_slot.mutex);
    EXPECT_FALSE(s.engine.index_slot.worker.has_value());
  }

  // New indexing writes into the new file from its first record.
  EXPECT_EQ(s.ok("add_folder", R"({"path":")" + s.f.library + R"("})"), "null");
  EXPECT_EQ(ASSERT_OK(s.engine.index_one()), true);
  // Slots count from 0 again. Had the old count survived, the record would go to slot 1 and the
  // file would be 4096 bytes long instead of 2048.
  EXPECT_EQ(s.count("SELECT vector_slot FROM images WHERE present=1"), 0);
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  EXPECT_NE(s.ok("search", R"({"request":{"query":"fake","mode":"text","favorite":false,"offset":0,"limit":50}})"),
            R"({"items":[],"capped":false})");
}

TEST_F(Cleared, WithoutAThumbnailFolderTheDatabaseIsEmptiedAndTheVectorsKept) {
  fs::remove_all(s.f.data + "/thumbnails");
  ino_t old = engine_vectors();
  EXPECT_EQ(s.error("clear_local_data"), "No such file or directory (os error 2)");
  // This shows the order of the clearing: the database first, then the thumbnails, then the vector
  // file. A failure in the middle step leaves the old vectors in place, with no row pointing at
  // them.
  EXPECT_EQ(s.count("SELECT count(*) FROM images"), 0);
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 2048u);
  EXPECT_EQ(engine_vectors(), old);
}

// Only what Tavrine made goes: a person's file that lies among the thumbnails stays, whatever
// its name resembles.
TEST_F(Cleared, LeavesFilesTavrineDidNotMake) {
  std::string thumbnails = s.f.data + "/thumbnails/";
  std::string hash(64, 'a');
  // Most of these miss the pattern by one detail: another ending, 63 digits instead of 64, a
  // capital letter, a page mark without a number, a suffix other than -full, something after .jpg,
  // or a temporary name without its middle part.
  std::vector<std::string> theirs = {
      "Tavrine Capture 2025-03-04 at 09.15.02.png",
      "notes.jpg",
      hash + ".png",
      hash.substr(1) + ".jpg",
      "A" + hash.substr(1) + ".jpg",
      hash + "-p.jpg",
      hash + "-p2-preview.jpg",
      hash + ".jpg.bak",
      "." + hash + ".jpg.tmp",
  };
  for (const std::string& name : theirs) testing::write_file(thumbnails + name, "theirs");
  EXPECT_EQ(s.ok("clear_local_data"), "null");
  for (const std::string& name : theirs) EXPECT_EQ(testing::read_file(thumbnails + name), "theirs") << name;
}

TEST_F(Cleared, AFailedSwapLeavesTheEngineOnTheFileTheNextStartOpens) {
  // A stale reset file from an interrupted run is no obstacle.
  testing::write_file(s.f.data + "/embeddings-reset.bin", std::string(4096, 'x'));
  // The rename cannot replace a folder: the engine keeps writing to its old file.
  ino_t old = engine_vectors();
  // Removing the name does not end the file: the engine's open descriptor keeps it alive, so its
  // inode can still be compared after the failure.
  fs::remove(s.f.data + "/embeddings.bin");
  fs::create_directories(s.f.data + "/embeddings.bin/full");
  EXPECT_EQ(s.error("clear_local_data"), "Is a directory (os error 21)");
  EXPECT_EQ(engine_vectors(), old);
  // The new file is removed when it cannot take its place, so a failed clearing leaves no reset
  // file behind.
  EXPECT_FALSE(fs::exists(s.f.data + "/embeddings-reset.bin"));

  // With the folder out of the way the same command succeeds, although the first try had already
  // emptied the database: clearing an empty library is no error.
  fs::remove_all(s.f.data + "/embeddings.bin");
  EXPECT_EQ(s.ok("clear_local_data"), "null");
  EXPECT_EQ(engine_vectors(), on_disk("embeddings.bin"));
  EXPECT_EQ(fs::file_size(s.f.data + "/embeddings.bin"), 0u);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
