// The Trash written by us: the info record and the file under the same free name, the home Trash
// from the variables, a volume's own Trash, and a file swapped for a link after its check.
#include "app/desktop/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using testing::error_text;

// The Env of a test: these variables, and deletions at 2024-03-05 07:08:09 local time.
sys::Env env_with(std::map<std::string, std::string> vars) {
  sys::Env env = testing::env_of(std::move(vars));
  env.local_time = [](WallClock::time_point) -> std::optional<std::tm> {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
  };
  return env;
}

item_files::Reached reach(const std::string& folder, const std::string& file) {
  return testing::must(item_files::reach(folder, file, item_files::kNoLongerAvailable));
}

TEST(Trash, AFileGoesUnderAFreeNameWithItsRecordFirst) {
  testing::TempDir dir;
  fs::create_directories(dir.file("lib"));
  std::string file = dir.file("lib/my shot é%.png");
  sys::Env env = env_with({{"XDG_DATA_HOME", dir.file("data")}, {"HOME", dir.file("home")}});
  for (std::string content : {"first", "second"}) {
    testing::write_file(file, content);
    ASSERT_OK(trash::move_to_trash(env, reach(dir.file("lib"), file)));
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(testing::read_file(dir.file("data/Trash/files/my shot é%.png")), "first");
  EXPECT_EQ(testing::read_file(dir.file("data/Trash/files/my shot é% (2).png")), "second");
  std::string path = trash::encoded_path(file);
  EXPECT_EQ(path, trash::encoded_path(dir.path) + "/lib/my%20shot%20%C3%A9%25.png");
  EXPECT_EQ(testing::read_file(dir.file("data/Trash/info/my shot é% (2).png.trashinfo")),
            "[Trash Info]\nPath=" + path + "\nDeletionDate=2024-03-05T07:08:09\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("data/Trash/info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without XDG_DATA_HOME (or with a relative one) the Trash is in HOME's data folder; without
  // either there is none.
  testing::write_file(file, "third");
  ASSERT_OK(trash::move_to_trash(env_with({{"XDG_DATA_HOME", "rel"}, {"HOME", dir.file("home")}}),
                                 reach(dir.file("lib"), file)));
  EXPECT_EQ(testing::read_file(dir.file("home/.local/share/Trash/files/my shot é%.png")), "third");
  testing::write_file(file, "kept");
  EXPECT_EQ(error_text(trash::move_to_trash(env_with({}), reach(dir.file("lib"), file))),
            "The file could not be moved to the Trash: the home folder is not known");
  EXPECT_EQ(testing::read_file(file), "kept");
}

// The file was checked, then swapped for a link to a file elsewhere: the link is put back, the file
// elsewhere stays, and the Trash keeps no record of it.
TEST(Trash, AFileSwappedForALinkAfterItsCheckIsNotMoved) {
  testing::TempDir dir;
  fs::create_directories(dir.file("lib"));
  testing::write_file(dir.file("lib/a.png"), "inside");
  testing::write_file(dir.file("elsewhere.png"), "outside");
  item_files::Reached file = reach(dir.file("lib"), dir.file("lib/a.png"));
  fs::rename(dir.file("lib/a.png"), dir.file("lib/moved-aside.png"));
  fs::create_symlink(dir.file("elsewhere.png"), dir.file("lib/a.png"));
  EXPECT_EQ(error_text(trash::move_to_trash(env_with({{"XDG_DATA_HOME", dir.file("data")}}), file)),
            "Image is no longer available");
  EXPECT_TRUE(fs::is_symlink(dir.file("lib/a.png")));
  EXPECT_EQ(testing::read_file(dir.file("elsewhere.png")), "outside");
  EXPECT_TRUE(fs::is_empty(dir.file("data/Trash/files")));
  EXPECT_TRUE(fs::is_empty(dir.file("data/Trash/info")));
}

// A file on another volume than the home Trash goes to that volume's `.Trash-$uid`.
TEST(Trash, AFileOnAnotherVolumeGoesToThatVolumesTrash) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to trash from";
  testing::TempDir dir;
  std::string lib = "/dev/shm/tavrine-trash-" + std::to_string(::getpid());
  std::string volume_trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  bool made = !fs::exists(volume_trash);
  fs::create_directories(lib);
  std::string name = "far-" + std::to_string(::getpid()) + ".png";
  testing::write_file(lib + "/" + name, "far away");
  ASSERT_OK(trash::move_to_trash(env_with({{"XDG_DATA_HOME", dir.file("data")}}), reach(lib, lib + "/" + name)));
  EXPECT_EQ(testing::read_file(volume_trash + "/files/" + name), "far away");
  EXPECT_EQ(testing::read_file(volume_trash + "/info/" + name + ".trashinfo"),
            "[Trash Info]\nPath=" + trash::encoded_path(lib + "/" + name) + "\nDeletionDate=2024-03-05T07:08:09\n");
  fs::remove(volume_trash + "/files/" + name);
  fs::remove(volume_trash + "/info/" + name + ".trashinfo");
  if (made) fs::remove_all(volume_trash);
  fs::remove_all(lib);
}

}  // namespace
}  // namespace tavrine
