#include "engine/store/db.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "engine/media/library.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// With the write-ahead log, NORMAL syncs at checkpoints instead of at every commit: a crash of
// the process loses nothing, a power cut at most the last commits (their jobs are simply run
// again), and queueing a large folder gets about ten times faster.
constexpr std::string_view kSynchronous = "PRAGMA synchronous=NORMAL;";

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE folders(path TEXT PRIMARY KEY, available INTEGER NOT NULL DEFAULT 1);
CREATE TABLE images(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  folder TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  text TEXT NOT NULL,
  folded TEXT NOT NULL,
  regions TEXT NOT NULL,
  vector_slot INTEGER,
  revision TEXT NOT NULL,
  favorite INTEGER NOT NULL DEFAULT 0,
  tags TEXT NOT NULL DEFAULT '[]',
  present INTEGER NOT NULL DEFAULT 1);
CREATE INDEX images_hash ON images(hash, revision);
CREATE INDEX images_dates ON images(mtime DESC);
CREATE VIRTUAL TABLE image_fts USING fts5(text, tokenize='trigram');
CREATE VIRTUAL TABLE folded_fts USING fts5(text, tokenize='trigram');
CREATE TABLE jobs(
  path TEXT PRIMARY KEY,
  folder TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT);
CREATE TABLE collections(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE members(
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  PRIMARY KEY(collection_id, image_id));
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version=1;
)sql";

constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE images ADD COLUMN kind TEXT NOT NULL DEFAULT 'image';
ALTER TABLE images ADD COLUMN category TEXT NOT NULL DEFAULT '';
ALTER TABLE images ADD COLUMN page INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS images_kind ON images(kind, present);
PRAGMA user_version=2;
)sql";

constexpr std::string_view kBrowseIndex =
    "CREATE INDEX IF NOT EXISTS images_browse ON images(present, mtime DESC, id DESC, vector_slot, favorite, kind, "
    "category, size, tags, path)";

// Every change of an item row that searches filter or order by, and of a collection's members,
// logs the item's id in the same transaction, so that what searches keep can take in just those
// items (engine/search_memo); new text needs no entry, as text lookups are never kept. The
// numbers run without gaps (AUTOINCREMENT never reuses one), and the log trims itself to its last
// 65536 entries; a reader that fell further behind reads everything again. Like the browse index,
// this is not part of the versioned schema and is made when missing.
constexpr std::string_view kChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS item_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS item_added AFTER INSERT ON images BEGIN
  INSERT INTO item_changes(id) VALUES(new.id);
END;
CREATE TRIGGER IF NOT EXISTS item_changed
AFTER UPDATE OF id,path,mtime,size,vector_slot,favorite,tags,present,kind,category ON images BEGIN
  INSERT INTO item_changes(id) VALUES(old.id);
  INSERT INTO item_changes(id) SELECT new.id WHERE new.id!=old.id;
END;
CREATE TRIGGER IF NOT EXISTS item_removed AFTER DELETE ON images BEGIN
  INSERT INTO item_changes(id) VALUES(old.id);
END;
CREATE TRIGGER IF NOT EXISTS member_added AFTER INSERT ON members BEGIN
  INSERT INTO item_changes(id) VALUES(new.image_id);
END;
CREATE TRIGGER IF NOT EXISTS member_removed AFTER DELETE ON members BEGIN
  INSERT INTO item_changes(id) VALUES(old.image_id);
END;
CREATE TRIGGER IF NOT EXISTS item_changes_trimmed AFTER INSERT ON item_changes WHEN new.seq % 1024 = 0 BEGIN
  DELETE FROM item_changes WHERE seq <= new.seq - 65536;
END;
)sql";

Result<void> migrate(sqlite::Connection& c, std::string_view script) {
  sqlite::Transaction tx = TRY(sqlite::begin(c));
  TRY(sqlite::exec(c, script));
  return tx.commit();
}

Result<sqlite::Connection> connect(const std::string& root) {
  sqlite::Connection c = TRY(sqlite::open(files::join(root, "library.sqlite"), kOpenFlags));
  sqlite3_busy_timeout(c.handle, 5000);
  // SQLite's default page cache (2 MB) holds a small part of the browse index and the full-text
  // pages that every search walks; 64 MiB keeps them at hand for a library of a few hundred
  // thousand items, and pages are only taken as they are read.
  TRY(sqlite::exec(c, "PRAGMA cache_size=-65536"));
  return c;
}

}  // namespace

Result<Database> Database::open(const std::string& root) {
  TRY(files::check_path(root));
  // The data folder holds the user's index: keep it private when we are the ones making it.
  TRY(files::create_dirs(root, 0700));
  TRY(files::create_dirs(library::thumbnail_dir(root)));
  files::Fd lock_fd = TRY(files::open(files::join(root, "engine.lock"), O_RDWR | O_CREAT, 0666));
  if (::flock(lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    return fail("This Tavrine library is already open in another process");
  }
  sqlite::Connection c = TRY(connect(root));
  // The version is checked before anything writes: switching to WAL rewrites the file header,
  // and a newer library must be left exactly as it was.
  int64_t version =
      TRY(sqlite::query_row(c, "PRAGMA user_version", [](const sqlite::Statement& s) { return s.i64(0); }));
  if (version > kSchemaVersion) return fail("Library was created by a newer Tavrine version");
  TRY(sqlite::exec(c, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  TRY(sqlite::exec(c, kSynchronous));
  if (version < 1) TRY(migrate(c, kMigration1));
  if (version < 2) TRY(migrate(c, kMigration2));

  // Rows carry the recognised text and its lines, so they are large; every search and the tag
  // scan read a few small columns of every present item. This index holds those columns in the
  // browse order, so those scans never touch the rows. It is not part of the versioned schema:
  // a library without it is still a valid version-2 library, and it is made when missing.
  TRY(sqlite::exec(c, kBrowseIndex));
  TRY(migrate(c, kChangeLog));
  TRY(sqlite::execute(c, "UPDATE jobs SET state='pending' WHERE state='running'"));

  Database db;
  db.root = root;
  db.conn = std::move(c);
  db.lock = std::make_shared<LockFile>(LockFile{std::move(lock_fd)});
  return db;
}

Result<Database> Database::secondary() { return another(root, lock); }

Result<Database> Database::another(const std::string& root, std::shared_ptr<LockFile> lock) {
  Database db;
  db.conn = TRY(connect(root));
  // The journal mode belongs to the file; only the per-connection setting is repeated.
  TRY(sqlite::exec(db.conn, "PRAGMA foreign_keys=ON;"));
  TRY(sqlite::exec(db.conn, kSynchronous));
  db.root = root;
  db.lock = std::move(lock);
  return db;
}

// ---- job queue ----

Result<void> Database::enqueue(std::string_view path, std::string_view folder, int64_t mtime, int64_t size,
                               JobPriority priority, std::string_view revision) {
  // Text columns hold UTF-8; an undecodable byte sequence is stored as U+FFFD.
  std::string file = unicode::lossy(path);
  std::string dir = unicode::lossy(folder);
  // A PDF counts as indexed unchanged when its first page is.
  std::string item = library::is_pdf(file) ? library::page_path(file, 1) : file;
  bool indexed = TRY(sqlite::query_row(
      conn, "SELECT EXISTS(SELECT 1 FROM images WHERE path=?1 AND mtime=?2 AND size=?3 AND revision=?4 AND present=1)",
      [](const sqlite::Statement& s) { return s.i64(0) != 0; }, item, mtime, size, revision));
  if (indexed) return {};
  TRY(sqlite::execute(
      conn,
      "INSERT INTO jobs(path,folder,mtime,size,priority) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(path) DO UPDATE SET "
      "mtime=excluded.mtime,size=excluded.size,priority=max(jobs.priority,excluded.priority),"
      "state=CASE WHEN jobs.mtime != excluded.mtime OR jobs.size != excluded.size THEN 'pending' ELSE jobs.state END,"
      "attempts=CASE WHEN jobs.mtime != excluded.mtime OR jobs.size != excluded.size THEN 0 ELSE jobs.attempts END",
      file, dir, mtime, size, static_cast<int64_t>(priority)));
  return {};
}

Result<std::optional<Job>> Database::next_job() {
  sqlite::Transaction tx = TRY(sqlite::begin(conn));
  std::optional<Job> job;
  {
    sqlite::Statement s = TRY(sqlite::cached(
        conn,
        "SELECT path,folder,mtime,size FROM jobs WHERE state='pending' AND folder NOT IN (SELECT path FROM folders "
        "WHERE available=0) ORDER BY priority DESC, mtime DESC LIMIT 1"));
    if (TRY(s.step())) job = Job{s.text(0), s.text(1), s.i64(2), s.i64(3)};
  }
  if (job) TRY(sqlite::execute(conn, "UPDATE jobs SET state='running',attempts=attempts+1 WHERE path=?1", job->path));
  TRY(tx.commit());
  return job;
}

Result<std::optional<std::string>> Database::peek_job() {
  sqlite::Statement s = TRY(
      sqlite::cached(conn,
                     "SELECT path FROM jobs WHERE state='pending' AND folder NOT IN (SELECT path FROM folders WHERE "
                     "available=0) ORDER BY priority DESC, mtime DESC LIMIT 1"));
  if (!TRY(s.step())) return std::optional<std::string>{};
  return std::optional<std::string>{s.text(0)};
}

Result<void> Database::fail_job(std::string_view path, std::string_view error) {
  TRY(sqlite::execute(
      conn, "UPDATE jobs SET state=CASE WHEN attempts<3 THEN 'pending' ELSE 'failed' END,error=?2 WHERE path=?1", path,
      error));
  return {};
}

Result<void> Database::requeue_job(std::string_view path, int64_t mtime, int64_t size) {
  TRY(sqlite::execute(conn, "UPDATE jobs SET mtime=?2,size=?3,state='pending',attempts=0 WHERE path=?1", path, mtime,
                      size));
  return {};
}

Result<void> Database::unclaim_job(std::string_view path) {
  TRY(sqlite::execute(
      conn, "UPDATE jobs SET state='pending',attempts=max(attempts-1,0) WHERE path=?1 AND state='running'", path));
  return {};
}

Result<void> Database::yield_job(std::string_view path) {
  // Below the lowest waiting priority; a later rescan that queues the file again raises it back.
  TRY(sqlite::execute(conn,
                      "UPDATE jobs SET state='pending',attempts=max(attempts-1,0),"
                      "priority=min(priority,coalesce((SELECT min(priority)-1 FROM jobs WHERE state='pending' AND "
                      "path!=?1),priority)) WHERE path=?1 AND state='running'",
                      path));
  return {};
}

Result<void> Database::finish_job(std::string_view path) {
  TRY(sqlite::execute(conn, "DELETE FROM jobs WHERE path=?1", path));
  return {};
}

Result<void> Database::retry_failed() {
  TRY(sqlite::execute(conn, "UPDATE jobs SET state='pending',attempts=0,error=NULL WHERE state='failed'"));
  return {};
}

Result<Counts> Database::counts() {
  auto count = [](const sqlite::Statement& s) { return static_cast<uint64_t>(s.i64(0)); };
  Counts c;
  c.indexed = TRY(sqlite::query_row(conn, "SELECT count(*) FROM images WHERE present=1", count));
  c.pending = TRY(sqlite::query_row(conn, "SELECT count(*) FROM jobs WHERE state IN ('pending','running')", count));
  c.failed = TRY(sqlite::query_row(conn, "SELECT count(*) FROM jobs WHERE state='failed'", count));
  return c;
}

// ---- library folders ----

Result<std::vector<Folder>> Database::folders() {
  return sqlite::query_all(conn, "SELECT path,available FROM folders ORDER BY path", [](const sqlite::Statement& s) {
    return Folder{s.text(0), s.i64(1) != 0};
  });
}

Result<void> Database::add_folder(std::string_view path) {
  TRY(sqlite::execute(conn, "INSERT OR IGNORE INTO folders(path) VALUES(?1)", unicode::lossy(path)));
  return {};
}

Result<void> Database::set_folder_available(std::string_view path, bool available) {
  TRY(sqlite::execute(conn, "UPDATE folders SET available=?2 WHERE path=?1", path, available));
  return {};
}

Result<void> Database::remove_folder(std::string_view path) {
  sqlite::Transaction tx = TRY(sqlite::begin(conn));
  TRY(sqlite::execute(conn, "DELETE FROM folders WHERE path=?1", path));
  TRY(sqlite::execute(conn, "DELETE FROM jobs WHERE folder=?1", path));
  TRY(sqlite::execute(conn, "UPDATE images SET present=0 WHERE folder=?1", path));
  return tx.commit();
}

Result<void> Database::clear_library() {
  sqlite::Transaction tx = TRY(sqlite::begin(conn));
  TRY(sqlite::exec(conn,
                   "DELETE FROM members;DELETE FROM collections;DELETE FROM images;DELETE FROM image_fts;"
                   "DELETE FROM folded_fts;DELETE FROM jobs;DELETE FROM folders;"));
  return tx.commit();
}

// ---- settings ----

Result<void> Database::save_settings(const Settings& s) {
  TRY(sqlite::execute(
      conn, "INSERT INTO settings VALUES('preferences',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      to_json(s)));
  return {};
}

Result<Settings> Database::settings() {
  std::optional<std::string> stored;
  {
    sqlite::Statement st = TRY(sqlite::cached(conn, "SELECT value FROM settings WHERE key='preferences'"));
    if (TRY(st.step())) stored = st.text(0);
  }
  if (!stored) return Settings::defaults();
  Settings s = TRY(read_text<Settings>(*stored));
  if (s.version < 2) {
    s.automatic_updates = true;
    if (s.shortcut == "Command+Shift+Space") s.shortcut = "Option+Shift+Space";
    s.onboarded = true;
    s.version = 2;
    TRY(save_settings(s));
  }
  return s;
}

}  // namespace tavrine
