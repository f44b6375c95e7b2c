// The favourite mark through the handler.
#include "app/commands/dispatch.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;

// Sets and clears the favourite mark through the handler and reads the column back after each
// answer.
TEST(Favourites, ChangeOnlyExistingItems) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "alpha");
  // The unknown key "extra" is ignored rather than refused.
  EXPECT_EQ(s.ok("set_favorite", R"({"id":)" + std::to_string(id) + R"(,"value":true,"extra":[1]})"), "null");
  EXPECT_EQ(s.count("SELECT favorite FROM images WHERE id=" + std::to_string(id)), 1);
  EXPECT_EQ(s.ok("set_favorite", R"({"id":)" + std::to_string(id) + R"(,"value":false})"), "null");
  EXPECT_EQ(s.count("SELECT favorite FROM images WHERE id=" + std::to_string(id)), 0);
  // An id without a row still answers null, so only the count shows that nothing was marked.
  EXPECT_EQ(s.ok("set_favorite", R"({"id":999,"value":true})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE favorite=1"), 0);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
