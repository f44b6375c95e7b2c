#pragma once
// Unpacking a gzip-compressed tar archive held in memory into a folder, without ever writing
// outside it.
//
// Every entry is checked before anything of it is written: a path that is absolute or has a ".."
// component is refused; a symbolic link must be relative, may climb with leading ".." components
// only as far as its own folder's depth, and may not climb after descending, so that no link,
// followed later, leads out of the folder; hard links, devices, pipes and other special entries
// are refused. Entries are created one folder at a time without following links (so no entry is
// written through a link made by an earlier entry), files and links never replace an existing
// entry, and permission bits are kept only for the owner's, group's and others' read and execute
// (plus the owner's write): no set-id bits, nothing writable by others. The unpacked size and the
// number of entries are capped against archives that expand without end.
//
// A failure leaves whatever was unpacked so far in the folder; the caller removes the folder.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::archive {

struct Limits {
  uint64_t max_bytes = uint64_t{4} << 30;  // the content of all files together
  uint64_t max_entries = 100000;
};

// Unpacks into `folder`, which must exist and should be empty.
Result<void> unpack_tar_gz(std::string_view compressed, const std::string& folder, const Limits& limits = {});

}  // namespace tavrine::archive
