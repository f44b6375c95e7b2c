// Full-text lookups: user text quoted and escaped, tokens, date order, and the same answer
// whichever way the hits are put in order.
#include "tests/engine/store/search_fixture.hpp"
#include "tests/support/database_access.hpp"

#include <map>

namespace tavrine {
namespace {

using testing::Item;
using testing::Paths;
using testing::request;
using testing::SearchDb;

TEST_F(SearchDb, TextIdsQuoteAndEscapeUserText) {
  add({.path = "/p/ab.png", .text = "alpha beta", .mtime = 1});
  add({.path = "/p/pct.png", .text = "100% sure 5%off", .mtime = 2});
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
  // Punctuation at a word's edges is not part of the word, and a word of punctuation alone is no
  // word: neither is ever a wildcard or an operator. Inside a word it is matched as it stands.
  struct Case {
    std::string query;
    Paths expected;
  } cases[] = {
      {"%", {}},
      {"_", {}},
      {"\\", {}},
      {"*", {}},
      {"\"", {}},
      {"\\%", {}},
      {"\"hi\"", {"/p/quote.png"}},
      {"\"hi", {"/p/quote.png"}},
      {"hi\" OR \"alpha", {}},
      {"alpha OR zzz", {}},
      {"alp*", {"/p/near.png", "/p/ab.png"}},
      {"foo*", {"/p/star.png"}},
      {"foo*bar", {"/p/star.png"}},
      {"o*b", {"/p/star.png"}},
      {"NEAR(alpha", {"/p/near.png"}},
      {"NEAR(alpha beta)", {"/p/near.png"}},
      {"alpha beta", {"/p/near.png", "/p/ab.png"}},
      {"% sure", {"/p/pct.png"}},
      {"0%", {"/p/pct.png"}},
      {"5%off", {"/p/pct.png"}},
      {"a_b", {"/p/us.png"}},
      {"x\\y", {"/p/bs.png"}},
      {"x\\", {"/p/bs.png"}},
      {"^alpha", {"/p/near.png", "/p/ab.png"}},
      {"alpha:", {"/p/near.png", "/p/ab.png"}},
      {"-alpha", {"/p/near.png", "/p/ab.png"}},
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

// A word too long for one phrase is looked up by its beginning and found whole in each hit's
// text, in either text form and whichever way the hits are put in order: a row of one repeated
// character costs what a short word costs, and still finds only the texts that hold all of it.
TEST_F(SearchDb, TextIdsFindALongWordWhole) {
  auto row = [](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += "\u2500";
    return out;
  };
  add({.path = "/p/whole.png", .text = "\u00dcnterschriftsberechtigungsverfahren done", .mtime = 1});
  add({.path = "/p/begins.png", .text = "\u00fcnterschriftsberechtigungsvorlage", .mtime = 2});
  add({.path = "/p/long.png", .text = "top\n" + row(300) + "\nbottom", .mtime = 3});
  add({.path = "/p/short.png", .text = row(20), .mtime = 4});
  struct Case {
    std::string query;
    std::vector<int64_t> expected;
  } cases[] = {
      {"\u00fcnterschriftsberechtigungsverfahren", {1}},
      {"\u00dcNTERSCHRIFTSBERECHTIGUNGSVERFAHREN", {1}},
      {"\u00fcnterschriftsberechtigungsv", {2, 1}},
      {row(1000), {}},
      {row(300), {3}},
      {row(17), {4, 3}},
      {"top " + row(300) + " bottom", {3}},
  };
  for (const auto& c : cases)
    for (TextForm form : {TextForm::Plain, TextForm::Folded})
      for (auto order : {Database::HitOrder::Cheaper, Database::HitOrder::Join, Database::HitOrder::Walk,
                         Database::HitOrder::Lookup})
        EXPECT_EQ(ASSERT_OK(db.text_ids(c.query, form, order)), c.expected)
            << c.query.size() << " " << (form == TextForm::Folded) << " " << static_cast<int>(order);
}

TEST_F(SearchDb, TextIdsGiveTheSameAnswerForFewAndManyHits) {
  // Hits are looked up one by one, joined to their rows, or intersected with the items in date
  // order, depending on how many there are.
  // Both must give the same ids in the same order, up to the limit.
  ASSERT_OK(sqlite::exec(testing::conn(db), "BEGIN"));
  for (int k = 0; k < 6000; ++k) {
    std::string text = k % 3 ? "invoice total " + std::to_string(k % 7) : "receipt total ab " + std::to_string(k);
    add({.path = "/p/" + std::to_string(k) + ".png", .text = text, .mtime = k % 97, .present = k % 11 ? 1 : 0});
  }
  ASSERT_OK(sqlite::exec(testing::conn(db), "COMMIT"));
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

}  // namespace
}  // namespace tavrine
