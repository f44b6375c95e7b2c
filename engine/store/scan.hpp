#pragma once
// Which files of the library folders become jobs: the full rescan of every folder, which also keeps
// folder availability and the items' presence in step with the disk, and the filter for one path
// reported by the file watcher, queued when it is there and dropped when it is gone. None reads
// file contents.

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

// The other half of a watcher's report: a path that is gone (renamed away or deleted) while its
// library folder is still there has its job dropped and its items (for a folder, those of every
// file below it) marked absent at once, so that a moved file finds its old item waiting for it.
// Answers how many items were marked absent; 0 when the path is still there, lies in no library
// folder, or its library folder cannot be reached (an unmounted disk says nothing about its files).
Result<int64_t> drop_if_vanished(Database& db, std::string_view path, const sys::Env& env = sys::real_env());

}  // namespace tavrine::library
