#pragma once
// Which files of the library folders become jobs: the full rescan of every folder, which also keeps
// folder availability and the items' presence in step with the disk, and the filter for one path
// reported by the file watcher. Neither reads file contents.

#include <cstdint>
#include <string_view>

#include "engine/store/db.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::library {

// Walks every library folder: records whether it can be listed, queues its indexable files and,
// when the whole folder could be read, marks the items of vanished files absent and drops their
// jobs. File-system trouble never ends a scan; the first database error does, keeping what was
// written before it. Files that `env` calls cloud-only are passed over, their items kept.
Result<void> scan(Database& db, std::string_view revision, JobPriority priority, const sys::Env& env = sys::real_env());

// Queues one file reported by the watcher when it passes the library's filters. Answers whether
// it was handed to Database::enqueue; errors come only from the database and the file's metadata.
Result<bool> enqueue_file(Database& db, std::string_view path, std::string_view revision, JobPriority priority,
                          const sys::Env& env = sys::real_env());

}  // namespace tavrine::library
