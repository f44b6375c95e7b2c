// The folder walk: what it reports, what it never follows, and what it passes over.
#include "engine/sys/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using files::EntryType;
using files::Step;

// dir has to stay the first member: top and elsewhere are initialised from it, in declaration
// order.
struct Tree {
  testing::TempDir dir;
  std::string top = dir.file("top");
  std::string elsewhere = dir.file("elsewhere");

  // top/{a.png, .hidden, sub/{b.png, deep/c.png}, data/d.png, pipe, link -> elsewhere}, elsewhere/e.png
  Tree() {
    // mkdir makes a single level, so parents are listed before the folders inside them.
    for (const char* folder : {"top", "top/sub", "top/sub/deep", "top/data", "elsewhere"})
      EXPECT_EQ(::mkdir(dir.file(folder).c_str(), 0755), 0);
    for (const char* file :
         {"top/a.png", "top/.hidden", "top/sub/b.png", "top/sub/deep/c.png", "top/data/d.png", "elsewhere/e.png"})
      testing::write_file(dir.file(file), "x");
    // Opening a FIFO for reading blocks until a writer comes, so a walk that opened this entry to
    // examine it would hang.
    EXPECT_EQ(::mkfifo(dir.file("top/pipe").c_str(), 0644), 0);
    EXPECT_EQ(::symlink(elsewhere.c_str(), dir.file("top/link").c_str()), 0);
  }
  // A fresh descriptor for each walk. O_DIRECTORY makes the open fail if top is not a folder.
  files::Fd open_top() const { return testing::must(files::open(top, O_RDONLY | O_DIRECTORY)); }
  std::string at(std::string_view rest) const { return top + "/" + std::string(rest); }
};

// Records what a walk reports. files and types grow together, so types[k] belongs to files[k]. The
// visitor's callbacks hold a pointer to this object, so it must outlive the walk and stay where it
// is.
struct Seen {
  std::vector<std::string> files, folders, missed;
  std::vector<EntryType> types;
  files::WalkVisitor visitor() {
    files::WalkVisitor v;
    v.folder = [this](const std::string& path, int fd) {
      EXPECT_GE(fd, 0);
      folders.push_back(path);
      return Step::Take;
    };
    v.file = [this](const std::string& path, EntryType type) -> Result<void> {
      files.push_back(path);
      types.push_back(type);
      return {};
    };
    v.missed = [this](const std::string& path) { missed.push_back(path); };
    return v;
  }
  // Takes a copy, so the recorded order stays available for the depth-first check. Comparisons are
  // sorted because a filesystem promises no order among the entries of a folder.
  std::vector<std::string> sorted(std::vector<std::string> v) const {
    std::ranges::sort(v);
    return v;
  }
};

TEST(Walk, ReportsEveryEntryBelowTheTopWithoutFollowingLinks) {
  Tree t;
  Seen seen;
  ASSERT_OK(files::walk(t.open_top(), t.top, {}, seen.visitor()));
  EXPECT_EQ(seen.sorted(seen.files), seen.sorted({t.at(".hidden"), t.at("a.png"), t.at("data/d.png"), t.at("link"),
                                                  t.at("pipe"), t.at("sub/b.png"), t.at("sub/deep/c.png")}));
  // The top itself is reported as a folder, while the linked folder is missing here and its e.png
  // is missing from the files.
  EXPECT_EQ(seen.sorted(seen.folders), seen.sorted({t.top, t.at("data"), t.at("sub"), t.at("sub/deep")}));
  EXPECT_TRUE(seen.missed.empty());
  // The link and the pipe are Other; plain files are File.
  for (size_t k = 0; k < seen.files.size(); ++k) {
    bool other = seen.files[k] == t.at("link") || seen.files[k] == t.at("pipe");
    EXPECT_EQ(seen.types[k], other ? EntryType::Other : EntryType::File) << seen.files[k];
  }
  // Depth first: a folder's entries come right after it is entered, before its later siblings'.
  auto deep = std::ranges::find(seen.folders, t.at("sub/deep"));
  ASSERT_NE(deep, seen.folders.end());
  // deep is the only folder inside sub, so in a depth-first walk no other folder can come between
  // the two, whichever order the filesystem lists them in.
  EXPECT_EQ(*(deep - 1), t.at("sub"));
}

TEST(Walk, FoldersToSkipAreLeftOutWithEverythingBelowThemTheTopIncluded) {
  Tree t;
  // folder_id gives an empty optional for something that is not a folder, so it is checked before
  // being dereferenced.
  auto data = files::folder_id(t.at("data"));
  ASSERT_TRUE(data);
  Seen seen;
  std::vector<files::FolderId> skip{*data};
  ASSERT_OK(files::walk(t.open_top(), t.top, skip, seen.visitor()));
  EXPECT_EQ(std::ranges::count(seen.files, t.at("data/d.png")), 0);
  EXPECT_EQ(std::ranges::count(seen.folders, t.at("data")), 0);
  EXPECT_EQ(std::ranges::count(seen.files, t.at("sub/b.png")), 1);

  // The same folder reached through a link is the same folder.
  ASSERT_EQ(::symlink(t.elsewhere.c_str(), t.dir.file("to-elsewhere").c_str()), 0);
  // The lookup follows links although the walk does not, so a skip list may name a folder by a
  // linked path.
  EXPECT_EQ(files::folder_id(t.dir.file("to-elsewhere")), files::folder_id(t.elsewhere));
  EXPECT_EQ(files::folder_id(t.at("a.png")), std::nullopt);  // not a folder

  Seen none;
  // Skipping the top is no error: the walk succeeds and reports nothing, not even the top as a
  // folder.
  skip = {*files::folder_id(t.top)};
  ASSERT_OK(files::walk(t.open_top(), t.top, skip, none.visitor()));
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.folders.empty());
}

TEST(Walk, CallbacksChooseSkipAndStop) {
  Tree t;
  // Chosen by name and type: no hidden names, no folder named "sub", nothing that is not a file.
  Seen chosen;
  files::WalkVisitor v = chosen.visitor();
  // choose gets the bare name, not the path, and decides before an entry is reported. Skipping the
  // folder sub also removes sub/b.png and sub/deep/c.png, and the type test removes both the link
  // and the pipe.
  v.choose = [](std::string_view name, EntryType type) {
    if (name.starts_with('.') || type == EntryType::Other) return Step::Skip;
    return type == EntryType::Folder && name == "sub" ? Step::Skip : Step::Take;
  };
  ASSERT_OK(files::walk(t.open_top(), t.top, {}, v));
  EXPECT_EQ(chosen.sorted(chosen.files), chosen.sorted({t.at("a.png"), t.at("data/d.png")}));

  // A folder passed over by the folder callback, and a walk stopped at the first file.
  Seen folder_skipped;
  v = folder_skipped.visitor();
  // This replaces the recording callback, so folder_skipped.folders stays empty and only the files
  // can be checked.
  v.folder = [&](const std::string& path, int) { return path == t.at("sub") ? Step::Skip : Step::Take; };
  ASSERT_OK(files::walk(t.open_top(), t.top, {}, v));
  EXPECT_EQ(std::ranges::count(folder_skipped.files, t.at("sub/deep/c.png")), 0);
  EXPECT_EQ(std::ranges::count(folder_skipped.files, t.at("a.png")), 1);

  Seen stopped;
  v = stopped.visitor();
  // Folders met before the first file are still taken. Once one file is recorded, the next entry
  // offered stops the walk, and a stop counts as success, unlike an error from the file callback.
  v.choose = [&](std::string_view, EntryType) { return stopped.files.empty() ? Step::Take : Step::Stop; };
  ASSERT_OK(files::walk(t.open_top(), t.top, {}, v));
  EXPECT_EQ(stopped.files.size(), 1u);
}

TEST(Walk, AFailingFileCallbackEndsTheWalkWithItsError) {
  Tree t;
  int calls = 0;
  files::WalkVisitor v;
  // Only this callback is set, which also shows that a walk works with the others left empty. A
  // second call would mean that the walk went on after the failure.
  v.file = [&](const std::string&, EntryType) -> Result<void> {
    ++calls;
    return fail("database is locked");
  };
  auto r = files::walk(t.open_top(), t.top, {}, v);
  EXPECT_EQ(testing::error_text(r), "database is locked");
  EXPECT_EQ(calls, 1);
}

TEST(Walk, AFolderThatCannotBeOpenedIsReportedAndPassedOver) {
  Tree t;
  ASSERT_EQ(::chmod(t.at("sub").c_str(), 0), 0);
  // A privileged user such as root can read the folder in spite of mode 0, so the missed report
  // could not occur. The mode is put back before skipping.
  if (::access(t.at("sub").c_str(), R_OK) == 0) {
    ::chmod(t.at("sub").c_str(), 0755);
    GTEST_SKIP() << "permissions are not enforced for this process";
  }
  Seen seen;
  ASSERT_OK(files::walk(t.open_top(), t.top, {}, seen.visitor()));
  ::chmod(t.at("sub").c_str(), 0755);
  // Only the folder itself is reported as missed, not what lies in it, and the walk still succeeds
  // with its siblings. The mode was restored first so that the temporary folder can be cleared.
  EXPECT_EQ(seen.missed, std::vector<std::string>{t.at("sub")});
  EXPECT_EQ(std::ranges::count(seen.files, t.at("a.png")), 1);
  EXPECT_EQ(std::ranges::count(seen.files, t.at("sub/b.png")), 0);
}

}  // namespace
}  // namespace tavrine
