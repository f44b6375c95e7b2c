#pragma once
// The user's Trash as the freedesktop.org Trash specification lays it out, written by us so that a
// library file goes there from the folder it was checked in, without its path being resolved again.

#include "engine/store/item_files.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::trash {

// Moves a reached file into the Trash of its own volume: the home Trash
// (`$XDG_DATA_HOME/Trash`, else `$HOME/.local/share/Trash`) when the file is on the same device,
// otherwise the volume's `$topdir/.Trash/$uid` (a shared, sticky `.Trash` folder) or
// `$topdir/.Trash-$uid`. The info file is claimed first, under a free name, and written with the
// file's path percent-encoded (absolute for the home Trash, from `$topdir` for a volume's own, so
// that a disk mounted elsewhere later restores onto itself) and the local time of deletion from
// `env`; the file is then
// renamed into `files/` under the same name, never replacing anything. A file that was swapped for
// something else since it was checked is not moved ("Image is no longer available"); otherwise the
// system's error is the failure, and nothing is left behind for a file that did not move.
Result<void> move_to_trash(const sys::Env& env, const item_files::Reached& file);

// The percent-encoded form of a path for an info file's `Path=` line: every byte but
// ASCII letters, digits, "-._~" and "/" is written as "%XX".
std::string encoded_path(std::string_view path);

}  // namespace tavrine::trash
