#pragma once
// The recognition model files: the manifest compiled into the program (names, download addresses,
// sizes and SHA-256 digests), the index revision every indexed item carries, the cheap size check
// that gates indexing (`ready`), the full digest check the worker runs before loading (`verify`),
// and the streaming file hash that is also the content hash of every indexed file.
//
// A test build embeds a manifest of the tiny fixture models instead of the real one; there is no
// run-time override. Every check also has a form taking a `Manifest`, which is how tests inject one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::models {

struct ModelFile {
  std::string id;      // the file's name in the model folder
  std::string url;     // HTTPS download address
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;  // exact size
};

struct Manifest {
  std::string revision;
  std::vector<ModelFile> files;
};

// The manifest of the real models, present in every build so its facts can be checked.
std::string_view release_manifest_text();
// The manifest this build embeds: the release one, or the fixture models' one in a test build.
std::string_view manifest_text();

// Reads a manifest text: `revision`, and of each file `id`, `url`, `sha256` and `bytes`.
Result<Manifest> parse_manifest(std::string_view text);
// The embedded manifest, parsed anew at every call.
Result<Manifest> manifest();

// The index revision stored with every indexed item; the embedded manifest's `revision`.
std::string_view revision();

// True when every manifest file lies in `folder` under its id with exactly its size (symbolic
// links followed). No content is read; every problem reads as "not ready".
bool ready(const std::string& folder);
bool ready(const Manifest& manifest, const std::string& folder);

// Hashes every manifest file in order; fails with "Model verification failed: {id}" at the first
// digest that differs, or with the error of hashing (a missing file, say). Sizes are not checked.
Result<void> verify(const std::string& folder);
Result<void> verify(const Manifest& manifest, const std::string& folder);

// SHA-256 of a file's whole content as 64 lower-case hexadecimal digits, streamed through one
// fixed buffer whatever the file's size.
Result<std::string> hash_file(const std::string& path);

}  // namespace tavrine::models
