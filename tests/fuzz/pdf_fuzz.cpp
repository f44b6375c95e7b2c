// Fuzz target: the PDF reader on a file of any bytes: its page count, and its first and last
// pages rendered small.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/media/native.hpp"
#include "engine/sys/files.hpp"

namespace {

const std::string& path() {
  static const std::string file = [] {
    char pattern[] = "/tmp/tavrine-fuzz-pdf-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    return std::string(pattern) + "/in.pdf";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!tavrine::files::write_atomic(path(), std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  auto pages = tavrine::native::pdf_page_count(path());
  if (pages && *pages > 0) {
    (void)tavrine::native::render_pdf_page(path(), 1, 64);
    if (*pages > 1) (void)tavrine::native::render_pdf_page(path(), *pages, 64);
  }
  return 0;
}
