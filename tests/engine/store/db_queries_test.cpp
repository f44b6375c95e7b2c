// Library queries: presence, collections, favourites, tags, facets, duplicates, clean-up
// candidates and the full record of one item.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "engine/media/library.hpp"
#include "engine/store/db.hpp"
#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;

// Runs the library queries and the calls that mark items absent against rows placed in the
// database by hand. The Queries fixture opens an empty database for each test, and add() inserts
// one images row from an Item whose defaults describe a present plain image, so a test names only
// the columns it cares about. Jobs are queued separately with enqueue(), since add() writes no
// job. presence() and tags_of() read single stored columns back, while item() is used where the
// derived record matters. Times are whole seconds since the epoch, the unit that the clean-up test
// writes into mtime.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Queries : ::testing::Test {
  TempDir dir;
  Database db = testing::must(Database::open(dir.path));

  // Tests fill this with designated initialisers, which C++ accepts only in declaration order, so
  // moving a member breaks the calls that name it.
  struct Item {
    std::string path = "";
    std::string folder = "/f";
    // Shared by default, which makes items look like copies of each other. The facet and duplicate
    // test therefore sets the hash on every row.
    std::string hash = "h";
    std::string kind = "image";
    std::string category = "";
    int64_t mtime = 100;
    int64_t size = 10;
    int64_t page = 0;
    int present = 1;
    int favorite = 0;
    // Tags and regions are raw JSON text, not lists, so a test can also store something malformed.
    std::string tags = "[]";
    std::string regions = "[]";
  };

  // The numbered placeholders bind by number, not by place: folder is the second column but takes
  // ?12, the last argument. A new value is simplest to append as ?13.
  int64_t add(const Item& it) {
    ASSERT_OK(sqlite::execute(testing::conn(db),
                              "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,"
                              "revision,favorite,tags,present,kind,category,page) "
                              "VALUES(?1,?12,?2,?3,?4,640,480,'full text','full text',?5,'r',?6,?7,?8,?9,?10,?11)",
                              it.path, it.mtime, it.size, it.hash, it.regions, it.favorite, it.tags, it.present,
                              it.kind, it.category, it.page, it.folder));
    // To be read before any other insert on this connection, which would replace the id.
    return sqlite::last_insert_rowid(testing::conn(db));
  }

  // Returns the stored 0 or 1, so tests can add up several items: a sum of 2 over two rows means
  // both are present.
  int64_t presence(int64_t id) {
    return ASSERT_OK(sqlite::query_row(
        testing::conn(db), "SELECT present FROM images WHERE id=?1",
        [](const sqlite::Statement& s) { return s.i64(0); }, id));
  }

  // Gives the stored JSON as it is, so a test can see exactly what set_tags() wrote; item()
  // returns the parsed list.
  std::string tags_of(int64_t id) {
    return ASSERT_OK(sqlite::query_row(
        testing::conn(db), "SELECT tags FROM images WHERE id=?1", [](const sqlite::Statement& s) { return s.text(0); },
        id));
  }
};

TEST_F(Queries, Collections) {
  const std::string bad = "Enter a collection name of 1–120 bytes";
  EXPECT_EQ(error_text(db.create_collection("   ")), bad);
  EXPECT_EQ(error_text(db.create_collection("")), bad);
  std::string three_bytes;
  // The limit counts bytes, not characters: 41 euro signs of 3 bytes make 123, over the 120
  // allowed.
  for (int k = 0; k < 41; ++k) three_bytes += "\u20AC";  // 123 bytes
  EXPECT_EQ(error_text(db.create_collection(three_bytes)), bad);
  std::string letters(120, 'x');
  // Exactly 120 bytes once the blanks are gone. The ideographic space and the newline around the
  // name have to be trimmed before the length is checked, or this would be refused.
  ASSERT_OK(db.create_collection(" \u3000" + letters + "\n "));
  ASSERT_OK(db.create_collection("Bills"));
  ASSERT_OK(db.create_collection("apple"));
  EXPECT_FALSE(db.create_collection(" Bills "));  // the name is taken

  auto all = ASSERT_OK(db.collections());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Bills");  // byte order
  EXPECT_EQ(all[1].name, "apple");
  EXPECT_EQ(all[2].name, letters);

  int64_t item = add({.path = "/f/a.png"});
  ASSERT_OK(db.collect(item, all[0].id));
  ASSERT_OK(db.collect(item, all[1].id));
  ASSERT_OK(db.collect(item, all[1].id));  // already a member: no error
  // Sorted because the order of the returned ids isn't part of what is tested.
  auto of = ASSERT_OK(db.collections_of(item));
  std::sort(of.begin(), of.end());
  EXPECT_EQ(of, (std::vector<int64_t>{all[0].id, all[1].id}));
  ASSERT_OK(db.uncollect(item, all[0].id));
  ASSERT_OK(db.uncollect(item, all[0].id));  // no longer a member: no error
  EXPECT_EQ(ASSERT_OK(db.collections_of(item)), std::vector<int64_t>{all[1].id});
  EXPECT_TRUE(ASSERT_OK(db.collections_of(999)).empty());
}

// A PDF's pages are the paths "<pdf>#page=N" taken literally: wildcard characters and other letter
// cases in a name match nothing else.
TEST_F(Queries, MarkingAPdfsPagesAbsentTouchesOnlyItsOwnPages) {
  int64_t p1 = add({.path = "/f/a_%.pdf#page=1", .kind = "pdf", .page = 1});
  int64_t p2 = add({.path = "/f/a_%.pdf#page=2", .kind = "pdf", .page = 2});
  int64_t p3 = add({.path = "/f/a_%.pdf#page=3", .kind = "pdf", .page = 3});
  // An SQL LIKE on the bare name would catch this row and the next: its underscore matches the b
  // here, and SQLite's LIKE ignores the case of ASCII letters such as the A below.
  int64_t wildcard = add({.path = "/f/ab%.pdf#page=1", .kind = "pdf", .page = 1});
  int64_t upper = add({.path = "/f/A_%.pdf#page=1", .kind = "pdf", .page = 1});
  // Starts with the whole name a_%.pdf, but "#page=" doesn't follow directly, so it belongs to
  // another document.
  int64_t longer = add({.path = "/f/a_%.pdf.pdf#page=1", .kind = "pdf", .page = 1});
  int64_t image = add({.path = "/f/a_%.pdf.png"});

  // The second argument is the last page that stays: pages 1 and 2 are kept and 3 goes. Without
  // it, as below, every page goes.
  ASSERT_OK(db.mark_pages_absent("/f/a_%.pdf", 2));  // a document shortened to two pages
  EXPECT_EQ(presence(p1) + presence(p2), 2);
  EXPECT_EQ(presence(p3), 0);
  ASSERT_OK(db.mark_pages_absent("/f/a_%.pdf"));
  EXPECT_EQ(presence(p1) + presence(p2), 0);
  EXPECT_EQ(presence(wildcard) + presence(upper) + presence(longer) + presence(image), 4);

  ASSERT_OK(db.mark_absent(image));
  EXPECT_EQ(presence(image), 0);
  EXPECT_EQ(presence(wildcard), 1);
}

// A vanished file takes its job and its items with it: every page of a PDF, nothing of another
// file. The job loop found the file itself gone and takes every item of it; a walk of one library
// folder takes only the items indexed under that folder, leaving one indexed under a nested
// library folder to that folder's walk.
TEST_F(Queries, DroppingAVanishedFile) {
  struct Case {
    VanishedItems items;
    int64_t nested_presence;
  } cases[] = {{VanishedItems::Every, 0}, {VanishedItems::OfFolder, 1}};
  for (const Case& c : cases) {
    // Both rounds use one database, so the enum's number goes into the path to keep their rows
    // apart.
    std::string base = "/f/" + std::to_string(static_cast<int>(c.items));
    std::string pdf = base + "/a_%.pdf";
    int64_t page = add({.path = pdf + "#page=1", .kind = "pdf", .page = 1});
    // Same PDF, but indexed under the nested folder while the call below names /f. Every takes it,
    // OfFolder leaves it; this is the row that tells the two modes apart.
    int64_t nested = add({.path = pdf + "#page=2", .folder = base, .kind = "pdf", .page = 2});
    int64_t other = add({.path = base + "/ab%.pdf#page=1", .kind = "pdf", .page = 1});
    int64_t image = add({.path = pdf + ".png"});
    ASSERT_OK(db.enqueue(pdf, "/f", 5, 5, JobPriority::Periodic, "r"));
    ASSERT_OK(db.enqueue(base + "/kept.png", "/f", 5, 5, JobPriority::Periodic, "r"));

    ASSERT_OK(db.drop_vanished(pdf, "/f", c.items));
    EXPECT_EQ(presence(page), 0);
    EXPECT_EQ(presence(nested), c.nested_presence);
    EXPECT_EQ(presence(other) + presence(image), 2);
    EXPECT_EQ(ASSERT_OK(db.peek_job()), base + "/kept.png");
    // Clears the queue, so that peek_job() in the next round can only find that round's own
    // kept.png.
    ASSERT_OK(db.finish_job(base + "/kept.png"));
  }
}

// A folder renamed away or deleted takes every file below it, each page of a PDF there, and their
// jobs; paths that merely begin with the same letters stay. The answer counts the items.
TEST_F(Queries, DroppingAVanishedFolder) {
  std::vector<int64_t> below = {add({.path = "/f/album/a.png"}), add({.path = "/f/album/deep/b.png"}),
                                add({.path = "/f/album/doc.pdf#page=1", .kind = "pdf", .page = 1})};
  // Neighbours of "/f/album/" in byte order: a space and a dot sort just before the slash and 0
  // directly after it, so a range or prefix test that is off by one character would take one of
  // these.
  std::vector<int64_t> beside = {add({.path = "/f/album 2024/a.png"}), add({.path = "/f/album.png"}),
                                 add({.path = "/f/album0/a.png"}), add({.path = "/f/albu/a.png"})};
  ASSERT_OK(db.enqueue("/f/album/queued.png", "/f", 5, 5, JobPriority::Changed, "r"));
  ASSERT_OK(db.enqueue("/f/album.png", "/f", 5, 5, JobPriority::Changed, "r"));

  // Two images and one PDF page make 3; the job of queued.png is dropped as well but isn't
  // counted, as it has no item.
  EXPECT_EQ(ASSERT_OK(db.drop_vanished("/f/album", "/f", VanishedItems::Every)), 3);
  for (int64_t id : below) EXPECT_EQ(presence(id), 0) << id;
  for (int64_t id : beside) EXPECT_EQ(presence(id), 1) << id;
  EXPECT_EQ(ASSERT_OK(db.peek_job()), "/f/album.png");
  EXPECT_EQ(ASSERT_OK(db.drop_vanished("/f/album", "/f", VanishedItems::Every)), 0);  // already absent
}

// What a walk of one folder compares with what it met: each file once, a PDF for its pages, the
// files of jobs that never became items, and nothing absent or indexed under another folder.
TEST_F(Queries, KnownFilesOfAFolder) {
  add({.path = "/f/doc.pdf#page=1", .kind = "pdf", .page = 1});
  add({.path = "/f/doc.pdf#page=2", .kind = "pdf", .page = 2});
  add({.path = "/f/a.png"});
  add({.path = "/f/gone.png", .present = 0});
  add({.path = "/f/sub/b.png", .folder = "/f/sub"});
  // Already an item, so a.png is known twice, as a row and as a job, yet may appear only once in
  // the answer.
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 5, 5, JobPriority::Periodic, "r"));
  ASSERT_OK(db.enqueue("/f/queued.png", "/f", 5, 5, JobPriority::Periodic, "r"));
  ASSERT_OK(db.enqueue("/f/sub/c.png", "/f/sub", 5, 5, JobPriority::Periodic, "r"));
  auto files = ASSERT_OK(db.known_files("/f"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/f/a.png", "/f/doc.pdf", "/f/queued.png"}));
}

TEST_F(Queries, FavouritesAndTags) {
  int64_t item = add({.path = "/f/a.png"});
  ASSERT_OK(db.set_favorite(item, true));
  EXPECT_TRUE(ASSERT_OK(db.item(item)).favorite);
  ASSERT_OK(db.set_favorite(item, false));
  EXPECT_FALSE(ASSERT_OK(db.item(item)).favorite);
  // An unknown id changes nothing and isn't an error; set_tags() behaves the same way at the end.
  ASSERT_OK(db.set_favorite(999, true));

  std::vector<std::string> many = {" ", "\t"};
  for (int k = 0; k < 40; ++k) many.push_back(" tag" + std::to_string(k) + " ");
  // Index 5 lies after the two blanks and tag0 to tag2, which places "Tag1" before tag3.
  many.insert(many.begin() + 5, "Tag1");
  ASSERT_OK(db.set_tags(item, many));
  std::string expected = "[\"tag0\",\"tag1\",\"tag2\",\"Tag1\"";
  // At most 30 tags are kept, counted after blanks are dropped: tag0 to tag2, Tag1, then tag3 to
  // tag28 make 3 + 1 + 26 = 30. Tags differing only in case both stay, and so do exact repeats, as
  // the next call shows.
  for (int k = 3; k < 29; ++k) expected += ",\"tag" + std::to_string(k) + "\"";
  EXPECT_EQ(tags_of(item), expected + "]");
  ASSERT_OK(db.set_tags(item, {"dup", "dup", "Dup"}));
  EXPECT_EQ(ASSERT_OK(db.item(item)).tags, (std::vector<std::string>{"dup", "dup", "Dup"}));
  // The no-break space counts as blank too, so nothing is left and an empty list is stored.
  ASSERT_OK(db.set_tags(item, {" ", "\u00A0"}));
  EXPECT_EQ(tags_of(item), "[]");
  ASSERT_OK(db.set_tags(999, {"x"}));
}

TEST_F(Queries, FacetsAndDuplicates) {
  int64_t a = add({.path = "/f/a.png", .hash = "same", .kind = "screenshot", .category = "code"});
  int64_t b = add({.path = "/f/b.png", .hash = "same", .kind = "screenshot", .category = "code"});
  int64_t c = add({.path = "/f/c.png", .hash = "same", .kind = "photo"});
  add({.path = "/f/gone.png", .hash = "same", .present = 0});
  // Two pages of one document share its hash. They count as two items in the facets but must not
  // form a group of duplicates.
  add({.path = "/f/d.pdf#page=1", .hash = "pdf", .kind = "pdf", .page = 1});
  add({.path = "/f/d.pdf#page=2", .hash = "pdf", .kind = "pdf", .page = 2});
  int64_t p = add({.path = "/f/p.png", .hash = "pair"});
  int64_t q = add({.path = "/f/q.png", .hash = "pair"});
  add({.path = "/f/lone.png", .hash = "lone"});

  auto facets = ASSERT_OK(db.facets());
  std::sort(facets.begin(), facets.end(),
            [](const Facet& x, const Facet& y) { return std::tie(x.kind, x.category) < std::tie(y.kind, y.category); });
  EXPECT_EQ(facets,
            (std::vector<Facet>{{"image", "", 3}, {"pdf", "", 2}, {"photo", "", 1}, {"screenshot", "code", 2}}));

  // Ids are sorted within a group but the groups are not, so their order is part of the check: the
  // group of three comes before the pair. The absent item with the same hash is left out, or the
  // first group would have four.
  auto groups = ASSERT_OK(db.duplicates());
  ASSERT_EQ(groups.size(), 2u);
  std::sort(groups[0].begin(), groups[0].end());
  std::sort(groups[1].begin(), groups[1].end());
  EXPECT_EQ(groups[0], (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(groups[1], (std::vector<int64_t>{p, q}));
}

TEST_F(Queries, CleanupCandidates) {
  const int64_t day = 86400;
  int64_t t = now();
  // 31 days here and 29 for recent.png leave a day on either side of the limit of 30, so seconds
  // passing during the test can't change the outcome.
  int64_t old = add({.path = "/f/old.png", .kind = "screenshot", .mtime = t - 31 * day, .size = 7});
  int64_t older = add({.path = "/f/older.png", .kind = "capture", .mtime = t - 40 * day, .size = 5});
  add({.path = "/f/fav.png", .kind = "screenshot", .mtime = t - 40 * day, .favorite = 1});
  add({.path = "/f/photo.jpg", .kind = "photo", .mtime = t - 40 * day});
  add({.path = "/f/recent.png", .kind = "screenshot", .mtime = t - 29 * day});
  add({.path = "/f/gone.png", .kind = "screenshot", .mtime = t - 40 * day, .present = 0});
  // Order counts: the 40-day-old item comes first although it was added second. Each id carries
  // its file size.
  EXPECT_EQ(ASSERT_OK(db.cleanup_candidates(30)), (std::vector<CleanupCandidate>{{older, 5}, {old, 7}}));
  EXPECT_TRUE(ASSERT_OK(db.cleanup_candidates(3650)).empty());
  // This many days times 86400 doesn't fit in 64 bits. The cutoff must not wrap around into a time
  // that matches items.
  EXPECT_TRUE(ASSERT_OK(db.cleanup_candidates(INT64_MAX)).empty());
}

TEST_F(Queries, ItemDerivesPathsAndToleratesBadColumns) {
  // 1e39 is valid JSON but beyond the largest float, about 3.4e38, so it turns infinite on
  // conversion. Only that region is lost.
  int64_t image = add({.path = "/f/shot.png",
                       .hash = "abc",
                       .tags = "[\"x\"]",
                       .regions = "[{\"text\":\"a\",\"confidence\":0.5,\"rect\":[0,0,1,1]},"
                                  "{\"text\":\"b\",\"confidence\":1e39,\"rect\":[0,0,1,1]}]"});
  SearchItem it = ASSERT_OK(db.item(image));
  EXPECT_EQ(it.path, "/f/shot.png");
  // An image serves as its own preview and source; only the thumbnail is a separate file, found by
  // the content hash.
  EXPECT_EQ(it.preview, "/f/shot.png");
  EXPECT_EQ(it.source, "/f/shot.png");
  EXPECT_EQ(it.thumbnail, library::image_file(dir.path, "abc"));
  EXPECT_EQ(it.match_type, "library");
  EXPECT_EQ(it.score, 0);
  EXPECT_EQ(it.text, "full text");
  EXPECT_EQ(it.width, 640u);
  EXPECT_EQ(it.tags, std::vector<std::string>{"x"});
  ASSERT_EQ(it.regions.size(), 1u);  // the region with an infinite confidence is dropped
  EXPECT_EQ(it.regions[0].text, "a");

  // An absent item with unreadable tags and regions. item() still returns it, with both lists
  // empty, so damaged columns don't hide the rest of the record.
  int64_t page = add({.path = "/f/doc.pdf#page=3",
                      .hash = "abc",
                      .kind = "pdf",
                      .page = 3,
                      .present = 0,
                      .tags = "{bad",
                      .regions = "not json"});
  it = ASSERT_OK(db.item(page));
  EXPECT_EQ(it.page, 3);
  EXPECT_EQ(it.thumbnail, library::page_file(dir.path, "abc", 3, false));
  // Thumbnail and preview of a page differ only in the last argument. A PDF can't serve as its own
  // preview, so both are files named by hash and page.
  EXPECT_EQ(it.preview, library::page_file(dir.path, "abc", 3, true));
  // The source is the document itself, the path with "#page=3" cut off.
  EXPECT_EQ(it.source, "/f/doc.pdf");
  EXPECT_EQ(it.kind, "pdf");
  EXPECT_TRUE(it.tags.empty());
  EXPECT_TRUE(it.regions.empty());

  EXPECT_EQ(error_text(db.item(12345)), "Query returned no rows");
}

}  // namespace
}  // namespace tavrine
