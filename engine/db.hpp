#pragma once
// The library database: one SQLite file beside an exclusive lock file, its schema and
// migrations, and every query the application runs on it. A Database is one connection, used by
// one thread at a time behind the caller's mutex.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/files.hpp"
#include "engine/sqlite.hpp"
#include "engine/types.hpp"

namespace tavrine {

// A claimed job as it was recorded when queued.
struct Job {
  std::string path;
  std::string folder;
  int64_t mtime = 0;
  int64_t size = 0;
  bool operator==(const Job&) const = default;
};

struct Counts {
  uint64_t indexed = 0;  // present items
  uint64_t pending = 0;  // jobs pending or running
  uint64_t failed = 0;
};

// The open engine.lock; the exclusive lock lasts while any Database shares it.
struct LockFile {
  files::Fd fd;
};

inline constexpr int64_t kSchemaVersion = 2;

struct Database {
  // Declared in reverse of teardown: the lock goes first, then the connection, then the root.
  std::string root;
  sqlite::Connection conn;
  std::shared_ptr<LockFile> lock;

  // Creates or opens the library in `root`, takes the lock and migrates the schema.
  static Result<Database> open(const std::string& root);
  // Another connection to the same library, sharing the lock; runs no migration.
  Result<Database> secondary();

  // ---- job queue ----
  Result<void> enqueue(std::string_view path, std::string_view folder, int64_t mtime, int64_t size,
                       int64_t priority, std::string_view revision);
  Result<std::optional<Job>> next_job();
  Result<void> fail_job(std::string_view path, std::string_view error);
  Result<void> retry_failed();
  Result<Counts> counts();

  // ---- library folders ----
  Result<std::vector<Folder>> folders();
  Result<void> add_folder(std::string_view path);

  // ---- settings ----
  // Reads the stored record (no copy is kept), bringing an older layout up to date.
  Result<Settings> settings();
  Result<void> save_settings(const Settings& s);
};

}  // namespace tavrine
