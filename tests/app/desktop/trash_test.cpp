// The Trash through GIO, in a Trash of the test's own (XDG_DATA_HOME is read once per process, so
// this suite sets it before anything asks GLib for it).
#include "app/desktop/trash.hpp"

#include <filesystem>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

TEST(Trash, MovesAFileIntoTheUsersTrashWithItsInfo) {
  testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  std::filesystem::create_directories(dir.file("data"));
  std::string file = dir.file("shot.png");
  testing::write_file(file, "pixels");
  ASSERT_OK(trash::move_to_trash(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(testing::read_file(dir.file("data/Trash/files/shot.png")), "pixels");
  std::string info = testing::read_file(dir.file("data/Trash/info/shot.png.trashinfo"));
  EXPECT_NE(info.find("Path=" + file), std::string::npos) << info;

  EXPECT_NE(testing::error_text(trash::move_to_trash(dir.file("missing.png"))), "<ok>");
  EXPECT_EQ(testing::error_text(trash::move_to_trash(std::string("a\0b", 3))),
            "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace tavrine
