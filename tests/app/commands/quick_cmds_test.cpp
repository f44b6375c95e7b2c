// The quick-search window's commands: open_quick_search with the desktop's own quick-search
// logic, dismiss_quick_search and resize_quick_search against the recording shell.
#include "app/commands/dispatch.hpp"
#include "tests/support/desktop_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
using desktoptest::Desk;

TEST(QuickCommands, DismissAndResizeTheQuickSearchWindow) {
  Surface s;
  // The call comes from the main window, yet the quick window is hidden: the target is fixed and
  // does not depend on the caller.
  EXPECT_EQ(s.ok("dismiss_quick_search", "{}", "main"), "null");
  EXPECT_EQ(s.shell.recorded().back(), "hide_window quick");

  // Resizing, in contrast, does look at the caller, and a window other than quick is refused.
  EXPECT_EQ(s.error("resize_quick_search", R"({"expanded":true})", "main"), "Only compact search can resize");
  EXPECT_EQ(s.error("resize_quick_search", "{}", "quick"),
            "invalid args `expanded` for command `resize_quick_search`: command resize_quick_search missing "
            "required key expanded");
  EXPECT_EQ(s.ok("resize_quick_search", R"({"expanded":true})", "quick"), "null");
  // The width stays at 720 and only the height changes, from 72 when compact to 540 when expanded.
  EXPECT_EQ(s.shell.recorded().back(), "resize_window quick 720x540");
  EXPECT_EQ(s.ok("resize_quick_search", R"({"expanded":false})", "quick"), "null");
  EXPECT_EQ(s.shell.recorded().back(), "resize_window quick 720x72");

  s.shell.failures["resize_window"] = "window is gone";
  EXPECT_EQ(s.error("resize_quick_search", R"({"expanded":false})", "quick"), "window is gone");
  s.shell.failures["hide_window"] = "cannot hide";
  EXPECT_EQ(s.error("dismiss_quick_search"), "cannot hide");
  // The hide_window failure is still set here, but the answer differs: the window is looked up
  // first, so the shell is not asked to hide one that is gone.
  s.shell.windows.erase("quick");
  EXPECT_EQ(s.error("dismiss_quick_search"), "Search window unavailable");
}

TEST(QuickCommands, OpenQuickSearchShowsTheWindowEvenWhenShown) {
  Desk d;
  FakeShell& f = d.shell();
  EXPECT_EQ(d.s.ok("open_quick_search"), "null");
  // The second call must not act as a toggle. The window stays visible and focus-search is sent
  // again, returning the cursor to the field.
  EXPECT_EQ(d.s.ok("open_quick_search"), "null");
  EXPECT_TRUE(f.visible.contains("quick"));
  EXPECT_EQ(d.s.event_names(), (std::vector<std::string>{"focus-search", "focus-search"}));
  f.windows.erase("quick");
  EXPECT_EQ(d.s.error("open_quick_search"), "Compact search window is unavailable");
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
