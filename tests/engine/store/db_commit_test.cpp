// Page commits: the item row and its full-text rows, moved-file re-links, rollback, analysis
// reuse and item kinds.
#include <filesystem>

#include <cmath>
#include "engine/store/db.hpp"
#include "engine/store/text_match.hpp"
#include "engine/text/layout.hpp"

#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;

// Commits analysed pages to a library database and checks what was stored, through Database calls
// and by reading the tables with SQL. analysis() and region() build the input, and the Commit
// fixture opens a new database in a temporary folder for each test and fills in the arguments a
// test doesn't vary. Many tests commit once, change rows directly (present=0 stands for a vanished
// file), commit again and compare ids to tell an updated or re-linked row from a new one. The kind
// table needs no database, and the re-link table opens one per case.
TEST(ClassifyKind, NamesExtensionsAndShapes) {
  struct Case {
    const char* path;
    // The size decides only among the .png rows: 2880 x 1800 makes foo.png a screenshot, but
    // a.jpeg stays a photo and foo.webp an image. Near the upper bound, 1800 / 1000 = 1.8 still
    // counts as a screen shape and 1801 / 1000 = 1.801 doesn't.
    uint32_t width, height;
    // A telling file name beats the extension: My-ScreenShot.jpg is a screenshot, not a photo.
    // With a byte that isn't UTF-8 in the name, the extension and shape decide again.
    const char* kind;
  } cases[] = {
      {"/d/Tavrine Capture 2025-01-01 at 10.00.00.png", 100, 100, "capture"},
      {"/d/Screen Shot 2020-01-01.png", 100, 100, "screenshot"},
      {"/d/My-ScreenShot.jpg", 100, 100, "screenshot"},
      {"/d/Capture d'écran.jpg", 100, 100, "screenshot"},
      {"/d/CleanShot 1.webp", 100, 100, "screenshot"},
      {"/d/scr_01.gif", 100, 100, "screenshot"},
      {"/d/IMG_0001.HEIC", 4032, 3024, "photo"},
      {"/d/a.jpeg", 2880, 1800, "photo"},
      {"/d/foo.png", 2880, 1800, "screenshot"},  // r = 1.6
      {"/d/foo.png", 1179, 2556, "screenshot"},  // r ~ 0.461
      {"/d/foo.png", 1920, 1920, "screenshot"},  // a listed screen width
      {"/d/foo.png", 1500, 1000, "screenshot"},  // r = 1.5, bound included
      {"/d/foo.png", 1000, 1000, "image"},
      {"/d/foo.PNG", 1800, 1000, "screenshot"},  // r = 1.8, bound included
      {"/d/foo.png", 1801, 1000, "image"},
      {"/d/foo.png", 1, 0, "image"},  // height 0: r = width = 1
      {"/d/foo.png", 2, 0, "image"},
      {"/d/foo.webp", 2880, 1800, "image"},
      {"/d/capture/foo.png", 100, 100, "image"},      // only the file name counts
      {"/d/\xff screenshot.png", 100, 100, "image"},  // not UTF-8: no name tests
      {"/d/\xff screenshot.jpg", 100, 100, "photo"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_kind(c.path, c.width, c.height), c.kind) << c.path;
}

// Confidence and the other three rectangle values are fixed, so two regions differ only in text
// and y.
TextRegion region(std::string text, float y) { return TextRegion{std::move(text), 0.9f, {0.1f, y, 0.5f, 0.05f}}; }

// Turns each line into one region, 0.1 further along y than the last: three lines lie at about
// 0.1, 0.2 and 0.3. The embedding is left unset, and CachedAnalysis expects an empty one back.
Analysis analysis(std::vector<std::string> lines, uint32_t width = 800, uint32_t height = 600) {
  Analysis a;
  a.width = width;
  a.height = height;
  float y = 0.1f;
  for (auto& line : lines) {
    a.regions.push_back(region(std::move(line), y));
    y += 0.1f;
  }
  a.category = "document";
  return a;
}

// Mirrors the column list of the SELECT in row(). A NULL vector_slot becomes an empty slot, which
// keeps "no vector" apart from slot 0.
struct Row {
  int64_t id;
  std::string path, folder;
  int64_t present, favorite;
  std::string tags, kind, text, folded, regions;
  std::optional<int64_t> slot;
  int64_t page;
};

struct Commit : ::testing::Test {
  // Must stay declared before db: members are built in order and destroyed in reverse, so the
  // folder exists before the database opens in it and outlives it.
  TempDir dir;
  Database db = testing::must(Database::open(dir.path));

  // Without further arguments, two commits at different paths share hash h1 and revision r1, which
  // makes the second a candidate for a re-link once the first item is absent. Tests that want
  // unrelated items pass another hash.
  Result<void> commit(std::string path, const Analysis& a, std::string hash = "h1", std::string folder = "/lib/a",
                      std::optional<int64_t> slot = std::nullopt, std::string revision = "r1", int64_t page = 0) {
    return db.commit_page(Job{std::move(path), std::move(folder), 100, 5}, hash, a, slot, revision, page);
  }

  // Gives nullopt when no item has exactly this path. Callers dereference the result at once, so
  // they ask only for paths that a commit has just written.
  std::optional<Row> row(std::string_view path) {
    auto rows = ASSERT_OK(sqlite::query_all(
        testing::conn(db),
        "SELECT id,path,folder,present,favorite,tags,kind,text,folded,regions,vector_slot,page FROM images "
        "WHERE path=?1",
        [](const sqlite::Statement& s) {
          // Filled by position: a column added to the SELECT needs the same place here and in Row,
          // or the values land in the wrong members.
          return Row{s.i64(0),  s.text(1), s.text(2), s.i64(3),  s.i64(4),      s.text(5),
                     s.text(6), s.text(7), s.text(8), s.text(9), s.opt_i64(10), s.i64(11)};
        },
        path));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  template <class... A>
  int64_t count(std::string_view sql, const A&... args) {
    // count(*) yields one row even when nothing matches, so a test gets 0 here and not an empty
    // result.
    return ASSERT_OK(sqlite::query_row(
        testing::conn(db), sql, [](const sqlite::Statement& s) { return s.i64(0); }, args...));
  }
};

// Commits one path twice. What the user added in between (favourite, tag, collection) has to stay
// on the same id, while kind, text, slot and presence follow the second commit. The kind changes
// because 2880 / 1800 = 1.6 is a screen shape and 1000 / 1000 = 1 isn't.
TEST_F(Commit, StoresTheItemAndRecommitsInPlace) {
  // Queued first so that the empty jobs table after the commit means something: the commit itself
  // has to remove the job of its path.
  ASSERT_OK(db.enqueue("/lib/a/shot.png", "/lib/a", 100, 5, JobPriority::Rescan, "r1"));
  ASSERT_OK(commit("/lib/a/shot.png", analysis({"Invoice RN 0815|", "Total due"}, 2880, 1800)));
  Row first = *row("/lib/a/shot.png");
  EXPECT_EQ(first.kind, "screenshot");
  EXPECT_EQ(first.present, 1);
  EXPECT_EQ(first.page, 0);
  EXPECT_FALSE(first.slot.has_value());
  EXPECT_EQ(first.regions, to_json(analysis({"Invoice RN 0815|", "Total due"}).regions));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);

  int64_t id = first.id;
  ASSERT_OK(db.set_favorite(id, true));
  ASSERT_OK(db.set_tags(id, {"work"}));
  ASSERT_OK(db.create_collection("Bills"));
  // Selecting from collections supplies the collection's id without looking it up; it works
  // because "Bills" is the only one.
  ASSERT_OK(sqlite::execute(testing::conn(db), "INSERT INTO members SELECT id,?1 FROM collections", id));
  // Makes the item absent, so that present=1 further down can only come from the second commit.
  ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET present=0 WHERE id=?1", id));

  ASSERT_OK(commit("/lib/a/shot.png", analysis({"Receipt"}, 1000, 1000), "h2", "/lib/a", 4));
  Row second = *row("/lib/a/shot.png");
  EXPECT_EQ(second.id, id);
  EXPECT_EQ(second.favorite, 1);
  EXPECT_EQ(second.tags, "[\"work\"]");
  EXPECT_EQ(ASSERT_OK(db.collections_of(id)).size(), 1u);
  EXPECT_EQ(second.present, 1);
  EXPECT_EQ(second.kind, "image");
  EXPECT_EQ(second.slot, 4);
  // Full-text rows carry the item's id as their rowid. A count of 1 shows that the second commit
  // replaced the row in each index; a leftover would also let "invoice" still match.
  EXPECT_EQ(count("SELECT count(*) FROM image_fts WHERE rowid=?1", id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folded_fts WHERE rowid=?1", id), 1);
  EXPECT_EQ(ASSERT_OK(db.text_ids("receipt", TextForm::Plain)), std::vector<int64_t>{id});
  EXPECT_TRUE(ASSERT_OK(db.text_ids("invoice", TextForm::Plain)).empty());
  EXPECT_EQ(ASSERT_OK(db.text_ids("receipt", TextForm::Folded)), std::vector<int64_t>{id});
}

TEST_F(Commit, StoresPlainTextAndItsFold) {
  struct Case {
    Analysis a;
    int64_t page;
  } cases[] = {
      {analysis({"Invoice RN 0815|", "second line", "third"}), 0},
      {analysis({"wide page"}, 3000, 0), 3},  // a height of 0 counts as 1
  };
  for (const auto& c : cases) {
    std::string path = "/lib/a/doc.pdf#page=" + std::to_string(c.page);
    ASSERT_OK(commit(path, c.a, "h", "/lib/a", std::nullopt, "r1", c.page));
    Row r = *row(path);
    // Repeats the division the stored text is expected to rest on: 800 / 600 is about 1.33, and
    // 3000 x 0 gives 3000 / 1 = 3000 where a plain division would be infinite.
    float aspect = static_cast<float>(c.a.width) / static_cast<float>(c.a.height == 0 ? 1 : c.a.height);
    EXPECT_EQ(r.text, layout::to_plain(c.a.regions, aspect));
    EXPECT_EQ(r.folded, fold(r.text));
    EXPECT_EQ(r.page, c.page);
    // The page number makes the kind "pdf", not the path: the first case has .pdf in its path but
    // page 0, and comes out as "image".
    EXPECT_EQ(r.kind, c.page > 0 ? "pdf" : "image");
  }
  // Spells out the fold, since the loop above compares it only with fold() itself. In "RN 0815|",
  // RN becomes m, 0 becomes o, 8 becomes b, 1 becomes l, 5 becomes s and the bar becomes l: "m
  // oblsl".
  EXPECT_NE(row("/lib/a/doc.pdf#page=0")->folded.find("m oblsl"), std::string::npos);
}

// Commits the same hash and revision at a new path after the old item went absent. A re-link means
// that the old row takes the new path and keeps its id, favourite, tags and collections; otherwise
// a new row starts without them. Apart from the first case, prepare changes one circumstance.
TEST(CommitRelink, MovedFileConditions) {
  struct Case {
    const char* label;
    bool relinked;
    // Prepares the library around an absent item at old.png (hash h1, revision r1, folder /lib/a).
    void (*prepare)(Database& db, const std::string& root);
  } cases[] = {
      {"moved", true, [](Database&, const std::string&) {}},
      {"two absent twins", false,
       [](Database& db, const std::string&) {
         (void)sqlite::execute(testing::conn(db),
                               "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,"
                               "regions,revision,present) VALUES('/lib/a/twin.png','/lib/a',1,1,'h1',1,1,"
                               "'','','[]','r1',0)");
       }},
      {"folder unavailable", false,
       [](Database& db, const std::string&) {
         (void)sqlite::exec(testing::conn(db), "UPDATE folders SET available=0 WHERE path='/lib/a'");
       }},
      {"folder no longer in the library", false,
       [](Database& db, const std::string&) {
         (void)sqlite::exec(testing::conn(db), "DELETE FROM folders WHERE path='/lib/a'");
       }},
      {"old file still there", false,
       [](Database& db, const std::string& root) {
         // A real file is needed here: an item whose file still exists was copied, not moved, even
         // though its row says absent.
         std::string old = root + "/old.png";
         testing::write_file(old, "x");
         (void)sqlite::execute(testing::conn(db), "UPDATE images SET path=?1 WHERE path='/lib/a/old.png'", old);
       }},
      {"old item still present", false,
       [](Database& db, const std::string&) { (void)sqlite::exec(testing::conn(db), "UPDATE images SET present=1"); }},
      {"other revision", false,
       [](Database& db, const std::string&) {
         (void)sqlite::exec(testing::conn(db), "UPDATE images SET revision='r0'");
       }},
      {"old page of an existing PDF", true,
       [](Database& db, const std::string& root) {
         // Only the page is gone while its document remains, as when a PDF gets shorter. So
         // doc.pdf on disk must not block the re-link the way old.png does in the case above.
         std::string pdf = root + "/doc.pdf";
         testing::write_file(pdf, "%PDF");
         (void)sqlite::execute(testing::conn(db), "UPDATE images SET path=?1 WHERE path='/lib/a/old.png'",
                               pdf + "#page=1");
       }},
  };
  // Each case gets its own database, because prepare deletes or alters rows the next case relies
  // on.
  for (const auto& c : cases) {
    TempDir dir;
    Database db = ASSERT_OK(Database::open(dir.path));
    ASSERT_OK(db.add_folder("/lib/a"));
    ASSERT_OK(db.add_folder("/lib/b"));
    ASSERT_OK(db.commit_page(Job{"/lib/a/old.png", "/lib/a", 50, 5}, "h1", analysis({"old"}), 3, "r1", 0));
    // Has to be read straight after the commit; the inserts for the collection and its member
    // below would change the value.
    int64_t old_id = sqlite::last_insert_rowid(testing::conn(db));
    ASSERT_OK(db.set_favorite(old_id, true));
    ASSERT_OK(db.set_tags(old_id, {"kept"}));
    ASSERT_OK(db.create_collection("C"));
    ASSERT_OK(sqlite::execute(testing::conn(db), "INSERT INTO members SELECT id,?1 FROM collections", old_id));
    ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE images SET present=0"));
    // Runs after all rows were made absent, so that the "old item still present" case can undo
    // that.
    c.prepare(db, dir.path);

    ASSERT_OK(db.commit_page(Job{"/lib/b/new.png", "/lib/b", 60, 5}, "h1", analysis({"new"}), 3, "r1", 0));
    // Looked up by path because the id is what the test is after: the old one after a re-link, a
    // new one otherwise.
    int64_t new_id = ASSERT_OK(sqlite::query_row(testing::conn(db), "SELECT id FROM images WHERE path='/lib/b/new.png'",
                                                 [](const sqlite::Statement& s) { return s.i64(0); }));
    SearchItem item = ASSERT_OK(db.item(new_id));
    EXPECT_EQ(item.id == old_id, c.relinked) << c.label;
    EXPECT_EQ(item.favorite, c.relinked) << c.label;
    EXPECT_EQ(item.tags, c.relinked ? std::vector<std::string>{"kept"} : std::vector<std::string>{}) << c.label;
    EXPECT_EQ(ASSERT_OK(db.collections_of(item.id)).size(), c.relinked ? 1u : 0u) << c.label;
    // The first commit had 50, so 60 shows that the new file's values are written with or without
    // a re-link.
    EXPECT_EQ(item.mtime, 60) << c.label;
    // Joins two columns to check both at once: folder "/lib/b" and present 1 read as "/lib/b1".
    EXPECT_EQ(ASSERT_OK(sqlite::query_row(
                  testing::conn(db), "SELECT folder||present FROM images WHERE id=?1",
                  [](const sqlite::Statement& s) { return s.text(0); }, item.id)),
              "/lib/b1")
        << c.label;
    EXPECT_EQ(ASSERT_OK(sqlite::query_row(
                  testing::conn(db), "SELECT count(*) FROM images WHERE id=?1",
                  [](const sqlite::Statement& s) { return s.i64(0); }, old_id)),
              1)
        << c.label;  // a re-link moves the row; otherwise the old row stays as it was
  }
}

TEST_F(Commit, AnExistingItemAtThePathIsUpdatedWithoutRelink) {
  ASSERT_OK(db.add_folder("/lib/a"));
  ASSERT_OK(commit("/lib/a/gone.png", analysis({"x"})));
  ASSERT_OK(commit("/lib/a/here.png", analysis({"y"}), "h2"));
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE images SET present=0 WHERE path='/lib/a/gone.png'"));
  int64_t here = row("/lib/a/here.png")->id;
  // Hash h1 now equals that of the absent gone.png, so content alone would suggest a move. The row
  // already at here.png has to win, and gone.png stays absent.
  ASSERT_OK(commit("/lib/a/here.png", analysis({"z"}), "h1"));
  EXPECT_EQ(row("/lib/a/here.png")->id, here);
  EXPECT_EQ(row("/lib/a/gone.png")->present, 0);
}

// The re-link is kept apart from the rest of the commit: when a later step fails, the row already
// has its new path, but text, presence and job are as before. A retry then finds the item at that
// path and completes it.
TEST_F(Commit, FailureRollsBackButKeepsTheRelink) {
  ASSERT_OK(db.add_folder("/lib/a"));
  ASSERT_OK(commit("/lib/a/old.png", analysis({"before"})));
  int64_t id = row("/lib/a/old.png")->id;
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE images SET present=0"));
  ASSERT_OK(db.enqueue("/lib/a/new.png", "/lib/a", 100, 5, JobPriority::Rescan, "r1"));
  // Breaks the commit at the point where it deletes the job. The trigger fires per deleted row, so
  // without the job queued above nothing would fail.
  ASSERT_OK(sqlite::exec(testing::conn(db),
                         "CREATE TEMP TRIGGER stop BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT,'boom'); END"));

  EXPECT_EQ(error_text(commit("/lib/a/new.png", analysis({"after"}))), "boom");
  // A transaction left open would swallow the statements that follow and get in the way of the
  // second commit.
  EXPECT_FALSE(sqlite::in_transaction(testing::conn(db)));
  Row r = *row("/lib/a/new.png");  // re-linked, but nothing else written
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.text, "before");
  EXPECT_EQ(r.present, 0);
  EXPECT_EQ(ASSERT_OK(db.text_ids("before", TextForm::Plain)).size(), 0u);  // absent items are not found
  // Asks the index directly, because text_ids() leaves out absent items and so can't show that the
  // old text row survived.
  EXPECT_EQ(count("SELECT count(*) FROM image_fts WHERE rowid=?1 AND text='before'", id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);

  ASSERT_OK(sqlite::exec(testing::conn(db), "DROP TRIGGER stop"));
  ASSERT_OK(commit("/lib/a/new.png", analysis({"after"})));
  EXPECT_EQ(row("/lib/a/new.png")->id, id);
  EXPECT_EQ(row("/lib/a/new.png")->text, "after");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(Commit, CachedAnalysis) {
  Analysis a = analysis({"cached line"}, 640, 480);
  ASSERT_OK(commit("/lib/a/one.png", a, "h1", "/lib/a", 7));
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE images SET present=0"));  // vanished files are reused too
  auto hit = ASSERT_OK(db.cached_analysis("h1", "r1"));
  ASSERT_TRUE(hit.has_value());
  Analysis expected = a;
  EXPECT_EQ(hit->analysis, expected);
  EXPECT_TRUE(hit->analysis.embedding.empty());
  EXPECT_EQ(hit->vector_slot, 7);

  ASSERT_OK(commit("/lib/a/two.png", a, "h2"));
  // An item stored without a vector still gives its analysis; only the slot is empty.
  EXPECT_EQ(ASSERT_OK(db.cached_analysis("h2", "r1"))->vector_slot, std::nullopt);

  EXPECT_FALSE(ASSERT_OK(db.cached_analysis("h1", "r2")).has_value());  // other revision
  ASSERT_OK(commit("/lib/a/doc.pdf#page=1", a, "h3", "/lib/a", 1, "r1", 1));
  EXPECT_FALSE(ASSERT_OK(db.cached_analysis("h3", "r1")).has_value());  // PDF pages only

  // The text is now a number where a string belongs. The call itself must fail, unlike the misses
  // above, which succeed with an empty optional.
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE images SET regions='[{\"text\":1}]' WHERE hash='h1'"));
  EXPECT_FALSE(db.cached_analysis("h1", "r1"));
}

// JSON has no NaN or infinity. Such values come back as 0, so one odd number costs neither the
// rest of its region nor the cached analysis, and the region beside it returns unchanged.
TEST_F(Commit, NonFiniteRegionValuesStayReadable) {
  Analysis a = analysis({"odd line", "fine line"});
  a.regions[0].confidence = NAN;
  a.regions[0].rect[2] = INFINITY;
  ASSERT_OK(commit("/lib/a/odd.png", a, "h9"));
  auto hit = ASSERT_OK(db.cached_analysis("h9", "r1"));
  ASSERT_TRUE(hit.has_value());
  ASSERT_EQ(hit->analysis.regions.size(), 2u);
  EXPECT_EQ(hit->analysis.regions[0].confidence, 0.0f);
  EXPECT_EQ(hit->analysis.regions[0].rect[2], 0.0f);
  EXPECT_EQ(hit->analysis.regions[1], a.regions[1]);
}

}  // namespace
}  // namespace tavrine
