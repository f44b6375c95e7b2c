// The Trash written by us: the info record and the file under the same free name, the home Trash
// from the variables, a volume's own Trash, and a file swapped for a link after its check.
#include "app/desktop/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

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

// A file on another volume than the home Trash goes to that volume's `.Trash-$uid`, its record
// naming it from the volume's top folder, at any depth below it.
TEST(Trash, AFileOnAnotherVolumeGoesToThatVolumesTrashNamedFromItsTop) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to trash from";
  testing::TempDir dir;
  std::string top = "tavrine-trash-" + std::to_string(::getpid());
  std::string lib = "/dev/shm/" + top;
  std::string volume_trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  bool made = !fs::exists(volume_trash);
  struct Case {
    std::string folder, below;  // the library folder and the file's path below it
  } cases[] = {
      {lib, "far-a.png"},
      {lib, "sub/far-b.png"},
      {lib + "/sub", "deep er/é%/far-c.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    std::string file = c.folder + "/" + c.below;
    fs::create_directories(fs::path(file).parent_path());
    testing::write_file(file, "far away");
    std::string name = fs::path(file).filename();
    ASSERT_OK(trash::move_to_trash(env_with({{"XDG_DATA_HOME", dir.file("data")}}), reach(c.folder, file)));
    EXPECT_EQ(testing::read_file(volume_trash + "/files/" + name), "far away");
    EXPECT_EQ(testing::read_file(volume_trash + "/info/" + name + ".trashinfo"),
              "[Trash Info]\nPath=" + trash::encoded_path(file.substr(std::string("/dev/shm/").size())) +
                  "\nDeletionDate=2024-03-05T07:08:09\n");
    fs::remove(volume_trash + "/files/" + name);
    fs::remove(volume_trash + "/info/" + name + ".trashinfo");
  }
  EXPECT_EQ(trash::encoded_path(top + "/sub/deep er/é%/far-c.png"), top + "/sub/deep%20er/%C3%A9%25/far-c.png");
  if (made) fs::remove_all(volume_trash);
  fs::remove_all(lib);
}

// A disk mounted on a folder of its own, where this machine allows a loop mount: our record of a
// file trashed there names it as the desktop's own Trash (GIO) names a file it trashed beside it,
// and where the Trash can be listed, the listing places both files on the disk.
TEST(Trash, ARecordOnAMountedDiskNamesTheFileAsTheDesktopsTrashDoes) {
  testing::TempDir dir;
  std::string image = dir.file("disk.img"), mount = dir.file("mnt");
  fs::create_directories(mount);
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  if (!run("command -v gio")) GTEST_SKIP() << "no gio to compare with";
  if (!run("truncate -s 8M '" + image + "' && mkfs.ext4 -q '" + image + "'") ||
      !run("mount -o loop '" + image + "' '" + mount + "'"))
    GTEST_SKIP() << "a loop mount is not allowed here; the records were checked on /dev/shm only";
  fs::create_directories(mount + "/shots/2024");
  testing::write_file(mount + "/shots/2024/ours.png", "ours");
  testing::write_file(mount + "/shots/2024/theirs.png", "theirs");
  std::string data = dir.file("data");
  auto moved = trash::move_to_trash(env_with({{"XDG_DATA_HOME", data}}),
                                    reach(mount + "/shots", mount + "/shots/2024/ours.png"));
  bool gio = run("XDG_DATA_HOME='" + data + "' gio trash '" + mount + "/shots/2024/theirs.png'");
  std::string uid = std::to_string(::getuid());
  std::string ours = testing::read_file(mount + "/.Trash-" + uid + "/info/ours.png.trashinfo");
  std::string theirs = testing::read_file(mount + "/.Trash-" + uid + "/info/theirs.png.trashinfo");
  // The desktop's listing of the Trash, where it can be read here (GIO's trash backend on a
  // session bus of its own).
  std::string listing;
  if (FILE* out =
          ::popen(("dbus-run-session -- env XDG_DATA_HOME='" + data + "' gio trash --list 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) listing.append(buffer, n);
    ::pclose(out);
  }
  run("umount '" + mount + "'");
  ASSERT_OK(moved);
  ASSERT_TRUE(gio);
  // Where the listing shows GIO's own entry from the disk, it shows ours at its place on the disk.
  if (listing.find(mount + "/shots/2024/theirs.png") != std::string::npos)
    EXPECT_NE(listing.find(mount + "/shots/2024/ours.png"), std::string::npos) << listing;
  else
    std::cout << "The Trash cannot be listed here (no trash backend); the records were compared\n";
  auto path_line = [](const std::string& record) {
    size_t at = record.find("\nPath=");
    return at == std::string::npos ? std::string() : record.substr(at + 1, record.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(path_line(theirs), "Path=shots/2024/theirs.png");
  EXPECT_EQ(path_line(ours), "Path=shots/2024/ours.png");
}

}  // namespace
}  // namespace tavrine
