// Reaching an item's file beneath its library folder, and moving exactly the file that was reached.
#include "engine/store/item_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using item_files::Claim;
using testing::error_text;

// The caller supplies the refusal text and gets it back unchanged, so a test sees that a path was
// refused but not for which reason.
constexpr std::string_view kRefusal = "refused";

// Builds a library with a file at the top and one in `sub`, next to an `outside` folder that also
// holds a `b.png`. The two `b.png` files differ in content, so reading one back shows which was
// touched. Links lead out of the library from a file name and from a folder name, and `lib-link`
// leads to the library itself.
struct Library : ::testing::Test {
  // Declared before `lib`, whose initialiser uses it.
  testing::TempDir dir;
  std::string lib = dir.file("lib");

  void SetUp() override {
    fs::create_directories(lib + "/sub");
    fs::create_directories(dir.file("outside"));
    testing::write_file(lib + "/a.png", "a");
    testing::write_file(lib + "/sub/b.png", "b");
    testing::write_file(dir.file("outside/b.png"), "outside");
    fs::create_directory(lib + "/folder.png");
    fs::create_symlink(dir.file("outside/b.png"), lib + "/link.png");
    fs::create_directory_symlink(dir.file("outside"), lib + "/linked-sub");
    fs::create_directory_symlink(lib, dir.file("lib-link"));
  }

  // For paths that are expected to be reached; refusals are tested by calling item_files::reach
  // directly.
  item_files::Reached reach(const std::string& file) { return testing::must(item_files::reach(lib, file, kRefusal)); }
};

TEST_F(Library, OnlyARegularFileBeneathTheFolderWithNoLinkOnTheWayIsReached) {
  // Several refused paths would lead the system to an existing file: "/sub/../a.png" and
  // "/./a.png" both resolve to a.png, and the name with a NUL would be cut to a.png by a system
  // call. They are refused for their form, while a trailing slash on the folder is accepted.
  struct Case {
    std::string folder, source;
    bool reached;
  } cases[] = {
      {lib, lib + "/a.png", true},
      {lib, lib + "/sub/b.png", true},
      {lib + "/", lib + "/sub/b.png", true},
      {dir.file("lib-link"), dir.file("lib-link/sub/b.png"), false},  // stored real paths hold no link
      {"relative/lib", "relative/lib/a.png", false},
      {lib, lib + "/missing.png", false},
      {lib, lib + "/folder.png", false},
      {lib, lib + "/link.png", false},
      {lib, lib + "/linked-sub/b.png", false},
      {lib, lib + "/sub/../a.png", false},
      {lib, lib + "/./a.png", false},
      {lib, lib, false},
      {lib, dir.file("outside/b.png"), false},
      {lib, lib + "/sub/", false},
      {lib, lib + std::string("/a.png\0x", 8), false},
  };
  for (const auto& c : cases) {
    auto r = item_files::reach(c.folder, c.source, kRefusal);
    // error_text gives "<ok>" for a success, so one comparison covers both outcomes.
    EXPECT_EQ(error_text(r), c.reached ? "<ok>" : std::string(kRefusal)) << c.source;
    if (r) {
      // The path comes back exactly as passed in, even when the folder was given with a trailing
      // slash.
      EXPECT_EQ(r->path, c.source);
    }
  }
}

TEST_F(Library, AMoveTakesOnlyAFreeNameAndOnlyTheCheckedFile) {
  fs::create_directories(dir.file("to"));
  // O_PATH gives a descriptor that only stands for the folder. Moves name their target relative to
  // it, so the path of `to` is not looked up again.
  files::Fd to = testing::must(files::open(dir.file("to"), O_PATH | O_DIRECTORY));
  testing::write_file(dir.file("to/taken.png"), "there before");

  item_files::Reached a = reach(lib + "/a.png");
  // A taken name is an ordinary result, not an error. Nothing has moved, so the same `a` can be
  // tried again under a free name.
  EXPECT_EQ(testing::must(item_files::move_to(a, to.fd, "taken.png")), Claim::Taken);
  EXPECT_EQ(testing::read_file(dir.file("to/taken.png")), "there before");
  EXPECT_EQ(testing::must(item_files::move_to(a, to.fd, "a.png")), Claim::Moved);
  EXPECT_EQ(testing::read_file(dir.file("to/a.png")), "a");
  EXPECT_FALSE(fs::exists(lib + "/a.png"));

  // The folder was reached, then renamed away and replaced by a link to the outside: the move still
  // acts on the folder that was checked.
  item_files::Reached b = reach(lib + "/sub/b.png");
  fs::rename(lib + "/sub", lib + "/sub-aside");
  // From here the path lib/sub/b.png leads to outside/b.png, while the checked file sits in
  // sub-aside.
  fs::create_directory_symlink(dir.file("outside"), lib + "/sub");
  EXPECT_EQ(testing::must(item_files::move_to(b, to.fd, "b.png")), Claim::Moved);
  // "b" proves the file came from the renamed folder; following the path again would have brought
  // "outside".
  EXPECT_EQ(testing::read_file(dir.file("to/b.png")), "b");
  EXPECT_EQ(testing::read_file(dir.file("outside/b.png")), "outside");

  // The file was reached, then swapped for a link: the link is put back and neither it nor what
  // it points to moves; reading refuses it too.
  testing::write_file(lib + "/c.png", "c");
  item_files::Reached c = reach(lib + "/c.png");
  fs::rename(lib + "/c.png", lib + "/c-aside.png");
  fs::create_symlink(dir.file("outside/b.png"), lib + "/c.png");
  // Opening by name alone would follow the link and return the content of the outside file.
  EXPECT_EQ(error_text(item_files::open_for_reading(c, kRefusal)), kRefusal);
  // The swap is reported as a result of its own, so must() accepts it; a caller has to look at the
  // claim to know whether anything moved.
  EXPECT_EQ(testing::must(item_files::move_to(c, to.fd, "c.png")), Claim::Swapped);
  EXPECT_TRUE(fs::is_symlink(lib + "/c.png"));
  // symlink_status looks at the name itself, so a link left behind in `to` would be noticed even
  // if it pointed nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("to/c.png"))));
  EXPECT_EQ(testing::read_file(dir.file("outside/b.png")), "outside");

  // A hard link of the checked file is the checked file.
  testing::write_file(lib + "/d.png", "d");
  item_files::Reached d = reach(lib + "/d.png");
  // Both names belong to one inode. Renaming one onto the other succeeds and leaves d.png as that
  // same file, so it still passes as the checked one for reading and for moving.
  fs::create_hard_link(lib + "/d.png", lib + "/d-again.png");
  fs::rename(lib + "/d-again.png", lib + "/d.png");
  files::Fd in = testing::must(item_files::open_for_reading(d, kRefusal));
  std::string content;
  ASSERT_OK(files::read_all(in.fd, content));
  EXPECT_EQ(content, "d");
  EXPECT_EQ(testing::must(item_files::move_to(d, to.fd, "d.png")), Claim::Moved);
}

TEST_F(Library, AMoveToAnotherVolumeMovesNothing) {
  struct stat shm, tmp;
  // The order matters: the device numbers are compared only after both stat calls have filled
  // their structs. The test means something only if the two folders lie on different file systems.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(lib.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system";
  files::Fd to = testing::must(files::open("/dev/shm", O_PATH | O_DIRECTORY));
  item_files::Reached a = reach(lib + "/a.png");
  // /dev/shm is shared by the whole machine, so the process id keeps parallel runs from using the
  // same name.
  std::string name = "tavrine-item-files-" + std::to_string(::getpid());
  // A rename cannot cross file systems. This is reported as a claim, with the source left in place
  // and no partial copy at the target.
  EXPECT_EQ(testing::must(item_files::move_to(a, to.fd, name)), Claim::OtherDevice);
  EXPECT_EQ(testing::read_file(lib + "/a.png"), "a");
  EXPECT_FALSE(fs::exists("/dev/shm/" + name));
}

}  // namespace
}  // namespace tavrine
