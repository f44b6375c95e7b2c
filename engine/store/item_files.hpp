#pragma once
// The one check that every operation moving, trashing, archiving or deleting an item's file goes
// through: the file must still be the indexed file of a present item, found inside a current
// library folder without following a symbolic link below that folder. A tool that sends people's
// files to the Trash must never reach a file it does not own.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/store/db.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::item_files {

// The answer of every refusal: the item, as the library knows it, no longer has a file to act on.
inline constexpr std::string_view kNoLongerAvailable = "Image is no longer available";

// The file of one library item that an operation may act on.
struct Owned {
  std::string source;  // the file on disk (for a PDF page the whole PDF)
  int64_t page = 0;    // 0 for an image, the page number from 1 for a PDF page
  int64_t mtime = 0;   // the recorded modification time, seconds since 1970
};

// Answers the item's file when the item is present, its folder is a current library folder, the
// file lies beneath that folder with no symbolic link on the way (the folder itself may be one),
// it is a regular file, and its size and modification time are those recorded when it was
// indexed. Anything else is "Image is no longer available"; only a database failure differs.
// The caller holds the Database lock.
Result<Owned> owned_file(Database& db, int64_t id);

// The same file check without the database: `source` beneath `folder`, a regular file with this
// size and modification time.
Result<void> check_beneath(const std::string& folder, const std::string& source, int64_t size, int64_t mtime);

}  // namespace tavrine::item_files
