#pragma once
// The one check that every operation moving, trashing, archiving or deleting an item's file goes
// through, and the move that acts on exactly what was checked. The file must be that of a present
// item, inside a current library folder, reached without following a symbolic link anywhere on
// its path, and a regular file. The folder holding it stays open, and the move is made from that open
// folder: no path is resolved a second time, so a folder or file swapped for a link after the check
// cannot send anything outside the library on its way. A tool that sends people's files to the
// Trash must never reach a file it does not own.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/store/db.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::item_files {

// The answers of a refusal: the item, as the library knows it, no longer has a file to act on. The
// Trash says the first, the archive the second.
inline constexpr std::string_view kNoLongerAvailable = "Image is no longer available";
inline constexpr std::string_view kFileNoLongerAvailable = "File is no longer available";

// A regular file reached beneath a library folder. Whatever is done to it is done through `folder`
// and `name`, and checked against the identity found when it was reached.
struct Reached {
  files::Fd folder;  // the folder holding the file, reached without following any link
  std::string name;  // the file's name in `folder`
  std::string path;  // the absolute path the library records, for records and messages only
  dev_t device = 0;  // the identity of the file that was checked
  ino_t inode = 0;
};

// The file of one library item that an operation may act on.
struct Owned {
  Reached file;       // for a PDF page the whole PDF
  int64_t page = 0;   // 0 for an image, the page number from 1 for a PDF page
  int64_t mtime = 0;  // the recorded modification time, seconds since 1970
};

// Reaches the item's file when the item is present, its folder is a current library folder, the
// file lies beneath that folder with no symbolic link on the way from "/" (a library folder is
// stored as its real path, so a link in it was swapped in since), and it is a regular file. Whether it changed since it
// was indexed does not matter: where it is does. Anything else fails with `refusal`; only a database failure differs.
// The caller holds the Database lock.
Result<Owned> owned_file(Database& db, int64_t id, std::string_view refusal);

// The same without the database: `source` beneath `folder`, a regular file. Fails with `refusal`.
Result<Reached> reach(const std::string& folder, const std::string& source, std::string_view refusal);

// What became of one attempt to move a reached file.
enum class Claim {
  Moved,        // the file now has the new name
  Taken,        // something already has that name; nothing moved
  OtherDevice,  // the destination is on another file system; nothing moved
  Swapped,      // the entry had been replaced since the check; it was put back and nothing is moved
};

// Renames the reached file to `name` in the folder `to`, never replacing an entry there, and then
// makes sure that what moved is the file that was checked: an entry swapped in meanwhile (a link to
// a file elsewhere, say) is put back where it was. Fails with the system's error otherwise, and
// when a swapped entry cannot be put back.
Result<Claim> move_to(const Reached& file, int to, const std::string& name);

// The reached file opened for reading, when it is still the file that was checked; `refusal` when
// it is not.
Result<files::Fd> open_for_reading(const Reached& file, std::string_view refusal);

}  // namespace tavrine::item_files
