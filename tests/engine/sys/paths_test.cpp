// The path rules: trailing slashes, inside a folder by whole components, below a folder, real paths.
#include "engine/sys/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using paths::Itself;

TEST(Paths, WithoutTrailingSlashes) {
  struct Case {
    std::string_view path, trimmed;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a/b///", "/a/b"}, {"/", "/"}, {"///", "/"},
      {"a/", "a"},      {"", ""},          {"a//b", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::without_trailing_slashes(c.path), c.trimmed) << c.path;
}

TEST(Paths, WithinAndBelowComparePathsByWholeComponents) {
  struct Case {
    std::string_view path, folder;
    bool inside;                           // with Itself::Inside
    bool strictly;                         // with Itself::Outside
    std::optional<std::string_view> rest;  // paths::below
  } cases[] = {
      {"/a/b/c.png", "/a/b", true, true, "c.png"},
      {"/a/b/c/d.png", "/a/b", true, true, "c/d.png"},
      {"/a/b", "/a/b", true, false, std::nullopt},
      // Trailing slashes count for nothing, on either side.
      {"/a/b/", "/a/b", true, false, std::nullopt},
      {"/a/b", "/a/b/", true, false, std::nullopt},
      {"/a/b/c", "/a/b//", true, true, "c"},
      {"/a/b/c/", "/a/b", true, true, "c/"},
      // A shared prefix is not a shared folder.
      {"/a/bc", "/a/b", false, false, std::nullopt},
      {"/a/bc/d", "/a/b", false, false, std::nullopt},
      {"/a", "/a/b", false, false, std::nullopt},
      // The root holds every absolute path, and itself.
      {"/a", "/", true, true, "a"},
      {"/", "/", true, false, std::nullopt},
      {"//a", "/", true, true, "/a"},
      {"a", "/", false, false, std::nullopt},
      // An empty folder holds nothing; relative paths compare as written.
      {"/a", "", false, false, std::nullopt},
      {"", "", false, false, std::nullopt},
      {"a/b", "a", true, true, "b"},
      {"/a/b", "a", false, false, std::nullopt},
      // Nothing is interpreted: "." and ".." are names like any other.
      {"/a/b/../c", "/a/b", true, true, "../c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(paths::within(c.path, c.folder, Itself::Inside), c.inside);
    EXPECT_EQ(paths::within(c.path, c.folder, Itself::Outside), c.strictly);
    EXPECT_EQ(paths::below(c.path, c.folder), c.rest);
  }
}

TEST(Paths, RealPathResolvesLinksOrNamesTheFileItCouldNotResolve) {
  testing::TempDir dir;
  std::string real_dir = ASSERT_OK(paths::real_path(dir.path));
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  testing::write_file(dir.file("folder/file.png"), "x");
  ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("link").c_str()), 0);

  EXPECT_EQ(ASSERT_OK(paths::real_path(dir.file("link/file.png"))), real_dir + "/folder/file.png");
  EXPECT_EQ(ASSERT_OK(paths::real_path(dir.file("folder/../folder/./"))), real_dir + "/folder");

  auto missing = paths::real_path(dir.file("link/none.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::error_text(missing), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().path, dir.file("link/none.png"));

  auto nul = paths::real_path(std::string("/tmp\0/x", 7));
  EXPECT_EQ(testing::error_text(nul), "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace tavrine
