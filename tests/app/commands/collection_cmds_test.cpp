// The collection commands through the handler: making, listing, renaming and deleting collections,
// and the items in them.
#include "app/commands/dispatch.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::id_of;
using cmdtest::path_arg;
using cmdtest::Surface;

// Drives the collection commands through the handler and compares each answer or error text
// exactly. Each test builds its own Surface, and the literal collection ids rest on the order of
// the create calls: the first one made is 1, the next 2. State carries over within a test, so
// moving a call changes what later lines must expect. Counts on the members table show what a
// "null" answer leaves unsaid.
TEST(Collections, CollectListRenameAndDelete) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "x");
  for (const char* name : {"alpha", "Zeta"}) ASSERT_EQ(s.ok("create_collection", path_arg("name", name)), "null");
  // Names sort with capitals first ("Z" is byte 0x5A, "a" is 0x61), so Zeta leads although it was
  // created second.
  EXPECT_EQ(s.ok("collections"), R"([{"id":2,"name":"Zeta"},{"id":1,"name":"alpha"}])");

  EXPECT_EQ(s.ok("collections_of", R"({"id":)" + id_of(a) + "}"), "[]");
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":1})"), "null");
  // Collecting the same pair twice succeeds but must leave one row, which the count below proves.
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM members"), 1);
  EXPECT_EQ(s.ok("collect", R"({"id":)" + id_of(a) + R"(,"collection":2})"), "null");
  std::string of = s.ok("collections_of", R"({"id":)" + id_of(a) + "}");
  // The order of the ids is not part of the contract, so both are accepted.
  EXPECT_TRUE(of == "[1,2]" || of == "[2,1]") << of;
  EXPECT_EQ(s.ok("collections_of", R"({"id":77})"), "[]");
  // Here the item exists and the collection does not; the next line has it the other way round, so
  // both references are checked.
  EXPECT_EQ(s.error("collect", R"({"id":)" + id_of(a) + R"(,"collection":9})"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(s.error("collect", R"({"id":5,"collection":1})"), "FOREIGN KEY constraint failed");

  const std::string limit = "Enter a collection name of 1–120 bytes";
  EXPECT_EQ(s.ok("rename_collection", R"({"id":1,"name":"  Beta \n"})"), "null");
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":"   "})"), limit);
  std::string forty, forty_one;
  // "€" takes three bytes in UTF-8: 40 of them make 120 bytes, exactly the limit, and one more
  // makes 123.
  for (int k = 0; k < 40; ++k) forty += "€";
  forty_one = forty + "€";
  EXPECT_EQ(s.ok("rename_collection", R"({"id":1,"name":")" + forty + R"("})"), "null");
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":")" + forty_one + R"("})"), limit);
  EXPECT_EQ(s.error("rename_collection", R"({"id":1,"name":"Zeta"})"), "UNIQUE constraint failed: collections.name");
  // Keeping its own name is no conflict for a collection, and in the next line an id without a row
  // is accepted silently.
  EXPECT_EQ(s.ok("rename_collection", R"({"id":2,"name":"Zeta"})"), "null");
  EXPECT_EQ(s.ok("rename_collection", R"({"id":8,"name":"Gone"})"), "null");
  EXPECT_EQ(s.ok("collections"), R"([{"id":2,"name":"Zeta"},{"id":1,"name":")" + forty + R"("}])");

  EXPECT_EQ(s.ok("delete_collection", R"({"id":2})"), "null");
  EXPECT_EQ(s.ok("delete_collection", R"({"id":2})"), "null");
  // Deleting collection 2 took its membership along but left the item and its other membership.
  EXPECT_EQ(s.ok("collections_of", R"({"id":)" + id_of(a) + "}"), "[1]");
  EXPECT_EQ(s.present(a), 1);
}

TEST(Collections, CreateTrimsAndLimitsNamesToBytes) {
  Surface s;
  const std::string limit = "Enter a collection name of 1–120 bytes";
  EXPECT_EQ(s.error("create_collection", R"({"name":" \t "})"), limit);
  EXPECT_EQ(s.ok("create_collection", R"({"name":"  Receipts  "})"), "null");
  std::string forty, forty_one;
  for (int k = 0; k < 40; ++k) forty += "€";
  forty_one = forty + "€";
  EXPECT_EQ(s.ok("create_collection", R"({"name":")" + forty + R"("})"), "null");
  EXPECT_EQ(s.error("create_collection", R"({"name":")" + forty_one + R"("})"), limit);
  // The name was stored trimmed, so plain "Receipts" collides with the padded one above.
  EXPECT_EQ(s.error("create_collection", R"({"name":"Receipts"})"), "UNIQUE constraint failed: collections.name");
  EXPECT_EQ(s.ok("collections"), R"([{"id":1,"name":"Receipts"},{"id":2,"name":")" + forty + R"("}])");
}

TEST(Collections, UncollectChangesOnlyExistingMemberships) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "alpha");
  EXPECT_EQ(s.ok("create_collection", R"({"name":"Work"})"), "null");
  EXPECT_EQ(s.ok("collect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.ok("uncollect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  // Removing a membership that is already gone is not an error.
  EXPECT_EQ(s.ok("uncollect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM members"), 0);
  EXPECT_EQ(s.error("uncollect", R"({"id":1})"),
            "invalid args `collection` for command `uncollect`: command uncollect missing required key collection");
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
