// The file watcher against the real kernel (files and folders made, written, moved and deleted
// below a temporary folder), and its event decoder fed with hand-made event buffers.
#include "app/runtime/watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::TempDir;
using testing::write_file;
using watcher::EventKind;

// Gathers what the handler receives on the watcher's thread.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> changed;
  std::vector<std::string> rescans;
  int errors = 0;

  watcher::Handler handler() {
    return [this](Result<watcher::Event> e) {
      std::lock_guard lock(mutex);
      if (!e) {
        ++errors;
      } else {
        auto& into = e->kind == EventKind::changed ? changed : rescans;
        into.insert(into.end(), e->paths.begin(), e->paths.end());
      }
      cv.notify_all();
    };
  }

  static bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  }
  // Waits (bounded, so a fault fails instead of hanging) until `path` was reported.
  bool wait_changed(const std::string& path) { return wait(changed, path); }
  bool wait_rescan(const std::string& path) { return wait(rescans, path); }
  bool wait(const std::vector<std::string>& list, const std::string& path) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return contains(list, path); });
  }
  bool reported_under(const std::string& folder) {
    std::lock_guard lock(mutex);
    for (const auto& p : changed)
      if (p == folder || p.starts_with(folder + "/")) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex);
    changed.clear();
    rescans.clear();
  }
};

struct WatcherTest : ::testing::Test {
  TempDir tmp;
  std::string root = tmp.file("library");
  std::string outside = tmp.file("outside");
  Collector got;
  watcher::Watcher w = watcher::create(got.handler());

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  void start() {
    ASSERT_OK(watcher::add(w, root));
    ASSERT_OK(watcher::start(w));
  }
  // Events arrive in order, so once a marker file is reported everything before it was too.
  void settle() {
    static int n = 0;
    std::string marker = root + "/marker-" + std::to_string(++n);
    write_file(marker, "");
    ASSERT_TRUE(got.wait_changed(marker));
  }
};

TEST_F(WatcherTest, ReportsFilesMadeWrittenMovedAndDeleted) {
  write_file(root + "/old.png", "before start");
  start();
  std::string a = root + "/a.png", b = root + "/b.png";
  write_file(a, "x");
  EXPECT_TRUE(got.wait_changed(a));
  got.clear();
  write_file(root + "/old.png", "changed");
  EXPECT_TRUE(got.wait_changed(root + "/old.png"));
  fs::rename(a, b);
  EXPECT_TRUE(got.wait_changed(a));
  EXPECT_TRUE(got.wait_changed(b));
  got.clear();
  fs::remove(b);
  EXPECT_TRUE(got.wait_changed(b));
  EXPECT_EQ(got.errors, 0);
}

TEST_F(WatcherTest, WatchesNewNestedFoldersAndReportsTheirEarlyFiles) {
  start();
  // Files made at once may land before the new folders are watched; listing them catches those.
  fs::create_directories(root + "/new/deeper");
  write_file(root + "/new/deeper/early.png", "x");
  EXPECT_TRUE(got.wait_changed(root + "/new/deeper/early.png"));
  settle();
  write_file(root + "/new/deeper/late.png", "x");
  EXPECT_TRUE(got.wait_changed(root + "/new/deeper/late.png"));
}

TEST_F(WatcherTest, FollowsFoldersMovedInRenamedAndMovedOut) {
  start();
  // Moved in: its files existed long before any watch could see them.
  fs::create_directories(outside + "/batch/inner");
  write_file(outside + "/batch/inner/x.png", "x");
  fs::rename(outside + "/batch", root + "/batch");
  EXPECT_TRUE(got.wait_changed(root + "/batch/inner/x.png"));
  settle();
  write_file(root + "/batch/inner/y.png", "y");
  EXPECT_TRUE(got.wait_changed(root + "/batch/inner/y.png"));

  // Renamed inside: the files are reported under the new name, and later changes too.
  fs::rename(root + "/batch", root + "/renamed");
  EXPECT_TRUE(got.wait_changed(root + "/renamed/inner/y.png"));
  settle();
  got.clear();
  write_file(root + "/renamed/inner/z.png", "z");
  EXPECT_TRUE(got.wait_changed(root + "/renamed/inner/z.png"));
  EXPECT_FALSE(got.reported_under(root + "/batch"));

  // Moved out: what happens there afterwards is no longer reported, under any name.
  fs::rename(root + "/renamed", outside + "/gone");
  EXPECT_TRUE(got.wait_changed(root + "/renamed"));
  settle();
  got.clear();
  write_file(outside + "/gone/inner/after.png", "x");
  fs::create_directories(outside + "/gone/inner/sub");
  settle();
  EXPECT_FALSE(got.reported_under(root + "/renamed"));
  EXPECT_FALSE(got.reported_under(outside));
}

TEST_F(WatcherTest, DoesNotFollowLinksBelowTheFolder) {
  fs::create_directories(outside + "/target");
  fs::create_directory_symlink(outside + "/target", root + "/link");
  start();
  write_file(outside + "/target/f.png", "x");
  fs::create_directory_symlink(outside + "/target", root + "/later-link");
  EXPECT_TRUE(got.wait_changed(root + "/later-link"));  // the link itself is an entry
  write_file(outside + "/target/g.png", "x");
  settle();
  EXPECT_FALSE(got.reported_under(root + "/link"));
  EXPECT_FALSE(got.reported_under(root + "/later-link/g.png"));
  EXPECT_FALSE(got.reported_under(outside));
}

TEST_F(WatcherTest, TheAddedFolderItselfMayBeALink) {
  std::string link = tmp.file("link-to-library");
  fs::create_directory_symlink(root, link);
  ASSERT_OK(watcher::add(w, link));
  ASSERT_OK(watcher::start(w));
  write_file(root + "/a.png", "x");
  EXPECT_TRUE(got.wait_changed(link + "/a.png"));
}

TEST_F(WatcherTest, LosingTheAddedFolderAsksForARescanOfIt) {
  struct Case {
    const char* name;
    void (*lose)(const std::string& root, const std::string& outside);
  } cases[] = {
      {"deleted", [](const std::string& r, const std::string&) { fs::remove_all(r); }},
      {"moved away", [](const std::string& r, const std::string& o) { fs::rename(r, o + "/moved"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(root + "/sub");
    fs::create_directories(outside);
    watcher::Watcher lw = watcher::create(got.handler());
    got.clear();
    ASSERT_OK(watcher::add(lw, root));
    ASSERT_OK(watcher::start(lw));
    c.lose(root, outside);
    EXPECT_TRUE(got.wait_rescan(root));
    watcher::stop(lw);
  }
}

TEST_F(WatcherTest, AnExcludedFolderIsNeverWatched) {
  fs::create_directories(root + "/data/thumbnails");
  ASSERT_OK(watcher::exclude(w, root + "/data"));
  start();
  write_file(root + "/data/thumbnails/t.jpg", "x");
  write_file(root + "/data/d.jpg", "x");
  settle();
  EXPECT_FALSE(got.reported_under(root + "/data"));
  EXPECT_EQ(error_text(watcher::exclude(w, root)), "The file watcher is running");
}

TEST_F(WatcherTest, AddRefusesWhatIsNotAFolder) {
  EXPECT_EQ(error_text(watcher::add(w, tmp.file("missing"))), "No such file or directory (os error 2)");
  write_file(tmp.file("file"), "");
  EXPECT_EQ(error_text(watcher::add(w, tmp.file("file"))), "Not a directory (os error 20)");
  EXPECT_EQ(error_text(watcher::start({tmp.file("missing")}, got.handler())), "No such file or directory (os error 2)");
  ASSERT_OK(watcher::start(w));
  EXPECT_EQ(error_text(watcher::add(w, root)), "The file watcher is running");
}

TEST_F(WatcherTest, EachStartReportsOnlyLaterChanges) {
  watcher::Watcher sw = ASSERT_OK(watcher::start({root}, got.handler()));
  settle();
  watcher::stop(sw);
  watcher::stop(sw);  // a second stop is harmless
  write_file(root + "/while-stopped.png", "x");
  fs::create_directories(root + "/made-while-stopped");
  ASSERT_OK(watcher::start(sw));
  write_file(root + "/made-while-stopped/after.png", "x");  // its folder is watched by the new start
  EXPECT_TRUE(got.wait_changed(root + "/made-while-stopped/after.png"));
  EXPECT_FALSE(got.reported_under(root + "/while-stopped.png"));
}

// The decoder, fed with records laid out as the kernel lays them out.
struct Buffer {
  std::string bytes;
  Buffer& add(int wd, uint32_t mask, std::string_view name = {}) {
    // The kernel pads names with NUL bytes to a multiple of the record alignment.
    uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
    inotify_event head{wd, mask, 0, len};
    bytes.append(reinterpret_cast<const char*>(&head), sizeof head);
    std::string padded(name);
    padded.resize(len, '\0');
    bytes += padded;
    return *this;
  }
  std::span<const char> span() const { return {bytes.data(), bytes.size()}; }
};

watcher::Watches table() {
  return {
      .roots = {"/lib", "/lib/nested", "/other"},
      .folders =
          {{1, "/lib"}, {2, "/lib/sub"}, {3, "/lib/sub/deeper"}, {4, "/lib/subway"}, {5, "/lib/nested"}, {6, "/other"}},
      .excluded = {}};
}

TEST(WatcherDecode, FileEventsNameTheFileOncePerBuffer) {
  auto w = table();
  auto d = watcher::decode(w, Buffer()
                                  .add(3, IN_CREATE, "a.png")
                                  .add(3, IN_MODIFY, "a.png")
                                  .add(3, IN_CLOSE_WRITE, "a.png")
                                  .add(1, IN_MOVED_FROM, "b.png")
                                  .add(6, IN_DELETE, "c.png")
                                  .add(2, IN_ATTRIB)  // the folder itself: nothing to report
                                  .add(99, IN_CREATE, "stale.png")
                                  .span());
  EXPECT_EQ(d.changed, (std::vector<std::string>{"/lib/sub/deeper/a.png", "/lib/b.png", "/other/c.png"}));
  EXPECT_TRUE(d.rescan.empty());
  EXPECT_TRUE(d.unwatch.empty());
  EXPECT_EQ(w.folders.size(), 6u);
}

TEST(WatcherDecode, OverflowAsksForARescanOfEveryFolder) {
  auto w = table();
  auto d = watcher::decode(w, Buffer().add(2, IN_CREATE, "x.png").add(-1, IN_Q_OVERFLOW).span());
  EXPECT_EQ(d.changed, std::vector<std::string>{"/lib/sub/x.png"});
  EXPECT_EQ(d.rescan, (std::vector<std::string>{"/lib", "/lib/nested", "/other"}));
  EXPECT_TRUE(d.rewatch);
}

TEST(WatcherDecode, ALostWatchAsksForARescanOfItsFolders) {
  auto w = table();
  // Unmounted below /lib: the kernel drops the watch without a deletion or a move.
  auto d = watcher::decode(w, Buffer().add(3, IN_UNMOUNT).add(3, IN_IGNORED).add(3, IN_CREATE, "late.png").span());
  EXPECT_EQ(d.rescan, std::vector<std::string>{"/lib"});
  EXPECT_TRUE(d.changed.empty());
  EXPECT_FALSE(w.folders.contains(3));
  EXPECT_FALSE(d.rewatch);
}

TEST(WatcherDecode, DeletedFoldersAreForgottenAndOnlyAnAddedOneAsksForARescan) {
  auto w = table();
  auto d = watcher::decode(w, Buffer()
                                  .add(3, IN_DELETE_SELF)
                                  .add(3, IN_IGNORED)
                                  .add(2, IN_DELETE | IN_ISDIR, "deeper")
                                  .add(6, IN_DELETE_SELF)
                                  .add(6, IN_IGNORED)
                                  .span());
  EXPECT_EQ(d.changed, std::vector<std::string>{"/lib/sub/deeper"});
  EXPECT_EQ(d.rescan, std::vector<std::string>{"/other"});
  EXPECT_FALSE(w.folders.contains(3));
  EXPECT_FALSE(w.folders.contains(6));
}

TEST(WatcherDecode, AFolderMovedOutDropsItsWholeTree) {
  auto w = table();
  auto d = watcher::decode(w, Buffer().add(1, IN_MOVED_FROM | IN_ISDIR, "sub").add(3, IN_CREATE, "gone.png").span());
  EXPECT_EQ(d.changed, std::vector<std::string>{"/lib/sub"});
  std::sort(d.unwatch.begin(), d.unwatch.end());
  EXPECT_EQ(d.unwatch, (std::vector<int>{2, 3}));  // not /lib/subway, which only shares a prefix
  EXPECT_TRUE(w.folders.contains(4));
  EXPECT_TRUE(d.rescan.empty());

  // An added folder inside a moved folder loses its watch; moving a folder in asks for a walk.
  d = watcher::decode(w,
                      Buffer().add(1, IN_MOVED_FROM | IN_ISDIR, "nested").add(1, IN_MOVED_TO | IN_ISDIR, "in").span());
  EXPECT_EQ(d.rescan, std::vector<std::string>{"/lib/nested"});
  EXPECT_EQ(d.new_folders, std::vector<std::string>{"/lib/in"});
  EXPECT_EQ(d.changed, (std::vector<std::string>{"/lib/nested", "/lib/in"}));

  // The added folder itself moved: all of its watches go, and it must be read again, with the
  // added folder inside it.
  d = watcher::decode(w, Buffer().add(1, IN_MOVE_SELF).span());
  EXPECT_EQ(d.rescan, (std::vector<std::string>{"/lib", "/lib/nested"}));
  EXPECT_FALSE(w.folders.contains(1));
  EXPECT_FALSE(w.folders.contains(4));
  EXPECT_TRUE(w.folders.contains(6));
}

TEST(WatcherDecode, ARecordCutShortIsIgnored) {
  auto w = table();
  Buffer b;
  b.add(1, IN_CREATE, "whole.png").add(1, IN_CREATE, "cut.png");
  b.bytes.resize(b.bytes.size() - 4);
  auto d = watcher::decode(w, b.span());
  EXPECT_EQ(d.changed, std::vector<std::string>{"/lib/whole.png"});
  d = watcher::decode(w, std::span<const char>(b.bytes.data(), 7));
  EXPECT_TRUE(d.changed.empty());
}

}  // namespace
}  // namespace tavrine
