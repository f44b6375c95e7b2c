// Search: text matching helpers, the full-text id query, filters and ordering, and rank fusion.
#include "engine/store/search.hpp"

#include <algorithm>
#include <map>

#include "engine/store/db.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;

TEST(Fold, MapsRecognitionConfusions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"RN 0815|", "m oblsl"}, {"Invoice", "invoice"},   {"rnrn", "mm"}, {"rrn", "rm"},
      {"ÄRNÖ", "ämö"},         {"5etting5", "settings"}, {"", ""},       {"日本 08", "日本 ob"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(IsSeparator, CoversPunctuationAndSpaceBlocks) {
  for (char32_t c : {U' ',      U'\t',     U'\u3000', U'!',      U'/',      U':',      U'@',
                     U'[',      U'`',      U'{',      U'~',      U'\u00A0', U'\u00BF', U'\u00D7',
                     U'\u00F7', U'\u0964', U'\u2014', U'\u3001', U'\uFF01', U'\uFF1A', U'\uFF20'}) {
    EXPECT_TRUE(is_separator(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'0', U'\u00C0', U'\u00E9', U'\u65E5', U'\uFF10', U'\uFF21', U'\u0963'}) {
    EXPECT_FALSE(is_separator(c)) << static_cast<uint32_t>(c);
  }
}

TEST(WordMatch, ExamplesAndRules) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"report 2024", "Annual report, 2024", true},
      {"report 2024", "reporting 2024", false},  // a word before the last must equal a token
      {"2024 report", "2024 reporting", true},   // the last word of 4+ characters matches as a prefix
      {"2024 rep", "2024 reporting", false},     // ...but not when shorter than 4
      {"e-mail", "send an E-Mail now", true},    // punctuation: substring
      {"e-mail", "email", false},
      {"mail", "e-mail", true},        // the hyphen splits tokens
      {"東京", "東京都の地図", true},  // written without spaces: substring
      {"ภาษา", "ภาษาไทย", true},
      {"invoice", "", false},
      {"", "anything", true},
      {"ÉTÉ", "l'été arrive", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_match(query_words(c.query), c.text), c.match) << c.query << " / " << c.text;
  }
}

TEST(NearMatch, ExamplesAndRules) {
  struct Case {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"invoice", "total inv0ice due", true},  // folded forms equal, distance 1
      {"invoice", "1nv01ce", false},           // folded forms differ
      {"settings", "open 5etting5", true},     // distance 2, allowed from 8 characters
      {"hello", "he11o world", false},         // distance 2, only 1 allowed
      {"hello wor", "hello world", true},      // literal substrings
      {"cat", "the cart", false},              // a 3-character word must be literal
      {"invoice cat", "inv0ice", false},
      {"government", "the govemment said", true},  // "rn" folds to "m": distance 2
      {"", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(near_match(c.query, c.text), c.match) << c.query << " / " << c.text;
}

// ---- the database side ----

struct Item {
  std::string path = "";
  std::string text = "";  // one region per line
  int64_t mtime = 100;
  std::string kind = "image";
  std::string category = "";
  bool favorite = false;
  std::string tags = "[]";
  std::optional<int64_t> slot = std::nullopt;
  int present = 1;
  int64_t size = 10;
};

SearchRequest request(std::string query, std::string mode = "all") {
  SearchRequest r;
  r.query = std::move(query);
  r.mode = search_mode(mode);
  r.limit = 100;
  return r;
}

struct SearchDb : ::testing::Test {
  TempDir dir;
  Database db = testing::must(Database::open(dir.path));

  int64_t add(const Item& it) {
    std::vector<TextRegion> regions;
    size_t start = 0;
    while (start <= it.text.size() && !it.text.empty()) {
      size_t end = it.text.find('\n', start);
      if (end == std::string::npos) end = it.text.size();
      regions.push_back(TextRegion{it.text.substr(start, end - start), 0.9f, {0, 0, 1, 0.1f}});
      start = end + 1;
    }
    ASSERT_OK(sqlite::execute(db.conn,
                              "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,"
                              "vector_slot,revision,favorite,tags,present,kind,category,page) "
                              "VALUES(?1,'/',?2,?3,'h',10,10,?4,?5,?6,?7,'r',?8,?9,?10,?11,?12,0)",
                              it.path, it.mtime, it.size, it.text, fold(it.text), to_json(regions), it.slot,
                              it.favorite, it.tags, it.present, it.kind, it.category));
    int64_t id = sqlite::last_insert_rowid(db.conn);
    ASSERT_OK(sqlite::execute(db.conn, "INSERT INTO image_fts(rowid,text) VALUES(?1,?2)", id, it.text));
    ASSERT_OK(sqlite::execute(db.conn, "INSERT INTO folded_fts(rowid,text) VALUES(?1,?2)", id, fold(it.text)));
    return id;
  }

  std::vector<SearchItem> run(const SearchRequest& r, std::vector<VisualScore> visual = {}) {
    return ASSERT_OK(db.search(r, visual));
  }

  std::vector<std::string> paths(const SearchRequest& r, std::vector<VisualScore> visual = {}) {
    std::vector<std::string> out;
    for (const auto& item : run(r, std::move(visual))) out.push_back(item.path);
    return out;
  }

  std::vector<int64_t> ids(std::string_view query, TextForm form) { return ASSERT_OK(db.text_ids(query, form)); }
};

using Paths = std::vector<std::string>;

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
  ASSERT_OK(sqlite::exec(db.conn, "INSERT INTO collections(id,name) VALUES(7,'c')"));
  ASSERT_OK(sqlite::execute(db.conn, "INSERT INTO members VALUES(7,?1)", a));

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

TEST_F(SearchDb, TextIdsQuoteAndEscapeUserText) {
  add({.path = "/p/ab.png", .text = "alpha beta", .mtime = 1});
  add({.path = "/p/pct.png", .text = "100% sure", .mtime = 2});
  add({.path = "/p/us.png", .text = "a_b snake", .mtime = 3});
  add({.path = "/p/bs.png", .text = "x\\y path", .mtime = 4});
  add({.path = "/p/quote.png", .text = "say \"hi\" now", .mtime = 5});
  add({.path = "/p/star.png", .text = "foo*bar", .mtime = 6});
  add({.path = "/p/near.png", .text = "NEAR(alpha beta)", .mtime = 7});
  std::map<int64_t, std::string> names;
  for (const auto& item : run(request(""))) names[item.id] = item.path;
  auto found = [&](std::string_view q) {
    Paths out;
    for (int64_t id : ids(q, TextForm::Plain)) out.push_back(names[id]);
    return out;
  };
  struct Case {
    std::string query;
    Paths expected;
  } cases[] = {
      {"%", {"/p/pct.png"}},
      {"_", {"/p/us.png"}},
      {"\\", {"/p/bs.png"}},
      {"*", {"/p/star.png"}},
      {"\"", {"/p/quote.png"}},
      {"\"hi\"", {"/p/quote.png"}},
      {"\"hi", {"/p/quote.png"}},
      {"hi\" OR \"alpha", {}},
      {"alpha OR zzz", {}},
      {"alp*", {}},
      {"foo*", {"/p/star.png"}},
      {"NEAR(alpha", {"/p/near.png"}},
      {"NEAR(alpha beta)", {"/p/near.png"}},
      {"alpha beta", {"/p/near.png", "/p/ab.png"}},
      {"% sure", {"/p/pct.png"}},
      {"0%", {"/p/pct.png"}},
      {"a_", {"/p/us.png"}},
      {"x\\", {"/p/bs.png"}},
      {"\\y", {"/p/bs.png"}},
      {"\\%", {}},
      {"^alpha", {}},
      {"alpha:", {}},
      {"-alpha", {}},
      {std::string("al\0ha", 5), {}},
      {std::string("a\0", 2), {}},
      {"\xff\xfe", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(c.query), c.expected) << c.query;
    EXPECT_TRUE(db.text_ids(c.query, TextForm::Folded)) << c.query;
    EXPECT_TRUE(db.search(request(c.query), {})) << c.query;
  }
}

TEST_F(SearchDb, TextIdsTokensAndOrder) {
  add({.path = "/p/1.png", .text = "One two three four five six seven eight nine ten eleven twelve", .mtime = 5});
  add({.path = "/p/2.png", .text = "twelve", .mtime = 9});
  add({.path = "/p/3.png", .text = "twelve gone", .mtime = 9, .present = 0});
  EXPECT_EQ(ids("TWELVE", TextForm::Plain), (std::vector<int64_t>{2, 1}));
  // Only the first twelve tokens reach the query; the thirteenth would match nothing.
  EXPECT_EQ(ids("one two three four five six seven eight nine ten eleven twelve absent", TextForm::Plain),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(ids("on tw", TextForm::Plain), (std::vector<int64_t>{1}));  // short tokens only: LIKE
  EXPECT_EQ(ids("   ", TextForm::Plain), (std::vector<int64_t>{}));
  EXPECT_EQ(ids("tvvelve", TextForm::Folded), (std::vector<int64_t>{}));
  EXPECT_EQ(ids("twe1ve", TextForm::Folded), (std::vector<int64_t>{2, 1}));  // folded on both sides
}

TEST_F(SearchDb, TextIdsGiveTheSameAnswerForFewAndManyHits) {
  // Hits are looked up one by one, joined to their rows, or intersected with the items in date
  // order, depending on how many there are.
  // Both must give the same ids in the same order, up to the limit.
  ASSERT_OK(sqlite::exec(db.conn, "BEGIN"));
  for (int k = 0; k < 6000; ++k) {
    std::string text = k % 3 ? "invoice total " + std::to_string(k % 7) : "receipt total ab " + std::to_string(k);
    add({.path = "/p/" + std::to_string(k) + ".png", .text = text, .mtime = k % 97, .present = k % 11 ? 1 : 0});
  }
  ASSERT_OK(sqlite::exec(db.conn, "COMMIT"));
  for (const char* q : {"invoice", "invoice 3", "receipt ab", "receipt 4", "total", "tota", "1nvoice", "absent"}) {
    for (TextForm form : {TextForm::Plain, TextForm::Folded}) {
      auto direct = ASSERT_OK(db.text_ids(q, form, Database::HitOrder::Join));
      auto walked = ASSERT_OK(db.text_ids(q, form, Database::HitOrder::Walk));
      auto looked_up = ASSERT_OK(db.text_ids(q, form, Database::HitOrder::Lookup));
      bool folded = form == TextForm::Folded;
      EXPECT_EQ(direct, walked) << q << " " << folded;
      EXPECT_EQ(direct, looked_up) << q << " " << folded;
      EXPECT_LE(direct.size(), 5000u);
    }
  }
  EXPECT_EQ(ids("total", TextForm::Plain).size(), 5000u);  // more present hits than the limit
}

TEST_F(SearchDb, TextPartialTagAndNearHits) {
  int64_t verified = add({.path = "/p/verified.png", .text = "Quarterly report\n2024 figures", .mtime = 30});
  int64_t partial = add({.path = "/p/partial.png", .text = "reporting 2024", .mtime = 20});
  int64_t tagged = add({.path = "/p/tagged.png", .text = "nothing here", .mtime = 10, .tags = "[\"Report\",\"2024\"]"});
  int64_t both = add({.path = "/p/both.png", .text = "report 2024", .mtime = 5, .tags = "[\"report 2024\"]"});
  add({.path = "/p/other.png", .text = "unrelated", .mtime = 40});

  auto items = run(request("report 2024", "text"));
  ASSERT_EQ(items.size(), 4u);
  // Strong labels first, then by score and id: the text hits at ranks 0 and 2 of the full-text list
  // and the tag hit, then the partial hit at rank 1.
  EXPECT_EQ(items[0].id, verified);
  EXPECT_EQ(items[0].match_type, "text");
  EXPECT_EQ(items[0].score, 1.0f / 60.0f);
  EXPECT_EQ(items[1].id, tagged);
  EXPECT_EQ(items[1].match_type, "tag");
  EXPECT_EQ(items[1].score, 1.0f / 60.0f);
  EXPECT_EQ(items[2].id, both);  // the text entry replaces its tag entry
  EXPECT_EQ(items[2].match_type, "text");
  EXPECT_EQ(items[2].score, 1.0f / 62.0f);
  EXPECT_EQ(items[3].id, partial);
  EXPECT_EQ(items[3].match_type, "partial");
  EXPECT_EQ(items[3].score, 0.4f / 61.0f);
  for (const auto& item : items) EXPECT_TRUE(item.text.empty());
  // Only lines holding a query word stay.
  ASSERT_EQ(items[0].regions.size(), 2u);
  EXPECT_TRUE(items[1].regions.empty());

  // The last word of 4+ characters matches as a prefix.
  items = run(request("2024 report", "text"));
  auto hit = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == partial; });
  ASSERT_NE(hit, items.end());
  EXPECT_EQ(hit->match_type, "text");

  int64_t near = add({.path = "/p/near.png", .text = "Total inv0ice\nline two", .mtime = 50});
  items = run(request("invoice"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, near);
  EXPECT_EQ(items[0].match_type, "near");
  EXPECT_EQ(items[0].score, 0.5f / 60.0f);
  EXPECT_TRUE(items[0].regions.empty());  // no line holds the literal word
}

TEST_F(SearchDb, FilteredOutHitsKeepTheirRankPositions) {
  int64_t hidden = add({.path = "/x/hidden.png", .text = "needle", .mtime = 20});
  int64_t shown = add({.path = "/y/shown.png", .text = "needle", .mtime = 10});
  SearchRequest r = request("needle");
  r.folder = "/y";
  auto items = run(r);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, shown);
  EXPECT_EQ(items[0].score, 1.0f / 61.0f);  // position 1 of the full-text list
  (void)hidden;
}

TEST_F(SearchDb, VisualHitsBandDampingAndFusion) {
  // Slots 0..2 are visual-only items; slot 3 belongs to a text hit.
  int64_t v0 = add({.path = "/p/v0.png", .text = "sunset", .mtime = 1, .slot = 0});
  int64_t v1 = add({.path = "/p/v1.png", .text = "beach", .mtime = 2, .slot = 1});
  int64_t v2 = add({.path = "/p/v2.png", .text = "hills", .mtime = 3, .slot = 2});
  add({.path = "/p/none.png", .text = "nothing", .mtime = 4});
  std::vector<VisualScore> sims = {{0, 0.31f}, {1, 0.28f}, {2, 0.24f}, {9, 0.99f}};

  auto items = run(request("photo", "visual"), sims);
  ASSERT_EQ(items.size(), 2u);  // the band reaches down to 0.25
  EXPECT_EQ(items[0].id, v0);
  EXPECT_EQ(items[0].match_type, "visual");
  EXPECT_EQ(items[0].score, 1.0f / 60.0f);
  EXPECT_EQ(items[1].id, v1);
  EXPECT_EQ(items[1].score, 1.0f / 61.0f);
  EXPECT_TRUE(items[0].regions.empty());

  // Below the floor nothing counts; a repeated slot takes its later similarity.
  EXPECT_TRUE(run(request("photo", "visual"), {{0, 0.19f}, {1, 0.1f}}).empty());
  items = run(request("photo", "visual"), {{2, 0.5f}, {2, 0.21f}, {1, 0.2f}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, v2);
  EXPECT_EQ(items[1].id, v1);

  // Mode "text" ignores visual scores entirely.
  EXPECT_TRUE(run(request("photo", "text"), sims).empty());

  // With three text hits, a visual-only hit in mode "all" is damped; a text hit that is also the
  // best visual hit adds both scores and becomes "both".
  int64_t t0 = add({.path = "/p/t0.png", .text = "photo one", .mtime = 30, .slot = 3});
  add({.path = "/p/t1.png", .text = "photo two", .mtime = 20});
  add({.path = "/p/t2.png", .text = "photo three", .mtime = 10});
  items = run(request("photo"), {{3, 0.30f}, {0, 0.29f}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, t0);
  EXPECT_EQ(items[0].match_type, "both");
  EXPECT_EQ(items[0].score, 1.0f / 60.0f + 1.0f / 60.0f);
  EXPECT_EQ(items[3].id, v0);
  EXPECT_EQ(items[3].match_type, "visual");
  EXPECT_EQ(items[3].score, 1.0f / 61.0f * 0.25f);
  // In mode "visual" nothing is damped and only the visual evidence counts.
  items = run(request("photo", "visual"), {{3, 0.30f}, {0, 0.29f}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, v0);
  EXPECT_EQ(items[1].score, 1.0f / 61.0f);
}

TEST_F(SearchDb, StrongLabelsSortFirstAndFewTextHitsLeaveVisualUndamped) {
  int64_t text = add({.path = "/p/text.png", .text = "red kitten", .mtime = 10});
  int64_t texted = add({.path = "/p/text2.png", .text = "red kitten", .mtime = 20});
  int64_t partial = add({.path = "/p/partial.png", .text = "reddish kitten", .mtime = 5, .slot = 1});
  int64_t visual = add({.path = "/p/visual.png", .text = "", .mtime = 1, .slot = 0});
  auto items = run(request("red kitten"), {{0, 0.5f}, {1, 0.45f}});
  ASSERT_EQ(items.size(), 4u);
  // Two text hits do not damp. The visual-only hit scores 1/60 and the partial hit that is also
  // visual becomes "visual" with 0.4/62 + 1/61; both sort after the strong text hits all the same.
  EXPECT_EQ(items[0].id, texted);
  EXPECT_EQ(items[0].match_type, "text");
  EXPECT_EQ(items[1].id, text);
  EXPECT_EQ(items[1].score, 1.0f / 61.0f);
  EXPECT_EQ(items[2].id, partial);
  EXPECT_EQ(items[2].match_type, "visual");
  EXPECT_EQ(items[2].score, 0.4f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(items[3].id, visual);
  EXPECT_EQ(items[3].score, 1.0f / 60.0f);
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
      std::vector<std::vector<SearchItem>> kept;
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
  ASSERT_OK(sqlite::execute(db.conn, "UPDATE images SET mtime=95 WHERE id=12"));
  ASSERT_OK(sqlite::execute(db.conn, "UPDATE images SET present=1 WHERE id=7"));
  ASSERT_OK(sqlite::execute(db.conn, "UPDATE images SET vector_slot=250 WHERE id=20"));
  ASSERT_OK(sqlite::execute(db.conn, "DELETE FROM images WHERE id=21"));
  ASSERT_OK(db.set_tags(5, {}));
  ASSERT_OK(db.collect(2, saved));
  ASSERT_OK(db.uncollect(8, saved));
  compare("after each kind of change");

  // A log trimmed past what was kept: everything is read again.
  ASSERT_OK(db.search(request("invoice"), visual));
  ASSERT_OK(db.set_tags(31, {"holiday"}));
  ASSERT_OK(sqlite::execute(db.conn, "UPDATE images SET present=0 WHERE id=32"));
  ASSERT_OK(sqlite::execute(db.conn, "DELETE FROM item_changes"));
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
    sqlite::Transaction tx = ASSERT_OK(sqlite::begin(db.conn));
    ASSERT_OK(sqlite::execute(db.conn, "UPDATE images SET present=0 WHERE id=?1", newest_hit));
    ASSERT_OK(db.search(request("invoice"), visual));
    tx.rollback();
  }
  compare("after a rolled-back transaction");
}

TEST_F(SearchDb, UnreadableTagsFailTheSearch) {
  add({.path = "/p/a.png", .text = "alpha", .tags = "not json"});
  EXPECT_FALSE(db.search(request("alpha"), {}));
  EXPECT_TRUE(db.search(request("alpha", "visual"), {}));
  EXPECT_TRUE(db.search(request(""), {}));
}

}  // namespace
}  // namespace tavrine
