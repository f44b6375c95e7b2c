// Ranking: tag, text, partial, near and visual evidence fused into one order, with their labels
// and scores.
#include "tests/engine/store/search_fixture.hpp"

#include "engine/store/search_rank.hpp"

#include <algorithm>
#include <limits>

namespace tavrine {
namespace {

using testing::Item;
using testing::Paths;
using testing::request;
using testing::SearchDb;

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

// The filters apply inside the lookup, so an item they leave out takes no rank position.
TEST_F(SearchDb, FilteredOutHitsTakeNoRankPositions) {
  int64_t hidden = add({.path = "/x/hidden.png", .text = "needle", .mtime = 20});
  int64_t shown = add({.path = "/y/shown.png", .text = "needle", .mtime = 10});
  SearchRequest r = request("needle");
  r.folder = "/y";
  auto items = run(r);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, shown);
  EXPECT_EQ(items[0].score, 1.0f / 60.0f);  // the first of the hits that pass the filters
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

// Visual hits found through the kept items by slot are the ones the walk over every item finds:
// items sharing a slot, items without one, equal similarities (ties keep the walk's order, which
// differs newest and oldest first), scores that are not numbers, more hits than are kept, and
// scores out of slot order or repeating a slot, which go the walk's way.
TEST(VisualHitsBySlot, MatchTheWalkOverEveryItem) {
  uint64_t state = 99;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (int round = 0; round < 40; ++round) {
    SearchMemo memo;
    size_t items = 50 + next(400);
    for (size_t k = 0; k < items; ++k) {
      std::optional<int64_t> slot;
      if (next(6)) slot = static_cast<int64_t>(next(items));
      memo.newest.push_back(DatedItem{static_cast<int64_t>(1000 - k), static_cast<int64_t>(items - k), slot});
    }
    std::vector<VisualScore> visual;
    for (uint64_t slot = 0; slot < items + next(20); ++slot) {
      float sim = 0.15f + 0.01f * static_cast<float>(next(round % 2 ? 10 : 40));
      if (next(50) == 0) sim = std::numeric_limits<float>::quiet_NaN();
      visual.emplace_back(slot, sim);
    }
    if (round % 5 == 4) std::swap(visual[3], visual[7]);
    if (round % 5 == 3) visual[9].first = visual[8].first;
    for (auto order : {ranking::ItemOrder::NewestFirst, ranking::ItemOrder::OldestFirst}) {
      EXPECT_EQ(ranking::visual_hits(memo, order, visual), ranking::visual_hits(memo.newest, order, visual))
          << "round " << round;
    }
    ASSERT_TRUE(memo.by_slot);
  }
}

}  // namespace
}  // namespace tavrine
