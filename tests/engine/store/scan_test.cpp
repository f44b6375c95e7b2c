// Library scanning and the watcher's file filter.
#include "engine/store/scan.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "engine/media/library.hpp"
#include "engine/sys/files.hpp"
#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::TempDir;

// Takes away this thread's power to bypass file permissions, so that a root test run meets a
// folder without permissions the way a user does.
struct WithoutDacOverride {
  // The version 3 interface describes 64 capability bits as two 32-bit blocks, so every data array
  // here has two elements. The pid of 0 addresses the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  bool dropped = false;

  // Clears the two bits in a copy of the current sets, so that the destructor can put the
  // untouched ones back. If either call fails, the thread keeps its power and dropped stays false,
  // which is why a test still has to probe with can_list.
  WithoutDacOverride() {
    if (syscall(SYS_capget, &header, saved) != 0) return;
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    // Both capabilities must go, since either one alone lets a thread list a folder without
    // permissions. Only the effective set is reduced: the bits stay in the permitted set, and
    // without them there the destructor could not raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped = syscall(SYS_capset, &header, reduced) == 0;
  }
  ~WithoutDacOverride() {
    if (dropped) syscall(SYS_capset, &header, saved);
  }
};

// Probes by opening the folder instead of reading its mode bits, so the answer reflects the
// capabilities the calling thread holds at that moment.
bool can_list(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d) closedir(d);
  return d != nullptr;
}

// The database lives in root and the library in lib, side by side, so scanning lib does not meet
// the database's own files. dir is declared first because db and lib are built from it, and it is
// destroyed last, after the database is closed.
struct Scan : ::testing::Test {
  TempDir dir;
  Database db = testing::must(Database::open(dir.file("root")));
  std::string lib = dir.file("lib");

  void SetUp() override { mkdir(lib); }

  static void mkdir(const std::string& path) { testing::must(files::create_dirs(path)); }
  // The path needs a slash: without one, the substr would yield the whole path and a folder would
  // be made where the file belongs. The default content is one byte long, the size the job checks
  // expect.
  static void touch(const std::string& path, std::string_view content = "x") {
    auto slash = path.rfind('/');
    mkdir(path.substr(0, slash));
    testing::write_file(path, content);
  }
  std::string in(std::string_view rel) const { return lib + "/" + std::string(rel); }

  void add_folder(const std::string& path) { ASSERT_OK(db.add_folder(path)); }

  // Sorted by path, so that expectations do not depend on the order in which a walk meets the
  // files. Capitals come before small letters, as in "Report.pdf" before "axb.pdf".
  std::vector<std::string> jobs() {
    return ASSERT_OK(sqlite::query_all(testing::conn(db), "SELECT path FROM jobs ORDER BY path",
                                       [](const sqlite::Statement& s) { return s.text(0); }));
  }
  // A path outside lib is kept absolute, so a job queued from elsewhere shows up in a comparison.
  std::vector<std::string> jobs_rel() {
    std::vector<std::string> out;
    for (auto& j : jobs()) out.push_back(j.starts_with(lib + "/") ? j.substr(lib.size() + 1) : j);
    return out;
  }
  void clear_jobs() { ASSERT_OK(sqlite::exec(testing::conn(db), "DELETE FROM jobs")); }

  // Writes only the database row; the file need not exist. The default mtime of 1 differs from
  // that of a freshly written file, so a scan that finds such a file queues it. present is left to
  // the column's default.
  void add_item(const std::string& path, const std::string& folder, int64_t mtime = 1, int64_t size = 1,
                std::string_view revision = "r") {
    ASSERT_OK(
        sqlite::execute(testing::conn(db),
                        "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,revision)"
                        " VALUES(?1,?2,?3,?4,'h',1,1,'','','[]',?5)",
                        path, folder, mtime, size, revision));
  }
  bool present(const std::string& item) {
    return ASSERT_OK(sqlite::query_row(
        testing::conn(db), "SELECT present FROM images WHERE path=?1",
        [](const sqlite::Statement& s) { return s.i64(0) != 0; }, item));
  }
  bool available(const std::string& folder) {
    return ASSERT_OK(sqlite::query_row(
        testing::conn(db), "SELECT available FROM folders WHERE path=?1",
        [](const sqlite::Statement& s) { return s.i64(0) != 0; }, folder));
  }
};

TEST_F(Scan, QueuesIndexableRegularFilesBelowTheFolder) {
  add_folder(lib);
  for (auto f : {"A.PNG", "b.heic", "c.pdf", "sub/deep/g.jpg", "dir.png/i.gif", "d.svg", ".e.png", ".cache/f.png",
                 "sub/.hidden/h.png", "noext", "bad\xff.png", "bad\xff/j.png"})
    touch(in(f));
  // The links and the pipe below have indexable names, so only their file type can keep them out.
  // outside/o.png could be reached only by following the linked folder.
  touch(dir.file("outside/o.png"));
  ASSERT_EQ(symlink(in("A.PNG").c_str(), in("shot.png").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("outside").c_str(), in("linked").c_str()), 0);
  ASSERT_EQ(mkfifo(in("pipe.png").c_str(), 0600), 0);

  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_EQ(jobs_rel(), (std::vector<std::string>{"A.PNG", "b.heic", "c.pdf", "dir.png/i.gif", "sub/deep/g.jpg"}));
  auto job = ASSERT_OK(sqlite::query_row(
      testing::conn(db), "SELECT folder,mtime,size,priority FROM jobs WHERE path=?1",
      [](const sqlite::Statement& s) { return std::tuple(s.text(0), s.i64(1), s.i64(2), s.i64(3)); },
      in("sub/deep/g.jpg")));
  auto meta = ASSERT_OK(library::metadata(in("sub/deep/g.jpg")));
  // The job names the library folder, not the subfolder that holds the file. The size is the
  // single byte touch writes, and Rescan is stored as priority 1.
  EXPECT_EQ(job, std::tuple(lib, meta.mtime, int64_t{1}, int64_t{1}));
  EXPECT_TRUE(available(lib));

  // Files indexed unchanged under the scan's revision need no job; under another they do.
  clear_jobs();
  add_item(in("A.PNG"), lib, ASSERT_OK(library::metadata(in("A.PNG"))).mtime, 1, "r");
  ASSERT_OK(library::scan(db, "r", JobPriority::Periodic));
  // Counts one name instead of comparing the list, because the other four files have no item rows
  // and are queued again by this scan.
  EXPECT_EQ(std::ranges::count(jobs_rel(), "A.PNG"), 0);
  ASSERT_OK(library::scan(db, "r2", JobPriority::Periodic));
  EXPECT_EQ(std::ranges::count(jobs_rel(), "A.PNG"), 1);
}

TEST_F(Scan, SkippedFoldersAtAnyDepth) {
  add_folder(lib);
  // Package extensions match in any case, but "Photo Booth Library" matches only as a whole name
  // with its exact capitals. "x.apps" and "app" show that the extension must be complete and
  // follow a dot.
  struct Case {
    const char* name;
    bool queued;
  } cases[] = {
      {"Old.photoslibrary", false},
      {"Tool.App", false},
      {"Tool.APP", false},
      {"Photo Booth Library", false},
      {"Edit.FCPBundle", false},
      {"x.sparsebundle", false},
      {"y.xcworkspace", false},
      {"photo booth library", true},
      {"Photo Booth Library 2", true},
      {"x.apps", true},
      {"app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string top = in(std::string(c.name) + "/a.png");
    // Puts the package below sub and the file one folder further down, so the filter has to
    // consider each folder between the library and the file, not just the parent.
    std::string deep = in(std::string("sub/") + c.name + "/more/b.png");
    touch(top);
    touch(deep);
    clear_jobs();
    ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
    EXPECT_EQ(jobs().size(), c.queued ? 2u : 0u);
    clear_jobs();
    EXPECT_EQ(ASSERT_OK(library::enqueue_file(db, top, "r", JobPriority::Changed)), c.queued);
    EXPECT_EQ(ASSERT_OK(library::enqueue_file(db, deep, "r", JobPriority::Changed)), c.queued);
    EXPECT_EQ(jobs().size(), c.queued ? 2u : 0u);
    // Both trees must go before the next case. Otherwise the files of "photo booth library" would
    // still be found and the following case would count 4 jobs instead of 2.
    std::filesystem::remove_all(in(c.name));
    std::filesystem::remove_all(in("sub"));
  }
}

TEST_F(Scan, LibraryFolderItselfIsNeverFiltered) {
  std::string hidden = dir.file(".lib");
  std::string under_hidden = dir.file(".hide/lib");
  std::string packaged = dir.file("Tool.app");
  std::string link = dir.file("link");
  for (const auto& f : {hidden, under_hidden, packaged}) {
    add_folder(f);
    touch(f + "/x.png");
  }
  touch(dir.file("real/y.png"));
  ASSERT_EQ(symlink(dir.file("real").c_str(), link.c_str()), 0);
  // A link added as the library folder itself is followed, unlike a link met during a walk. Its
  // jobs keep the link's path and not that of the target.
  add_folder(link);

  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_EQ(jobs(), (std::vector<std::string>{under_hidden + "/x.png", hidden + "/x.png", packaged + "/x.png",
                                              link + "/y.png"}));
  clear_jobs();
  // The watcher's filter rejects a hidden component anywhere in the path.
  EXPECT_FALSE(ASSERT_OK(library::enqueue_file(db, hidden + "/x.png", "r", JobPriority::Changed)));
  EXPECT_FALSE(ASSERT_OK(library::enqueue_file(db, under_hidden + "/x.png", "r", JobPriority::Changed)));
  // The package rule looks only below the library folder, so a library that is itself named like a
  // package passes here, while a hidden one does not.
  EXPECT_TRUE(ASSERT_OK(library::enqueue_file(db, packaged + "/x.png", "r", JobPriority::Changed)));
  EXPECT_TRUE(ASSERT_OK(library::enqueue_file(db, link + "/y.png", "r", JobPriority::Changed)));
}

TEST_F(Scan, EnqueueFileFilters) {
  add_folder(lib);
  // Lies inside lib, so a file in it belongs to two library folders; the job must name the inner
  // one.
  add_folder(in("inner"));
  add_folder(dir.file("other"));
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE folders SET available=0"));  // not consulted
  for (auto f : {"a.png", "inner/b.png", "d.svg", ".e.png", "sub/.cache/f.png", "doc.PDF"}) touch(in(f));
  mkdir(in("dir.png"));
  // Shares the leading text "lib" with a library folder but lies outside it, so a plain prefix
  // comparison without the separator would wrongly accept it.
  touch(dir.file("lib2/c.png"));
  touch(in("bad\xff.png"));
  // enqueue_file accepts a link to a regular file, though a scan leaves it out. The two links
  // after this one, to a folder and to nothing, are refused.
  ASSERT_EQ(symlink(in("a.png").c_str(), in("shot.png").c_str()), 0);
  ASSERT_EQ(symlink(in("dir.png").c_str(), in("dirlink.png").c_str()), 0);
  ASSERT_EQ(symlink(in("missing.png").c_str(), in("dangling.png").c_str()), 0);

  // The last path, cut at its NUL as a C string, would name the existing a.png, so it must be
  // refused before it reaches such a call.
  struct Case {
    std::string path;
    bool queued;
  } cases[] = {
      {in("a.png"), true},
      {in("doc.PDF"), true},
      {in("shot.png"), true},
      {lib + "//sub/../a.png", false},
      {in("missing.png"), false},
      {in("dir.png"), false},
      {in("dirlink.png"), false},
      {in("dangling.png"), false},
      {in("d.svg"), false},
      {in(".e.png"), false},
      {in("sub/.cache/f.png"), false},
      {dir.file("lib2/c.png"), false},
      {in("bad\xff.png"), false},
      {std::string(in("a.png")) + '\0' + "x", false},
  };
  for (const auto& c : cases) {
    clear_jobs();
    // A refusal is a successful result holding false, so ASSERT_OK passes and the value is
    // compared.
    EXPECT_EQ(ASSERT_OK(library::enqueue_file(db, c.path, "r", JobPriority::Changed)), c.queued) << c.path;
    EXPECT_EQ(jobs().size(), c.queued ? 1u : 0u) << c.path;
  }

  clear_jobs();
  ASSERT_TRUE(ASSERT_OK(library::enqueue_file(db, in("inner/b.png"), "r", JobPriority::Changed)));
  ASSERT_TRUE(ASSERT_OK(library::enqueue_file(db, lib + "//a.png", "r", JobPriority::Changed)));
  auto rows = ASSERT_OK(
      sqlite::query_all(testing::conn(db), "SELECT path,folder,priority FROM jobs ORDER BY path",
                        [](const sqlite::Statement& s) { return std::tuple(s.text(0), s.text(1), s.i64(2)); }));
  // The doubled slash is stored as given and still resolves to lib. Changed is stored as priority
  // 2.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, int64_t>>{{lib + "//a.png", lib, 2},
                                                                              {in("inner/b.png"), in("inner"), 2}}));

  // A modification time before 1970 has no metadata: an error, not a refusal.
  struct timeval before[2] = {{0, 0}, {-10, 0}};
  ASSERT_EQ(utimes(in("a.png").c_str(), before), 0);
  EXPECT_FALSE(library::enqueue_file(db, in("a.png"), "r", JobPriority::Changed));
  // Comes last because no lookup of a library folder works afterwards. A database failure must
  // also surface as an error and not as a refusal.
  ASSERT_OK(sqlite::exec(testing::conn(db), "DROP TABLE folders"));
  EXPECT_FALSE(library::enqueue_file(db, in("inner/b.png"), "r", JobPriority::Changed));
}

TEST_F(Scan, FolderAvailability) {
  std::string missing = dir.file("later");
  std::string file = dir.file("plain");
  touch(file);
  add_folder(missing);
  add_folder(file);
  add_item(missing + "/gone.png", missing);

  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_FALSE(available(missing));
  EXPECT_FALSE(available(file));
  // An unavailable folder says nothing about its files, so its items stay present. Only the later
  // scan, which can list the folder, marks gone.png absent.
  EXPECT_TRUE(present(missing + "/gone.png"));

  touch(missing + "/new.png");
  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_TRUE(available(missing));
  EXPECT_FALSE(present(missing + "/gone.png"));
  EXPECT_EQ(jobs(), std::vector<std::string>{missing + "/new.png"});
}

TEST_F(Scan, VanishedFilesAreMarkedAbsentByExactPath) {
  add_folder(lib);
  std::string other = dir.file("other");
  add_folder(other);
  // Kept: files on disk whose names differ from vanished ones only by case or by characters that
  // are wildcards in SQL patterns.
  for (auto f : {"Report.pdf", "axb.pdf", "50x.pdf", "kept.png", "bad\xff.png"}) touch(in(f));
  // Pages are separate items whose file is the path before "#page=", so both pages of Report.pdf
  // stay while that file exists. The last item has no file either, but its folder was never
  // created on disk and so is unavailable.
  std::vector<std::string> kept = {in("Report.pdf#page=1"), in("Report.pdf#page=2"), in("axb.pdf#page=1"),
                                   in("50x.pdf#page=1"),    in("kept.png"),          other + "/elsewhere.png"};
  std::vector<std::string> gone = {in("gone.png"), in("old.pdf#page=1"), in("old.pdf#page=2"), in("old.pdf#page=3"),
                                   in("report.pdf#page=1"), in("a_b.pdf#page=1"), in("50%.pdf#page=1"),
                                   // The text form of the undecodable name is not that file's path.
                                   in("bad\xef\xbf\xbd.png")};
  for (const auto& p : kept) add_item(p, p.starts_with(other) ? other : lib);
  for (const auto& p : gone) add_item(p, lib);
  for (auto f : {"gone.png", "old.pdf", "report.pdf", "a_b.pdf", "50%.pdf"})
    ASSERT_OK(db.enqueue(in(f), lib, 5, 5, JobPriority::Periodic, "r"));
  // With the jobs marked failed, the scan has to drop those of vanished files whatever their
  // state.
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE jobs SET state='failed'"));

  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  for (const auto& p : kept) EXPECT_TRUE(present(p)) << p;
  for (const auto& p : gone) EXPECT_FALSE(present(p)) << p;
  // Only the files that exist remain queued; the undecodable name is never queued.
  EXPECT_EQ(jobs_rel(), (std::vector<std::string>{"50x.pdf", "Report.pdf", "axb.pdf", "kept.png"}));
}

TEST_F(Scan, TheDataFolderIsNeverScannedNorQueued) {
  // The data folder inside a library folder, and a library folder inside the data folder (added
  // before such folders were refused): neither has its files queued, and the latter's items go.
  std::string outer = dir.path;
  // The fixture opened its database in root, which makes that the data folder.
  std::string inner = dir.file("root/thumbnails");
  add_folder(outer);
  add_folder(inner);
  touch(dir.file("root/thumbnails/t.jpg"));
  touch(in("a.png"));
  add_item(dir.file("root/thumbnails/old.jpg"), inner);
  ASSERT_OK(db.enqueue(dir.file("root/thumbnails/t.jpg"), inner, 1, 1, JobPriority::Periodic, "r"));
  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_EQ(jobs(), std::vector<std::string>{in("a.png")});
  EXPECT_FALSE(present(dir.file("root/thumbnails/old.jpg")));
  // The folder exists on disk and so counts as available, although nothing in it is queued.
  EXPECT_TRUE(available(inner));

  clear_jobs();
  EXPECT_FALSE(ASSERT_OK(library::enqueue_file(db, dir.file("root/thumbnails/t.jpg"), "r", JobPriority::Changed)));
  EXPECT_TRUE(ASSERT_OK(library::enqueue_file(db, in("a.png"), "r", JobPriority::Changed)));
}

TEST_F(Scan, CloudPlaceholdersAreNeitherQueuedNorMarkedAbsent) {
  add_folder(lib);
  touch(in("cloud.png"));
  touch(in("local.png"));
  add_item(in("cloud.png"), lib);
  add_item(in("gone.png"), lib);
  sys::Env env = sys::real_env();
  // Only this answer is replaced; the rest of the environment stays real. gone.png is the control:
  // it is marked absent, so the walk was complete and cloud.png was kept for being a placeholder.
  env.cloud_only = [](const std::string& p) { return p.ends_with("/cloud.png"); };

  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan, env));
  EXPECT_EQ(jobs_rel(), std::vector<std::string>{"local.png"});
  EXPECT_TRUE(present(in("cloud.png")));
  EXPECT_FALSE(present(in("gone.png")));
  clear_jobs();
  EXPECT_FALSE(ASSERT_OK(library::enqueue_file(db, in("cloud.png"), "r", JobPriority::Changed, env)));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(Scan, IncompleteWalkMarksNothingAbsent) {
  add_folder(lib);
  touch(in("ok.png"));
  touch(in("locked/inside.png"));
  add_item(in("gone.png"), lib);
  add_item(in("locked/inside.png"), lib);

  // An unreadable subfolder.
  ASSERT_EQ(chmod(in("locked").c_str(), 0), 0);
  {
    // The guard covers the probe and the scan alone, and the probe must run under it: a root run
    // could otherwise list the folder and the test would be skipped.
    WithoutDacOverride guard;
    if (can_list(in("locked"))) GTEST_SKIP() << "permissions are not enforced for this process";
    ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  }
  EXPECT_EQ(jobs_rel(), std::vector<std::string>{"ok.png"});
  // gone.png really is missing, but after an incomplete walk an unseen file cannot be told from an
  // unreadable one, so no item is marked. What could be read is queued all the same.
  EXPECT_TRUE(present(in("gone.png")));
  EXPECT_TRUE(present(in("locked/inside.png")));
  // The next scan has to read this folder; otherwise it, and not early.png, could be what leaves
  // the walk incomplete.
  ASSERT_EQ(chmod(in("locked").c_str(), 0755), 0);

  // A file without metadata (modified before 1970) is not queued and leaves the walk incomplete.
  touch(in("early.png"));
  struct timeval before[2] = {{0, 0}, {-10, 0}};
  ASSERT_EQ(utimes(in("early.png").c_str(), before), 0);
  clear_jobs();
  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_EQ(jobs_rel(), (std::vector<std::string>{"locked/inside.png", "ok.png"}));
  EXPECT_TRUE(present(in("gone.png")));

  // Removing this file is the only change before the last scan, so its missing metadata alone had
  // been holding back the marking of gone.png.
  std::filesystem::remove(in("early.png"));
  ASSERT_OK(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_FALSE(present(in("gone.png")));
  EXPECT_TRUE(present(in("locked/inside.png")));
}

TEST_F(Scan, DatabaseErrorEndsTheScanKeepingEarlierWrites) {
  add_folder(lib);
  touch(in("a.png"));
  // Availability starts at 0 so that the scan's write of it is visible, and without the jobs table
  // queueing a.png fails. The flag must survive that failure, so the scan does not undo it.
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE folders SET available=0; DROP TABLE jobs"));
  EXPECT_FALSE(library::scan(db, "r", JobPriority::Rescan));
  EXPECT_TRUE(available(lib));
}

}  // namespace
}  // namespace tavrine
