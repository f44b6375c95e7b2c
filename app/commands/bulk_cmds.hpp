#pragma once
// The item actions of bulk operations that other code shares: moving an item's file to the Trash,
// and the archive move.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/runtime/engine.hpp"
#include "engine/store/db.hpp"
#include "engine/store/item_files.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::bulk_cmds {

// Moves the item's file to the Trash and marks the item, and for a PDF page every page of that
// PDF, as no longer present. Only a file that `item_files::owned_file` reaches is touched, through
// the folder it was reached in: "Image is no longer available" otherwise. A file edited since it
// was indexed is trashed all the same.
Result<void> trash_item(Engine& engine, const Shell& shell, int64_t id);

// The archive folder: "Pictures/Tavrine Archive" in `home`.
std::string archive_folder(std::string_view home);
// The home folder the archive lies in: HOME ("/" when it is unset). A HOME that names no folder
// (empty or relative) would put the archive under the working folder; the password database's
// home takes its place, and without one there is none.
std::optional<std::string> archive_home(const sys::Env& env);
// The calendar year, in UTC, of a time in seconds since 1970.
int64_t utc_year(int64_t seconds);
// The file name of the n-th try in a folder: `name` itself for 1, else the stem, " (n)" and the
// extension ("a.png" -> "a (2).png"; ".profile" and "notes" have no extension).
std::string numbered_name(std::string_view name, uint64_t n);

// Moves the reached file into `folder` under the first free numbered form of `name`, from the
// folder it was reached in and claiming the name atomically, so that no existing file is ever
// replaced and nothing but the checked file moves. Across file systems the checked file is copied
// (under the same rule) and the source goes to the Trash. Answers the destination.
Result<std::string> move_into(const Shell& shell, const item_files::Reached& file, const std::string& folder,
                              std::string_view name);

// Archives one item: its file into the year folder of its recorded modification time, then the
// item (and for a PDF page every page of it) is marked as no longer present. The same check as
// `trash_item` comes first, refusing with "File is no longer available"; a file edited since it
// was indexed is archived all the same.
Result<void> archive_item(Engine& engine, const Shell& shell, const std::string& archive, int64_t id);

}  // namespace tavrine::bulk_cmds
