/*
 * Opens libraries in temporary folders and checks what ends up on disk and in the SQLite tables,
 * reading them through the connection behind `Database` because most of these facts have no method
 * of their own. Tests that need a library in a special state write it with raw SQL, close that
 * connection and then open the folder through `Database`. The lock is tried from this process and
 * from a forked child, which reports back "ok" or the error text through a pipe. In each test the
 * temporary folder is declared before the handles, so the handles are destroyed first.
 */
#include "engine/store/db.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;

// Reads column 0 only, so a query has to put its answer first.
int64_t scalar(Database& db, std::string_view sql) {
  return ASSERT_OK(sqlite::query_row(testing::conn(db), sql, [](const sqlite::Statement& s) { return s.i64(0); }));
}

// Several columns can be joined with || in the query and checked in one comparison, as the
// migration test does.
std::string text_scalar(Database& db, std::string_view sql) {
  return ASSERT_OK(sqlite::query_row(testing::conn(db), sql, [](const sqlite::Statement& s) { return s.text(0); }));
}

// Opens the library from a child process and reports whether that worked.
std::string open_in_child(const std::string& root) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto r = Database::open(root);
    std::string msg = r ? "ok" : err_text(r.error());
    (void)!::write(fds[1], msg.data(), msg.size());
    // _exit skips destructors, exit handlers and stdio flushing, so output that the test runner
    // had buffered before the fork is not printed a second time by the child.
    _exit(0);
  }
  // The parent has to drop its own write end: read returns 0 only when no write end is left open,
  // and the loop below would otherwise wait forever.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Once the child has been reaped its descriptors are closed too, so a library it opened can be
  // opened again as soon as this returns.
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(Database, OpenCreatesTheLibrary) {
  TempDir dir;
  // Neither `lib` nor `nested` exists yet, so open has to create the parents as well.
  std::string root = dir.file("lib/nested");
  Database db = ASSERT_OK(Database::open(root));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/thumbnails"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root + "/engine.lock"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root + "/library.sqlite"));
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(text_scalar(db, "PRAGMA journal_mode"), "wal");
  // SQLite keeps this setting per connection and not in the file, so it has to be switched on at
  // each open.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  // Six plain tables, two search tables and three indexes make 11. The helper tables SQLite adds
  // for full-text search have longer names and are not counted.
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM sqlite_master WHERE name IN ('folders','images','jobs','collections',"
                   "'members','settings','image_fts','folded_fts','images_hash','images_dates','images_kind')"),
            11);
  Counts c = ASSERT_OK(db.counts());
  EXPECT_EQ(c.indexed + c.pending + c.failed, 0u);
}

TEST(Database, LockKeepsOutASecondOpenerUntilEveryHandleIsGone) {
  TempDir dir;
  const std::string busy = "This Tavrine library is already open in another process";
  {
    Database db = ASSERT_OK(Database::open(dir.path));
    // A second open in the same process is refused as well, with the same wording although the
    // holder is this process.
    EXPECT_EQ(error_text(Database::open(dir.path)), busy);
    EXPECT_EQ(open_in_child(dir.path), busy);
    // The secondary handle shares the lock of the first. Moving `db` into `gone` and ending that
    // scope destroys the first handle, which leaves `second` as the only holder.
    Database second = ASSERT_OK(db.secondary());
    { Database gone = std::move(db); }
    EXPECT_EQ(open_in_child(dir.path), busy);  // the secondary handle keeps the lock
  }
  // The child takes the free lock and gives it up by exiting, so the open after it succeeds in
  // this process.
  EXPECT_EQ(open_in_child(dir.path), "ok");
  EXPECT_TRUE(Database::open(dir.path));
}

TEST(Database, NewerVersionIsRefusedAndLeftUnchanged) {
  TempDir dir;
  {
    // Written with plain SQLite, because `Database` would stamp version 2. Version 3 is the first
    // one too new.
    auto c = ASSERT_OK(sqlite::open(dir.file("library.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    ASSERT_OK(sqlite::exec(c, "CREATE TABLE t(x); PRAGMA user_version=3;"));
  }
  // The version has to be checked before anything is written: even switching to WAL changes bytes
  // in the file header.
  std::string before = testing::read_file(dir.file("library.sqlite"));
  EXPECT_EQ(error_text(Database::open(dir.path)), "Library was created by a newer Tavrine version");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
  EXPECT_TRUE(testing::read_file(dir.file("library.sqlite")) == before);
  EXPECT_EQ(open_in_child(dir.path), "Library was created by a newer Tavrine version");  // lock released
}

TEST(Database, VersionOneIsMigratedKeepingRows) {
  TempDir dir;
  {
    // The inner scope closes this handle, so the open below gets the lock and finds version 1.
    Database db = ASSERT_OK(Database::open(dir.path));
    // Rebuild a version-1 images table by hand.
    ASSERT_OK(sqlite::exec(
        testing::conn(db),
        "DROP INDEX images_kind; DROP TABLE members; DROP TABLE images;"
        "CREATE TABLE images(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, folder TEXT NOT NULL,"
        " mtime INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL, width INTEGER NOT NULL,"
        " height INTEGER NOT NULL, text TEXT NOT NULL, folded TEXT NOT NULL, regions TEXT NOT NULL,"
        " vector_slot INTEGER, revision TEXT NOT NULL, favorite INTEGER NOT NULL DEFAULT 0,"
        " tags TEXT NOT NULL DEFAULT '[]', present INTEGER NOT NULL DEFAULT 1);"
        "CREATE TABLE members(collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,"
        " image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,"
        " PRIMARY KEY(collection_id, image_id));"
        "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,revision)"
        " VALUES('/a.png','/',1,2,'h',3,4,'t','t','[]','r');"
        "INSERT INTO jobs(path,folder,mtime,size,priority,state,attempts) VALUES('/j.png','/',1,1,0,'running',2);"
        "PRAGMA user_version=1;"));
  }
  Database db = ASSERT_OK(Database::open(dir.path));
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 2);
  // The old row has no kind, category or page, so the migration fills in defaults:
  // "image||0|/a.png" reads as kind image, empty category, page 0 and the path kept.
  EXPECT_EQ(text_scalar(db, "SELECT kind||'|'||category||'|'||page||'|'||path FROM images"), "image||0|/a.png");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='images_kind'"), 1);
  // A job left running comes back pending with its attempts.
  EXPECT_EQ(text_scalar(db, "SELECT state||attempts FROM jobs"), "pending2");
}

// Database::open turns running jobs back to pending, but secondary() must not, since the first
// handle may still be working on them.
TEST(Database, SecondaryLeavesRunningJobsAndCascadesMembers) {
  TempDir dir;
  Database db = ASSERT_OK(Database::open(dir.path));
  ASSERT_OK(db.enqueue("/f/a.png", "/f", 1, 1, JobPriority::Periodic, "r"));
  ASSERT_OK(db.next_job());
  Database second = ASSERT_OK(db.secondary());
  EXPECT_EQ(text_scalar(second, "SELECT state FROM jobs"), "running");
  // Members are pairs of collection and image. Deleting image 1 removes (1,1) and leaves two rows;
  // deleting collection 1 then removes (1,2) and leaves (2,2). One delete goes through each
  // connection, so foreign keys have to be on in both.
  ASSERT_OK(sqlite::exec(testing::conn(second),
                         "INSERT INTO images(id,path,folder,mtime,size,hash,width,height,text,folded,regions,revision)"
                         " VALUES(1,'/a','/',1,2,'h',3,4,'t','t','[]','r'),(2,'/b','/',1,2,'h',3,4,'t','t','[]','r');"
                         "INSERT INTO collections VALUES(1,'c'),(2,'d');"
                         "INSERT INTO members VALUES(1,1),(1,2),(2,2);"
                         "DELETE FROM images WHERE id=1;"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM members"), 2);
  ASSERT_OK(sqlite::exec(testing::conn(db), "DELETE FROM collections WHERE id=1"));
  EXPECT_EQ(scalar(second, "SELECT count(*) FROM members"), 1);
}

TEST(Database, FoldersAreOrderedAndAddedOnce) {
  TempDir dir;
  Database db = ASSERT_OK(Database::open(dir.path));
  ASSERT_OK(db.add_folder("/b"));
  ASSERT_OK(db.add_folder("/a"));
  // Marked unavailable by hand to show that adding the folder again neither duplicates the row nor
  // resets its flag.
  ASSERT_OK(sqlite::exec(testing::conn(db), "UPDATE folders SET available=0 WHERE path='/b'"));
  ASSERT_OK(db.add_folder("/b"));
  EXPECT_EQ(ASSERT_OK(db.folders()), (std::vector<Folder>{{"/a", true}, {"/b", false}}));
}

TEST(Database, PathOfAnUnopenableFolderFails) {
  TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  EXPECT_FALSE(Database::open(dir.file("plain")));
  // The explicit length 8 keeps the NUL and the `b` after it. Built from the bare literal, the
  // string would end at "/tmp/a".
  EXPECT_EQ(error_text(Database::open(std::string("/tmp/a\0b", 8))), "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace tavrine
