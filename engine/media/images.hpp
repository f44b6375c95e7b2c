#pragma once
// Decoded images and the thumbnail cache: one entry point that turns an image file into pixels,
// the conversions callers need, exact-size JPEG thumbnails that are never seen half-written, and
// the eviction that holds the thumbnail folder within the user's size limit.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/media/pixels.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::library {

// Decodes an image file upright. JPEG, PNG and WebP names go through the strict decoder, which keeps
// the file's own pixel layout; everything else, and whatever the strict decoder refuses, goes through
// the native decoder (8-bit RGB, long side at most 8192). When both fail, the strict decoder's error.
// A file that `env` calls cloud-only is not read: "Image is only in the cloud".
Result<Image> decode(const std::string& path, const sys::Env& env = sys::real_env());

// 8-bit RGB: wider samples scaled down, grey repeated, alpha dropped without blending. An image
// handed over that is 8-bit RGB already is moved, not copied.
Image to_rgb8(const Image& image);
Image to_rgb8(Image&& image);
// 8-bit RGBA: as to_rgb8, with the alpha kept (opaque where the source has none).
Image to_rgba8(const Image& image);

// Area-averaging resize of an 8-bit RGB image to exactly width x height (all sides above 0).
Image resize_area(const Image& rgb, uint32_t width, uint32_t height);

// Writes `rgb` resized to exactly width x height as a baseline JFIF JPEG (quality 80, no chroma
// subsampling) through a unique temporary file that is synced and renamed onto `path`.
Result<void> write_thumbnail(const Image& rgb, const std::string& path, uint32_t width, uint32_t height);

// Decodes `source` and writes its 480 x 360 thumbnail to `path`.
Result<void> thumbnail(const std::string& source, const std::string& path);

// A 480 x 360 JPEG thumbnail at half its size, 240 x 180 (the JPEG decoder scales while reading), as
// JPEG bytes of the same kind: a view whose tiles show no more pixels than that then holds a quarter
// of the decoded pixels. Any other file, of any size or kind, fails.
Result<std::string> half_thumbnail(const std::string& path);

// A thumbnail written in full and flushed to the disk under a temporary name of its own, not yet
// under its final name. Dropping it unplaced deletes the temporary file, so the thumbnail folder
// ends as if it had never been made.
struct StagedThumbnail {
  std::string temp;  // empty once placed
  std::string path;  // the final name

  StagedThumbnail() = default;
  StagedThumbnail(StagedThumbnail&& other) noexcept;
  StagedThumbnail& operator=(StagedThumbnail&& other) noexcept;
  StagedThumbnail(const StagedThumbnail&) = delete;
  StagedThumbnail& operator=(const StagedThumbnail&) = delete;
  ~StagedThumbnail();
};

// `thumbnail` up to the final name: every step that can take time or fail on the way, for a
// caller that makes the file early and decides later whether it is kept.
Result<StagedThumbnail> stage_thumbnail(const std::string& source, const std::string& path);

// Moves a staged thumbnail to its final name, replacing any file of that name in one step. On
// failure the temporary file is deleted and the final name keeps its previous content.
Result<void> place(StagedThumbnail staged);

// Deletes the oldest files of the thumbnail folder until the rest (page previews, "-full.jpg",
// excepted) fit in `limit_mb` mebibytes. Fails only when the folder cannot be listed.
Result<void> evict_cache(const std::string& folder, uint64_t limit_mb);

}  // namespace tavrine::library
