// The application context: identity, the two window definitions, the page's policy, the data
// folder, and the start-up thread it is built on.
#include "app/desktop/context.hpp"

#include <map>

#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"
#include "ui/page.hpp"

namespace tavrine {
namespace {

// Builds the context through the start-up thread and compares it with literal values, then runs
// data_folder over a table of environments. The windows are read by index, so their order in the
// vector is part of what is fixed: "main" at 0, "quick" at 1. The two tests share the identifier
// text, which the second expects as the last part of the folder path.
TEST(Context, HoldsTheIdentityAndTheTwoWindowsInCreationOrder) {
  context::Context c = ASSERT_OK(context::build_on_thread());
  EXPECT_EQ(c.product_name, "Tavrine");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "app.tavrine.Tavrine");
  EXPECT_EQ(c.identifier.size(), 19u);
  EXPECT_EQ(c.deep_link_scheme, "tavrine");
  EXPECT_EQ(c.content_security_policy, page::content_security_policy());
  // Stops the test on a wrong count, because the indexing below would otherwise read past the end
  // of the vector.
  ASSERT_EQ(c.windows.size(), 2u);

  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tavrine");
  EXPECT_EQ(main.size.width, 1240);
  EXPECT_EQ(main.size.height, 820);
  // The minimum size is optional, so it must be present before the next two lines dereference it.
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 880);
  EXPECT_EQ(main.min_size->height, 560);
  EXPECT_EQ(main.visibility, context::Visibility::Shown);
  EXPECT_EQ(main.frame, context::Frame::System);
  EXPECT_EQ(main.backdrop, context::Backdrop::Opaque);
  EXPECT_EQ(main.resizing, context::Resizing::Resizable);

  const auto& quick = c.windows[1];
  EXPECT_EQ(quick.label, "quick");
  EXPECT_EQ(quick.title, "Tavrine Search");
  EXPECT_EQ(quick.size.width, 720);
  EXPECT_EQ(quick.size.height, 540);
  EXPECT_FALSE(quick.min_size);
  EXPECT_EQ(quick.visibility, context::Visibility::Hidden);
  EXPECT_EQ(quick.frame, context::Frame::None);
  EXPECT_EQ(quick.backdrop, context::Backdrop::Transparent);
  EXPECT_EQ(quick.placement, context::Placement::Centred);
  EXPECT_EQ(quick.resizing, context::Resizing::Fixed);
  EXPECT_EQ(quick.stacking, context::Stacking::AlwaysOnTop);
  EXPECT_EQ(quick.taskbar, context::Taskbar::Skipped);

  // Compares addresses: the lookup points into c.windows rather than at a copy, so its result is
  // good only while that vector lives unchanged. An unknown label gives null.
  EXPECT_EQ(context::find_window(c, "quick"), &c.windows[1]);
  EXPECT_EQ(context::find_window(c, "editor"), nullptr);
}

TEST(Context, TheDataFolderIsNamedAfterTheIdentifier) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;  // empty: fails
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/me"}}, "/data/app.tavrine.Tavrine"},
      {{{"HOME", "/home/me"}}, "/home/me/.local/share/app.tavrine.Tavrine"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}}, "/home/me/.local/share/app.tavrine.Tavrine"},
      // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/me"}}, "/home/me/.local/share/app.tavrine.Tavrine"},
      {{}, ""},
      {{{"HOME", ""}}, ""},
  };
  for (const auto& c : cases) {
    sys::Env env = testing::env_of(c.env);
    // An empty variable counts as unset: XDG_DATA_HOME="" falls back to HOME, and HOME="" alone
    // fails.
    auto folder = context::data_folder("app.tavrine.Tavrine", env);
    if (c.folder.empty()) {
      EXPECT_FALSE(folder) << *folder;
    } else {
      // A failure becomes "<failed>", which matches no row, so it shows as a mismatch instead of
      // dereferencing an empty result.
      EXPECT_EQ(folder.value_or("<failed>"), c.folder);
    }
  }
}

}  // namespace
}  // namespace tavrine
