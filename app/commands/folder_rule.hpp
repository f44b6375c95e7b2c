#pragma once
// The one rule for a folder that Tavrine reads as a library folder or writes captures to, so that
// adding a folder, onboarding, the settings and a saved capture all refuse the same folders: a
// folder is given by its full path, exists, is never the home folder or a folder holding it (its
// private files would all be indexed), and is never the data folder or anything inside it (its
// thumbnails would be indexed again and again, and its files are Tavrine's to delete). Folders are
// compared by what they are as well as by name: a bind mount of any of them is the same folder.

#include <string>

#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::folder_rule {

// What the folder is being chosen for; the refusals are worded for it.
enum class Use { Library, Captures };

// The canonical form of `path` (links, "." and ".." resolved) when it may be a folder of this use,
// else why not. The home folder is HOME in `env` ("/" when unset); `data` is the data folder.
Result<std::string> allowed(const sys::Env& env, const std::string& path, const std::string& data, Use use);

}  // namespace tavrine::folder_rule
