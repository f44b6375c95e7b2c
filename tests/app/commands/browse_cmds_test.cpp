// The browsing commands through the handler: previews, tags, facets, clean-up and duplicates.
#include <algorithm>

#include "app/commands/dispatch.hpp"
#include "tests/support/commands_fixture.hpp"
#include "tests/support/database_access.hpp"

namespace tavrine {
namespace {

using cmdtest::id_of;
using cmdtest::Surface;

// An item with page 0 is previewed by its own file: `preview` and `source` both hold its path, and
// that path alone is granted, although the reply also names a thumbnail. The reply is compared as
// one string, so the order of its keys is tested too.
TEST(Preview, AnswersTheItemAndGrantsItsPreview) {
  Surface s;
  std::string a = s.f.file("Screenshot a.png");
  int64_t id = s.add_item(a, "hello", 1700000000, 0, "abc", 1440, 900, 1234);
  std::string thumbs = s.f.data + "/thumbnails/";
  EXPECT_EQ(s.ok("preview", R"({"id":)" + id_of(id) + "}"),
            R"({"id":1,"path":")" + a + R"(","thumbnail":")" + thumbs +
                R"(abc.jpg","width":1440,"height":900,)"
                R"("mtime":1700000000,"favorite":false,"tags":[],"match_type":"library","score":0,)"
                R"("regions":[{"text":"hello","confidence":0.9,"rect":[0.1,0.1,0.5,0.1]}],"kind":"screenshot",)"
                R"("category":"","page":0,"size":1234,"preview":")" +
                a + R"(","source":")" + a + R"(","text":"hello"})");
  EXPECT_EQ(s.shell.grants(), std::vector<std::string>{a});

  // A page above 0 is previewed by a rendered image named from hash and page, here
  // pdfhash-p2-full.jpg, and the grant goes to that image instead of the PDF. Marking the item
  // absent first shows that preview still answers for it.
  int64_t page = s.add_item(s.f.file("doc.pdf"), "page two", 1700000000, 2, "pdfhash");
  ASSERT_OK(s.engine.database.lock()->mark_absent(page));
  std::string answer = s.ok("preview", R"({"id":)" + id_of(page) + "}");
  EXPECT_NE(answer.find(R"("preview":")" + thumbs + R"(pdfhash-p2-full.jpg")"), std::string::npos) << answer;
  EXPECT_EQ(s.shell.grants().back(), thumbs + "pdfhash-p2-full.jpg");

  EXPECT_EQ(s.error("preview", R"({"id":99})"), "Query returned no rows");
  // A refused grant fails the whole preview call, whereas cleanup below still answers when one of
  // its grants is refused.
  s.shell.failures["allow_asset"] = "asset scope refused";
  EXPECT_EQ(s.error("preview", R"({"id":)" + id_of(id) + "}"), "asset scope refused");
}

TEST(Tags, KeepTheFirstThirtyNonBlankTags) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "x");
  // Builds ["t1",...,"t35"], five tags over the limit, with a comma before each tag but the first.
  std::string tags = "[";
  for (int k = 1; k <= 35; ++k) tags += (k > 1 ? ",\"t" : "\"t") + std::to_string(k) + "\"";
  tags += "]";
  EXPECT_EQ(s.ok("set_tags", R"({"id":)" + id_of(id) + R"(,"tags":)" + tags + "}"), "null");
  EXPECT_NE(s.ok("preview", R"({"id":1})").find(R"("tags":["t1","t2")"), std::string::npos);
  EXPECT_EQ(s.count("SELECT json_array_length(tags) FROM images"), 30);
  // Blank tags are dropped, and the new list replaces the old one, so two blanks empty the stored
  // thirty.
  EXPECT_EQ(s.ok("set_tags", R"({"id":1,"tags":[""," "]})"), "null");
  EXPECT_EQ(s.count("SELECT tags='[]' FROM images"), 1);
  // An unknown id is no error here, unlike in preview: the call answers null.
  EXPECT_EQ(s.ok("set_tags", R"({"id":42,"tags":["a"]})"), "null");
  EXPECT_EQ(s.error("set_tags", R"({"id":1,"tags":["a",3]})"),
            "invalid args `tags` for command `set_tags`: invalid type: integer `3`, expected a string");
}

TEST(Facets, CountKindsCategoriesAndSurplusCopies) {
  Surface s;
  // Sets the category by SQL directly. The parameters are numbered, so id binds to ?1 although ?2
  // comes first in the text. The lock lasts until the lambda returns, and the add_item in its
  // argument has finished before it is taken.
  auto categorise = [&](int64_t id, const char* category) {
    auto db = s.engine.database.lock();
    testing::must(sqlite::execute(testing::conn(*db), "UPDATE images SET category=?2 WHERE id=?1", id, category));
  };
  categorise(s.add_item(s.f.file("Screenshot 1.png"), "a"), "code");
  s.add_item(s.f.file("Screenshot 2.png"), "b");
  categorise(s.add_item(s.f.file("cat.jpg"), "c"), "photo");
  // The third screenshot is absent and therefore not counted, which leaves 2. Items with an empty
  // category add no entry to `categories`.
  int64_t gone = s.add_item(s.f.file("Screenshot 3.png"), "d");
  ASSERT_OK(s.engine.database.lock()->mark_absent(gone));
  EXPECT_EQ(s.ok("facets"), R"({"categories":{"code":1,"photo":1},"duplicates":0,"kinds":{"photo":1,"screenshot":2}})");

  int n = 0;
  // Each group of equal hashes counts its copies beyond the first: 1 + 1 + 4 = 6. `n` runs on
  // across the groups so that the nine files get different names.
  for (auto [hash, copies] : {std::pair{"d1", 2}, {"d2", 2}, {"d3", 5}})
    for (int k = 0; k < copies; ++k) s.add_item(s.f.file("copy" + std::to_string(++n) + ".gif"), "", 1, 0, hash);
  s.add_item(s.f.file("doc.pdf"), "", 1, 1, "d1");  // pages never count as copies
  EXPECT_EQ(s.ok("facets"), R"({"categories":{"code":1,"photo":1},"duplicates":6,)"
                            R"("kinds":{"image":9,"pdf":1,"photo":1,"screenshot":2}})");
}

// Only present screenshots that are old enough and not favorites are listed: the favorite, the
// photo and the PDF page are 30 days old and still left out. Unlike preview, this reply has its
// keys in alphabetical order.
TEST(Cleanup, ListsOldScreenshotsWithSortedKeysAndClampsTheAge) {
  Surface s;
  // Read once so that every age shares one base. The ages lie hours or days away from the limits
  // tested, so the seconds the test takes cannot change the result.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  // 0 and -5 act as 1 day: the captures of 20 and 2 days are listed, 100 + 20 = 120 bytes, and the
  // one an hour old is not.
  for (const char* days : {"0", "-5", "1"}) {
    std::string answer = s.ok("cleanup", std::string(R"({"days":)") + days + "}");
    EXPECT_TRUE(answer.starts_with(R"({"bytes":120,"ids":[)" + id_of(old_shot) + "," + id_of(capture) +
                                   R"(],"items":[)" + first + ","))
        << answer;
  }
  EXPECT_EQ(s.ok("cleanup", R"({"days":10})"),
            R"({"bytes":100,"ids":[)" + id_of(old_shot) + R"(],"items":[)" + first + "]}");
  EXPECT_EQ(s.ok("cleanup", R"({"days":10000})"), R"({"bytes":0,"ids":[],"items":[]})");
  // Drops the grants of the earlier calls, so the exact list below comes from the last call alone.
  s.shell.clear();
  // The failure is tied to one path: h1.jpg is refused, yet the command succeeds and goes on to
  // grant h2.jpg.
  s.shell.failures["allow_asset " + thumbs + "h1.jpg"] = "refused";
  s.ok("cleanup", R"({"days":1})");
  EXPECT_EQ(s.shell.grants(), std::vector<std::string>{thumbs + "h2.jpg"});
}

// The limit applies to `items` alone: `ids` and `bytes` cover all 450 candidates, 450 x 2 = 900
// bytes. The times of 1000 to 1449 seconds after the epoch make each one older than 30 days.
TEST(Cleanup, LoadsOnlyTheFirstThreeHundredOfManyCandidates) {
  Surface s;
  for (int k = 0; k < 450; ++k)
    s.add_item(s.f.file("Screenshot " + std::to_string(k) + ".png"), "", 1000 + k, 0, {}, 10, 10, 2);
  std::string answer = s.ok("cleanup", R"({"days":30})");
  auto parsed = ASSERT_OK(json::parse(answer));
  EXPECT_EQ(json::find(parsed, "bytes")->i64, 900);
  EXPECT_EQ(json::find(parsed, "ids")->items.size(), 450u);
  EXPECT_EQ(json::find(parsed, "items")->items.size(), 300u);
  EXPECT_EQ(json::find(parsed, "ids")->items[0].i64, 1);
}

// Inside a group the newest comes first and equal times go by ascending id: b (300), then a and c
// (both 100). The group with the newest copy leads, and a hash held by one item forms no group.
TEST(Duplicates, GroupsNewestFirstWithoutRegionsAndGrantsTheirThumbnails) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.gif"), "x", 100, 0, "same");
  int64_t b = s.add_item(s.f.file("b.gif"), "x", 300, 0, "same");
  int64_t c = s.add_item(s.f.file("c.gif"), "x", 100, 0, "same");
  int64_t d = s.add_item(s.f.file("d.gif"), "y", 5, 0, "pair");
  int64_t e = s.add_item(s.f.file("e.gif"), "y", 5, 0, "pair");
  s.add_item(s.f.file("single.gif"), "z", 5, 0, "single");
  auto parsed = ASSERT_OK(json::parse(s.ok("duplicates")));
  ASSERT_EQ(parsed.items.size(), 2u);
  // Collects a group's ids in reply order, checking on the way that each item's regions are empty
  // and that its first key is `id`, not `category` as in cleanup.
  auto ids = [](const json::Value& group) {
    std::vector<int64_t> out;
    for (const auto& item : group.items) {
      out.push_back(json::find(item, "id")->i64);
      EXPECT_EQ(json::find(item, "regions")->items.size(), 0u);
      EXPECT_EQ(item.members[0].key, "id");
    }
    return out;
  };
  EXPECT_EQ(ids(parsed.items[0]), (std::vector<int64_t>{b, a, c}));
  EXPECT_EQ(ids(parsed.items[1]), (std::vector<int64_t>{d, e}));
  // The copies share one thumbnail: each path is granted once.
  std::string thumbs = s.f.data + "/thumbnails/";
  EXPECT_EQ(s.shell.grants(), (std::vector<std::string>{thumbs + "same.jpg", thumbs + "pair.jpg"}));

  // Absent items do not count as copies: without e, d is alone and its group disappears, leaving
  // one.
  ASSERT_OK(s.engine.database.lock()->mark_absent(e));
  EXPECT_EQ(ASSERT_OK(json::parse(s.ok("duplicates"))).items.size(), 1u);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
