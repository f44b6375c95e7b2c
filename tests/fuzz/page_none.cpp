// The embedded page as the fuzz build has it: no files. The fuzz build makes no page (it has no
// web tool chain), and the command surface only looks files up, which then are not found.
#include "ui/page.hpp"

namespace tavrine::page {

std::span<const File> files() { return {}; }

const File* find(std::string_view) { return nullptr; }

Result<std::string> decompress(const File&) { return fail("The page is not part of this build"); }

}  // namespace tavrine::page
