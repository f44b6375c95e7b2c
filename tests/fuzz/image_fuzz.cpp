// Fuzz target: the image decoder on a file of any bytes. The first byte picks the file's
// extension, since the name decides which decoder is tried first; the rest is the content.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/media/images.hpp"
#include "engine/sys/files.hpp"

namespace {

constexpr const char* kNames[] = {"in.png", "in.jpg", "in.webp", "in.gif", "in.tiff", "in.bmp", "in.heic", "in.avif"};

const std::string& folder() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/tavrine-fuzz-image-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string path = folder() + "/" + kNames[data[0] % std::size(kNames)];
  // A scratch file: written in place, never synced.
  auto out = tavrine::files::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out || !tavrine::files::write_all(out->fd, data + 1, size - 1)) std::abort();
  auto image = tavrine::library::decode(path);
  if (image) {
    // Whatever decodes can be made into a thumbnail.
    auto rgb = tavrine::library::to_rgb8(*image);
    if (rgb.width > 0 && rgb.height > 0) (void)tavrine::library::resize_area(rgb, 48, 36);
  }
  ::unlink(path.c_str());
  return 0;
}
