// The folded-text lookup run ahead on a second connection: its hits serve only when it read the
// index the search reads, a cancelled lookup gives none, and one still running ends with its owner.

#include "engine/store/search_ahead.hpp"

#include "tests/engine/store/search_fixture.hpp"

namespace tavrine {
namespace {

using testing::Item;

struct LookAheadDb : testing::SearchDb {
  text_hits::FullText folded(std::string_view query) { return *text_hits::full_text_of(query, TextForm::Folded); }

  std::vector<int64_t> own_hits(std::string_view query) {
    return ASSERT_OK(text_hits::full_text_hits(testing::conn(db), folded(query)));
  }
};

TEST_F(LookAheadDb, HitsServeOnlyWhenBothConnectionsReadTheSameIndex) {
  for (int k = 0; k < 20; ++k) add({.path = "/p/" + std::to_string(k) + ".png", .text = k % 3 ? "inv0ice" : "due"});
  auto ahead = look_ahead::make(dir.path);
  ASSERT_TRUE(ahead);

  // Nothing changed in between: the hits are the ones this connection finds itself.
  {
    sqlite::Transaction reading = ASSERT_OK(sqlite::begin(testing::conn(db)));
    look_ahead::start(*ahead, folded("invoice"));
    std::optional<std::vector<int64_t>> hits = look_ahead::take(*ahead, testing::conn(db));
    ASSERT_TRUE(hits);
    EXPECT_EQ(*hits, own_hits("invoice"));
    EXPECT_EQ(hits->size(), 13u);
  }

  // Another connection commits a new hit after this one began reading and before the lookup
  // started: the lookup read a newer index, and its hits must not serve.
  {
    sqlite::Transaction reading = ASSERT_OK(sqlite::begin(testing::conn(db)));
    std::vector<int64_t> before = own_hits("invoice");
    Database other = ASSERT_OK(db.secondary());
    ASSERT_OK(sqlite::execute(testing::conn(other), "INSERT INTO folded_fts(rowid,text) VALUES(500,'invoice')"));
    look_ahead::start(*ahead, folded("invoice"));
    EXPECT_EQ(look_ahead::take(*ahead, testing::conn(db)), std::nullopt);
    EXPECT_EQ(own_hits("invoice"), before);
  }

  // A removal changes the index as well as an addition.
  {
    sqlite::Transaction reading = ASSERT_OK(sqlite::begin(testing::conn(db)));
    (void)own_hits("invoice");
    Database other = ASSERT_OK(db.secondary());
    ASSERT_OK(sqlite::execute(testing::conn(other), "DELETE FROM folded_fts WHERE rowid=500"));
    look_ahead::start(*ahead, folded("invoice"));
    EXPECT_EQ(look_ahead::take(*ahead, testing::conn(db)), std::nullopt);
  }
}

TEST_F(LookAheadDb, CancelledOrUnstartedLookupsGiveNothing) {
  add({.path = "/p/a.png", .text = "invoice"});
  auto ahead = look_ahead::make(dir.path);
  ASSERT_TRUE(ahead);
  sqlite::Transaction reading = ASSERT_OK(sqlite::begin(testing::conn(db)));
  (void)own_hits("invoice");
  EXPECT_EQ(look_ahead::take(*ahead, testing::conn(db)), std::nullopt);
  look_ahead::start(*ahead, folded("invoice"));
  look_ahead::cancel(*ahead);
  EXPECT_EQ(look_ahead::take(*ahead, testing::conn(db)), std::nullopt);
  // The next lookup serves again, and one given up mid-way ends with its owner.
  look_ahead::start(*ahead, folded("invoice"));
  EXPECT_EQ(look_ahead::take(*ahead, testing::conn(db)), own_hits("invoice"));
  look_ahead::start(*ahead, folded("invoice"));
  ahead.reset();
}

// A library folder whose database cannot be opened leaves searches to look up alone.
TEST_F(LookAheadDb, NoLookAheadWithoutALibrary) {
  testing::TempDir empty;
  EXPECT_FALSE(look_ahead::make(empty.path));
}

}  // namespace
}  // namespace tavrine
