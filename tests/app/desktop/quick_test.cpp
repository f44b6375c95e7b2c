// The quick-search window's placement and showing, over the recording shell.
#include "app/desktop/quick.hpp"

#include "tests/support/shell_fake.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

TEST(Quick, PlacementOnTheMonitorUnderThePointer) {
  const Monitor retina{0, 0, 2880, 1800, 2};
  const Monitor left{-1920, -200, 1920, 1080, 1};
  const Monitor right{2880, 0, 1920, 1080, 1};
  const std::vector<Monitor> desk{retina, left, right};
  struct Case {
    Point pointer;
    std::optional<Point> at;
  } cases[] = {
      {{100, 100}, Point{720, 396}},                       // centred, 22% down, at scale 2
      {{0, 0}, Point{720, 396}},                           // left and top edges belong to the monitor
      {{-5, 10}, Point{-1920 + 600, -200 + 0.22 * 1080}},  // a monitor left of and above the origin
      {{2880, 10}, Point{2880 + 600, 0.22 * 1080}},        // the right edge belongs to the next one
      {{100, 1800}, std::nullopt},                         // the bottom edge belongs to none here
      {{-1921, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = quick::placement(c.pointer, desk);
    ASSERT_EQ(at.has_value(), c.at.has_value()) << c.pointer.x << "," << c.pointer.y;
    if (at) {
      EXPECT_DOUBLE_EQ(at->x, c.at->x);
      EXPECT_DOUBLE_EQ(at->y, c.at->y);
    }
  }
  // Overlapping monitors: the first listed wins.
  const std::vector<Monitor> mirrored{{0, 0, 1000, 1000, 1}, {0, 0, 2000, 1000, 1}};
  EXPECT_EQ(quick::placement({10, 10}, mirrored), (Point{140, 220}));
}

struct QuickShell : ::testing::Test {
  FakeShell fake;
  Shell shell = make_shell(fake);
  QuickShell() {
    fake.screens = {{0, 0, 2880, 1800, 2}};
    fake.pointer = {100, 100};
  }
};

TEST_F(QuickShell, ShowsSizedPlacedAndFocusedThenTellsThePage) {
  fake.sizes["quick"] = {720, 72};  // compact, as the page may leave it
  ASSERT_OK(quick::show_quick(shell, QuickToggle::Keep));
  EXPECT_EQ(fake.recorded(),
            (std::vector<std::string>{"has_window quick", "resize_window quick 720x540", "pointer_position", "monitors",
                                      "move_window quick 720,396", "show_window quick", "focus_window quick",
                                      "emit focus-search null"}));
  // Shown and focused: showing again keeps it and tells the page again; toggling hides it.
  fake.clear();
  ASSERT_OK(quick::show_quick(shell, QuickToggle::Keep));
  EXPECT_EQ(fake.emitted().size(), 1u);
  fake.clear();
  ASSERT_OK(quick::show_quick(shell, QuickToggle::Hide));
  EXPECT_EQ(fake.recorded(), (std::vector<std::string>{"has_window quick", "window_visible quick",
                                                       "window_focused quick", "hide_window quick"}));
  EXPECT_FALSE(fake.visible.contains("quick"));
}

TEST_F(QuickShell, ToggleShowsAWindowThatIsVisibleWithoutTheFocus) {
  fake.visible.insert("quick");
  fake.focused = "main";
  fake.pointer = {5000, 5000};  // outside every monitor: the window stays where it was
  ASSERT_OK(quick::show_quick(shell, QuickToggle::Hide));
  auto calls = fake.recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "move_window quick 720,396"), 0);
  EXPECT_TRUE(fake.positions.empty());
  EXPECT_EQ(fake.focused, "quick");
  EXPECT_EQ(fake.emitted().size(), 1u);
}

TEST_F(QuickShell, TheFirstFailingWindowOperationEndsIt) {
  struct Case {
    const char* op;
    QuickToggle toggle;
  } cases[] = {
      {"window_visible", QuickToggle::Hide}, {"window_focused", QuickToggle::Hide},
      {"resize_window", QuickToggle::Keep},  {"pointer_position", QuickToggle::Keep},
      {"monitors", QuickToggle::Keep},       {"move_window", QuickToggle::Keep},
      {"show_window", QuickToggle::Keep},    {"focus_window", QuickToggle::Keep},
      {"emit", QuickToggle::Keep},
  };
  for (const auto& c : cases) {
    fake.clear();
    fake.visible = {"quick"};
    fake.failures = {{c.op, std::string(c.op) + " failed"}};
    EXPECT_EQ(testing::error_text(quick::show_quick(shell, c.toggle)), std::string(c.op) + " failed") << c.op;
    auto calls = fake.recorded();
    EXPECT_TRUE(calls.back().starts_with(c.op)) << c.op << " was followed by " << calls.back();
    EXPECT_TRUE(fake.emitted().empty()) << c.op;
  }
  fake.failures.clear();
  fake.windows.erase("quick");
  fake.clear();
  EXPECT_EQ(testing::error_text(quick::show_quick(shell, QuickToggle::Keep)), "Compact search window is unavailable");
  EXPECT_EQ(fake.recorded(), (std::vector<std::string>{"has_window quick"}));
}

}  // namespace
}  // namespace tavrine
