// Search from request to page: unknown modes, listings, filters, sort orders and paging, and the
// kept, lazily checked answers against the plain search on a generated library.
#include <stop_token>

#include "engine/store/search_memo.hpp"
#include "tests/engine/store/search_fixture.hpp"
#include "tests/support/database_access.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::Item;
using testing::Paths;
using testing::request;
using testing::SearchDb;

TEST_F(SearchDb, UnknownModeFailsAndBlankQueryListsTheLibrary) {
  add({.path = "/p/old.png", .text = "first", .mtime = 10});
  add({.path = "/p/new.png", .text = "second", .mtime = 20});
  add({.path = "/p/gone.png", .text = "third", .mtime = 30, .present = 0});
  for (const char* mode : {"Visual", "", "both"}) {
    EXPECT_EQ(error_text(db.search(request("first", mode), {})), "Unknown search mode") << mode;
  }
  for (const char* mode : {"all", "text", "visual"}) {
    auto items = run(request(" \t ", mode), {{0, 0.9f}});
    ASSERT_EQ(items.size(), 2u) << mode;
    EXPECT_EQ(items[0].path, "/p/new.png");
    EXPECT_EQ(items[1].path, "/p/old.png");
    for (const auto& item : items) {
      EXPECT_EQ(item.match_type, "library");
      EXPECT_EQ(item.score, 0);
      EXPECT_TRUE(item.text.empty());
      EXPECT_TRUE(item.regions.empty());
    }
  }
}

TEST_F(SearchDb, FiltersCombine) {
  int64_t a = add({.path = "/Users/a/x.png", .mtime = 100, .kind = "screenshot", .category = "code"});
  add({.path = "/Users/a/b/y.png", .mtime = 200, .kind = "capture", .favorite = true});
  add({.path = "/Users/ab/z.png", .mtime = 300, .kind = "photo", .category = "chat"});
  add({.path = "C:\\Users\\a\\w.png", .mtime = 400, .kind = "pdf"});
  add({.path = "/Users/a%/v.png", .mtime = 500});
  ASSERT_OK(sqlite::exec(testing::conn(db), "INSERT INTO collections(id,name) VALUES(7,'c')"));
  ASSERT_OK(sqlite::execute(testing::conn(db), "INSERT INTO members VALUES(7,?1)", a));

  struct Case {
    const char* label;
    SearchRequest r;
    Paths expected;
  };
  auto with = [](auto edit) {
    SearchRequest r = request("");
    edit(r);
    return r;
  };
  std::vector<Case> cases = {
      {"no filter",
       request(""),
       {"/Users/a%/v.png", "C:\\Users\\a\\w.png", "/Users/ab/z.png", "/Users/a/b/y.png", "/Users/a/x.png"}},
      {"folder with slash", with([](auto& r) { r.folder = "/Users/a/"; }), {"/Users/a/b/y.png", "/Users/a/x.png"}},
      {"folder without slash", with([](auto& r) { r.folder = "/Users/a"; }), {"/Users/a/b/y.png", "/Users/a/x.png"}},
      {"folder of many slashes",
       with([](auto& r) { r.folder = "/Users/a//\\"; }),
       {"/Users/a/b/y.png", "/Users/a/x.png"}},
      {"folder is the file itself", with([](auto& r) { r.folder = "/Users/a/x.png"; }), {}},
      {"root folder",
       with([](auto& r) { r.folder = "/"; }),
       {"/Users/a%/v.png", "/Users/ab/z.png", "/Users/a/b/y.png", "/Users/a/x.png"}},
      {"backslash folder", with([](auto& r) { r.folder = "C:\\Users\\a\\"; }), {"C:\\Users\\a\\w.png"}},
      {"underscore is literal", with([](auto& r) { r.folder = "/Users/_"; }), {}},
      {"percent is literal", with([](auto& r) { r.folder = "/Users/a%"; }), {"/Users/a%/v.png"}},
      {"after is inclusive",
       with([](auto& r) { r.after = 300; }),
       {"/Users/a%/v.png", "C:\\Users\\a\\w.png", "/Users/ab/z.png"}},
      {"before is inclusive", with([](auto& r) { r.before = 200; }), {"/Users/a/b/y.png", "/Users/a/x.png"}},
      {"favourites", with([](auto& r) { r.favorite = true; }), {"/Users/a/b/y.png"}},
      {"collection", with([](auto& r) { r.collection = 7; }), {"/Users/a/x.png"}},
      {"unknown collection", with([](auto& r) { r.collection = -3; }), {}},
      {"screenshot admits captures",
       with([](auto& r) { r.kind = item_kind("screenshot"); }),
       {"/Users/a/b/y.png", "/Users/a/x.png"}},
      {"capture alone", with([](auto& r) { r.kind = item_kind("capture"); }), {"/Users/a/b/y.png"}},
      {"unknown kind filters nothing",
       with([](auto& r) { r.kind = item_kind("video"); }),
       {"/Users/a%/v.png", "C:\\Users\\a\\w.png", "/Users/ab/z.png", "/Users/a/b/y.png", "/Users/a/x.png"}},
      {"category", with([](auto& r) { r.category = "code"; }), {"/Users/a/x.png"}},
      {"empty category filters nothing",
       with([](auto& r) { r.category = ""; }),
       {"/Users/a%/v.png", "C:\\Users\\a\\w.png", "/Users/ab/z.png", "/Users/a/b/y.png", "/Users/a/x.png"}},
      {"folder and kind",
       with([](auto& r) {
         r.folder = "/Users";
         r.kind = item_kind("photo");
       }),
       {"/Users/ab/z.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.r), c.expected) << c.label;
}

TEST_F(SearchDb, SortOrders) {
  add({.path = "/p/b.png", .mtime = 10, .size = 5});
  add({.path = "/p/A.png", .mtime = 30, .size = 5});
  add({.path = "/p/c.png", .mtime = 20, .size = 9});
  auto sorted = [&](std::optional<std::string> sort) {
    SearchRequest r = request("");
    if (sort) r.sort = sort_order(*sort);
    return paths(r);
  };
  EXPECT_EQ(sorted(std::nullopt), (Paths{"/p/A.png", "/p/c.png", "/p/b.png"}));
  EXPECT_EQ(sorted("newest"), (Paths{"/p/A.png", "/p/c.png", "/p/b.png"}));
  EXPECT_EQ(sorted("oldest"), (Paths{"/p/b.png", "/p/c.png", "/p/A.png"}));
  EXPECT_EQ(sorted("name"), (Paths{"/p/A.png", "/p/b.png", "/p/c.png"}));
  EXPECT_EQ(sorted("size"), (Paths{"/p/c.png", "/p/A.png", "/p/b.png"}));  // equal sizes: higher id first
}

// The pages of one document share its time; a listing shows them in page order either way.
TEST_F(SearchDb, ListingShowsADocumentsPagesInPageOrder) {
  add({.path = "/p/old.png", .mtime = 40});
  for (int page = 1; page <= 3; ++page) {
    int64_t id = add({.path = "/p/doc.pdf#page=" + std::to_string(page), .mtime = 50, .kind = "pdf"});
    ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET page=?2 WHERE id=?1", id, page));
  }
  add({.path = "/p/new.png", .mtime = 60});
  SearchRequest r = request("");
  EXPECT_EQ(paths(r),
            (Paths{"/p/new.png", "/p/doc.pdf#page=1", "/p/doc.pdf#page=2", "/p/doc.pdf#page=3", "/p/old.png"}));
  r.sort = sort_order("oldest");
  EXPECT_EQ(paths(r),
            (Paths{"/p/old.png", "/p/doc.pdf#page=1", "/p/doc.pdf#page=2", "/p/doc.pdf#page=3", "/p/new.png"}));
}

TEST_F(SearchDb, PagingClamps) {
  for (int k = 0; k < 120; ++k) add({.path = "/p/" + std::to_string(k) + ".png", .text = "common", .mtime = k});
  struct Case {
    std::string query;
    uint64_t offset, limit;
    size_t count;
    std::string first;
  } cases[] = {
      {"", 0, 0, 1, "/p/119.png"},
      {"", 0, 500, 100, "/p/119.png"},
      {"", 115, 10, 5, "/p/4.png"},
      {"", 120, 10, 0, ""},
      {"", UINT64_MAX, 10, 0, ""},
      {"common", 0, 0, 1, "/p/119.png"},
      {"common", 0, 500, 100, "/p/119.png"},
      {"common", 110, 100, 10, "/p/9.png"},
      {"common", 500, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SearchRequest r = request(c.query);
    r.offset = c.offset;
    r.limit = c.limit;
    auto got = paths(r);
    EXPECT_EQ(got.size(), c.count) << c.query << " " << c.offset << " " << c.limit;
    if (!got.empty()) {
      EXPECT_EQ(got[0], c.first) << c.query << " " << c.offset << " " << c.limit;
    }
  }
}

// Punctuation typed at a word's edges is not part of the word a person means: it finds what the
// bare word finds, with the same match (a checked text hit, or a near one), and the regions that
// hold the word. Words with punctuation inside keep it, and a line of punctuation is no word.
TEST_F(SearchDb, PunctuationAtAWordsEdgesIsNotPartOfTheWord) {
  add({.path = "/valve.png", .text = "Valve pressure check", .mtime = 1});
  add({.path = "/invoice.png", .text = "Invoice number 4471", .mtime = 2});
  add({.path = "/order.png", .text = "Order total 120 EUR", .mtime = 3});
  add({.path = "/near.png", .text = "Stores near you\norder total", .mtime = 4});
  add({.path = "/email.png", .text = "Send an e-mail to support", .mtime = 5});
  add({.path = "/version.png", .text = "Release v2.1 notes", .mtime = 6});
  add({.path = "/tagged.png", .text = "", .mtime = 7, .tags = R"(["Misc"])"});
  struct Case {
    std::string query;
    Paths expected;
    std::string match = "text";
  } cases[] = {
      {"valve", {"/valve.png"}},
      {"valve,", {"/valve.png"}},
      {"valve*", {"/valve.png"}},
      {"valve.", {"/valve.png"}},
      {"(valve)", {"/valve.png"}},
      {"\u201cvalve\u201d", {"/valve.png"}},
      {"invoice number", {"/invoice.png"}},
      {"\"invoice number", {"/invoice.png"}},
      {"\"invoice number\"", {"/invoice.png"}},
      {"invoice, number:", {"/invoice.png"}},
      {"(order total)", {"/near.png", "/order.png"}},
      {"NEAR(order total)", {"/near.png"}},
      {"e-mail", {"/email.png"}},
      {"e-mail,", {"/email.png"}},
      {"v2.1", {"/version.png"}},
      {"(v2.1)", {"/version.png"}},
      {"inv0ice,", {"/invoice.png"}, "near"},
      {"valve " + std::string(200, '-'), {"/valve.png"}},
      {std::string(1000, '-'), {}},
      {"*** ... \"\"", {}},
  };
  for (const auto& c : cases) {
    std::vector<SearchItem> items = run(request(c.query, "text"));
    Paths got;
    for (const SearchItem& item : items) got.push_back(item.path);
    EXPECT_EQ(got, c.expected) << c.query;
    for (const SearchItem& item : items) {
      EXPECT_EQ(item.match_type, c.match) << c.query;
      if (c.match == "text") {
        EXPECT_FALSE(item.regions.empty()) << c.query;
      }
    }
  }
}

// Searches keep what they read between queries and check text hits word by word only as far as
// the page needs; the plain search reads everything afresh and checks every hit. On a generated
// library both must give the same page for every mode, filter and offset, and keep doing so after
// the library changes through this connection or another one.
TEST_F(SearchDb, KeptAndLazyAnswersMatchThePlainSearch) {
  const char* vocabulary[] = {"invoice", "invoices", "inv0ice", "voice",  "total", "modern", "rnodern",
                              "due",     "paid",     "red",     "kitten", "the",   "a",      "e-mail"};
  const char* tag_words[] = {"Work", "invoice", "red kitten", "holiday"};
  const char* kinds[] = {"image", "screenshot", "capture", "photo"};
  uint64_t state = 12345;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  std::vector<VisualScore> visual;
  for (int k = 0; k < 300; ++k) {
    std::string text;
    for (uint64_t w = 0, n = next(8); w < n; ++w) {
      if (!text.empty()) text += next(5) ? " " : "\n";
      text += vocabulary[next(std::size(vocabulary))];
    }
    std::string tags = "[]";
    if (next(6) == 0) tags = std::string("[\"") + tag_words[next(std::size(tag_words))] + "\"]";
    add({.path = "/lib/" + std::string(next(2) ? "a/" : "b/") + std::to_string(k) + ".png",
         .text = text,
         .mtime = static_cast<int64_t>(next(60)),  // many equal dates
         .kind = kinds[next(std::size(kinds))],
         .category = next(3) ? "" : "receipt",
         .favorite = next(4) == 0,
         .tags = tags,
         .slot = next(5) ? std::optional<int64_t>(k) : std::nullopt,
         .present = next(10) ? 1 : 0,
         .size = static_cast<int64_t>(next(1000))});
    visual.emplace_back(static_cast<uint64_t>(k), 0.15f + 0.002f * static_cast<float>(next(60)));
  }

  const char* queries[] = {"invoice", "invoice due", "voice", "the", "red kitten", "modern", "a total", "e-mail"};
  ASSERT_OK(db.create_collection("Saved"));
  int64_t saved = ASSERT_OK(db.collections()).front().id;
  for (int64_t id = 1; id <= 300; id += 7) ASSERT_OK(db.collect(id, saved));
  std::vector<SearchRequest> filters(8, request(""));
  filters[6].collection = saved;
  filters[7].sort = SortOrder::Oldest;
  filters[1].favorite = true;
  filters[2].kind = ItemKind::Screenshot;
  filters[3].folder = "/lib/a";
  filters[3].sort = SortOrder::Name;
  filters[4].after = 10;
  filters[4].before = 40;
  filters[4].category = "receipt";
  filters[5].sort = SortOrder::Size;

  auto compare = [&](const char* when) {
    for (const SearchRequest& filter : filters) {
      std::vector<SearchRequest> requests;
      for (const char* q : queries)
        for (const char* mode : {"all", "text", "visual"})
          for (auto [offset, limit] : {std::pair<uint64_t, uint64_t>{0, 100}, {0, 5}, {4, 3}, {30, 10}}) {
            SearchRequest r = filter;
            r.query = q;
            r.mode = search_mode(mode);
            r.offset = offset;
            r.limit = limit;
            requests.push_back(r);
          }
      // The kept answers first, one after another as when typing: the plain search forgets what
      // was kept.
      std::vector<SearchAnswer> kept;
      for (const SearchRequest& r : requests) kept.push_back(ASSERT_OK(db.search(r, visual)));
      for (size_t k = 0; k < requests.size(); ++k)
        ASSERT_EQ(kept[k], ASSERT_OK(db.search(requests[k], visual, Database::Checking::Every)))
            << when << ": " << requests[k].query << " offset " << requests[k].offset;
    }
  };
  compare("as built");

  ASSERT_OK(db.search(request("invoice"), visual));
  ASSERT_OK(db.set_tags(5, {"invoice"}));
  ASSERT_OK(db.mark_absent(7));
  compare("after changes here");

  // Every kind of change an item can go through, taken in by the kept answers between two
  // searches: new items (one the newest, one tied on a date), a date moved, an item back, its
  // picture moved to another slot, a row deleted, tags dropped, collection members changed.
  ASSERT_OK(db.search(request("invoice"), visual));
  add({.path = "/lib/a/new.png", .text = "invoice due today", .mtime = 100, .tags = R"(["Work"])", .slot = 3});
  add({.path = "/lib/b/tied.png", .text = "modern kitten", .mtime = 30, .slot = 4});
  ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET mtime=95 WHERE id=12"));
  ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET present=1 WHERE id=7"));
  ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET vector_slot=250 WHERE id=20"));
  ASSERT_OK(sqlite::execute(testing::conn(db), "DELETE FROM images WHERE id=21"));
  ASSERT_OK(db.set_tags(5, {}));
  ASSERT_OK(db.collect(2, saved));
  ASSERT_OK(db.uncollect(8, saved));
  compare("after each kind of change");

  // A log trimmed past what was kept: everything is read again.
  ASSERT_OK(db.search(request("invoice"), visual));
  ASSERT_OK(db.set_tags(31, {"holiday"}));
  ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET present=0 WHERE id=32"));
  ASSERT_OK(sqlite::execute(testing::conn(db), "DELETE FROM item_changes"));
  ASSERT_OK(db.set_favorite(30, true));
  compare("after the log was trimmed");

  ASSERT_OK(db.search(request("invoice"), visual));
  Database other = ASSERT_OK(db.secondary());
  ASSERT_OK(other.set_favorite(9, true));
  ASSERT_OK(other.set_tags(11, {"red kitten"}));
  compare("after changes by another connection");

  // What a search reads inside a transaction of the caller's is not kept past its rollback.
  int64_t newest_hit = ASSERT_OK(db.text_ids("invoice", TextForm::Plain)).front();
  {
    sqlite::Transaction tx = ASSERT_OK(sqlite::begin(testing::conn(db)));
    ASSERT_OK(sqlite::execute(testing::conn(db), "UPDATE images SET present=0 WHERE id=?1", newest_hit));
    ASSERT_OK(db.search(request("invoice"), visual));
    tx.rollback();
  }
  compare("after a rolled-back transaction");
}

// The filters apply inside the text lookups, before their bound: a search narrowed to older items,
// to a folder or to a collection finds its matches even when more than the bound of newer items
// match, and only a search whose own matches pass the bound says it was capped. The kept and lazy
// way agrees with the plain one throughout.
TEST_F(SearchDb, FiltersApplyBeforeTheLookupsBound) {
  {
    sqlite::Transaction tx = ASSERT_OK(sqlite::begin(testing::conn(db)));
    for (int k = 0; k < 5100; ++k)
      add({.path = "/lib/new/" + std::to_string(k) + ".png",
           .text = "the new report inv0ice",
           .mtime = 1000 + k,
           .tags = R"(["Archive"])"});
    for (int k = 0; k < 150; ++k)
      add({.path = "/lib/old/" + std::to_string(k) + ".png",
           .text = "the old report inv0ice",
           .mtime = 1 + k,
           .tags = R"(["Archive"])"});
    ASSERT_OK(tx.commit());
  }
  ASSERT_OK(db.create_collection("Old"));
  int64_t old = ASSERT_OK(db.collections()).front().id;
  for (int64_t id = 5101; id <= 5250; ++id) ASSERT_OK(db.collect(id, old));

  SearchRequest by_date = request("");
  by_date.before = 150;
  SearchRequest by_folder = request("");
  by_folder.folder = "/lib/old";
  SearchRequest by_collection = request("");
  by_collection.collection = old;
  for (const SearchRequest& filter : {by_date, by_folder, by_collection}) {
    // "the" and "report" are text hits, "Archive" a tag hit, "invoice" a near hit of "inv0ice".
    for (const char* query : {"the", "old report", "archive", "invoice"}) {
      for (uint64_t offset : {0, 100}) {
        SearchRequest r = filter;
        r.query = query;
        r.offset = offset;
        SearchAnswer answer = ASSERT_OK(db.search(r, {}));
        std::string where = std::string(query) + " offset " + std::to_string(offset);
        ASSERT_EQ(answer.items.size(), offset == 0 ? 100u : 50u) << where;
        // Text and near hits rank newest first; tag hits, of equal score, by id.
        uint64_t first = std::string_view(query) == "archive" ? offset : 149 - offset;
        EXPECT_EQ(answer.items.front().path, "/lib/old/" + std::to_string(first) + ".png") << where;
        for (const SearchItem& item : answer.items) EXPECT_TRUE(item.path.starts_with("/lib/old/")) << where;
        EXPECT_FALSE(answer.capped) << where;
        EXPECT_EQ(answer, ASSERT_OK(db.search(r, {}, Database::Checking::Every))) << where;
      }
    }
  }

  // The whole library holds 5,250 items with "the": the lookup keeps its newest 5,000 and says so.
  SearchAnswer all = ASSERT_OK(db.search(request("the"), {}));
  EXPECT_TRUE(all.capped);
  EXPECT_EQ(all.items.front().path, "/lib/new/5099.png");
  EXPECT_EQ(all, ASSERT_OK(db.search(request("the"), {}, Database::Checking::Every)));
  SearchRequest newer = request("the");
  newer.after = 1000 + 5100 - 4000;
  EXPECT_FALSE(ASSERT_OK(db.search(newer, {})).capped);
}

// The engine reads what searches keep ahead of the first search; a stop leaves that reading to
// the search, and neither way changes an answer, nor does a change made after the reading.
TEST_F(SearchDb, WarmingAheadLeavesTheAnswersAlone) {
  add({.path = "/lib/old.png", .text = "invoice total", .mtime = 1, .tags = R"(["Work"])"});
  add({.path = "/lib/new.png", .text = "inv0ice due", .mtime = 2});
  add({.path = "/lib/work.png", .text = "kitten", .mtime = 3, .tags = R"(["work"])"});
  auto answers = [&](Database& from) {
    std::vector<std::string> out;
    for (const char* query : {"invoice", "work", "due"})
      for (const SearchItem& item : ASSERT_OK(from.search(request(query), {}, Database::Checking::Every)).items)
        out.push_back(std::string(query) + " " + item.path + " " + item.match_type);
    return out;
  };
  std::vector<std::string> plain = answers(db);
  ASSERT_EQ(plain.size(), 5u);

  for (bool stopped : {true, false}) {
    Database fresh = ASSERT_OK(Database::another(dir.path, db.lock));
    std::stop_source stop;
    if (stopped) stop.request_stop();
    ASSERT_OK(fresh.warm_searches(stop.get_token()));
    ASSERT_TRUE(fresh.memo);
    EXPECT_EQ(fresh.memo->loaded, !stopped);
    EXPECT_EQ(fresh.memo->newest.size(), stopped ? 0u : 3u);
    std::vector<std::string> kept;
    for (const char* query : {"invoice", "work", "due"})
      for (const SearchItem& item : ASSERT_OK(fresh.search(request(query), {})).items)
        kept.push_back(std::string(query) + " " + item.path + " " + item.match_type);
    EXPECT_EQ(kept, plain) << (stopped ? "stopped" : "read ahead");
  }

  Database fresh = ASSERT_OK(Database::another(dir.path, db.lock));
  ASSERT_OK(fresh.warm_searches({}));
  add({.path = "/lib/newest.png", .text = "invoice", .mtime = 4});
  std::vector<std::string> kept;
  for (const SearchItem& item : ASSERT_OK(fresh.search(request("invoice"), {})).items) kept.push_back(item.path);
  EXPECT_EQ(kept, (Paths{"/lib/newest.png", "/lib/old.png", "/lib/new.png"}));
}

TEST_F(SearchDb, UnreadableTagsFailTheSearch) {
  add({.path = "/p/a.png", .text = "alpha", .tags = "not json"});
  EXPECT_FALSE(db.search(request("alpha"), {}));
  EXPECT_TRUE(db.search(request("alpha", "visual"), {}));
  EXPECT_TRUE(db.search(request(""), {}));
}

}  // namespace
}  // namespace tavrine
