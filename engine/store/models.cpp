/*
 * Holds the model manifest as text, parses it into a Manifest and compares a model folder with it
 * in two ways. The forms of ready and verify that take only a folder go through manifest and
 * parse_manifest, then hand over to the forms that take a Manifest. ready asks the file system for
 * sizes, while verify reads whole files through hash_file. No state is kept between calls and
 * neither check calls the other, so a file changed after one of them passed is noticed only by
 * calling again.
 */
#include "engine/store/models.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/sys/files.hpp"
#include "engine/text/json.hpp"

#if TAVRINE_TEST_MANIFEST
// Generated at build time from the fixture models: defines kTestManifest.
#include "generated/test_manifest.inc"
#endif

namespace tavrine::models {

namespace {

// The real model files. The text is fixed down to its layout (two-space indent, final newline):
// its facts are the files served at the pinned source revision.
constexpr std::string_view kReleaseManifest = R"json(
{
  "version": 3,
  "revision": "tavrine-models-3-vision-2",
  "files": [
    {
      "id": "vision.onnx",
      "url": "https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/6b7c523703ae26e39be4b03774966f8571c7f523/onnx/vision_model_quantized.onnx",
      "sha256": "583fd1110a514667812fee7d684952aaf82a99b959760c8d7dca7e0ab9839299",
      "bytes": 89117001,
      "license": "MIT License, from the upstream CLIP ViT-B/32 release",
      "source": "Xenova/clip-vit-base-patch32",
      "revision": "6b7c523703ae26e39be4b03774966f8571c7f523"
    },
    {
      "id": "text.onnx",
      "url": "https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/6b7c523703ae26e39be4b03774966f8571c7f523/onnx/text_model_quantized.onnx",
      "sha256": "73baab855d406190da9faa498cfedf65f15cf309f4cc7385b7b032e6d08e5c3a",
      "bytes": 64504507,
      "license": "MIT License, from the upstream CLIP ViT-B/32 release",
      "source": "Xenova/clip-vit-base-patch32",
      "revision": "6b7c523703ae26e39be4b03774966f8571c7f523"
    },
    {
      "id": "tokenizer.json",
      "url": "https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/6b7c523703ae26e39be4b03774966f8571c7f523/tokenizer.json",
      "sha256": "f7f3b7af117d467b58374797691a6438d3e6b9e9cef800dfd5dced7f697a90cd",
      "bytes": 2224119,
      "license": "MIT License, from the upstream CLIP ViT-B/32 release",
      "source": "Xenova/clip-vit-base-patch32",
      "revision": "6b7c523703ae26e39be4b03774966f8571c7f523"
    }
  ]
}
)json";

// Repeats the top-level revision of the release manifest, so that revision() needs no parsing and
// cannot fail. The two texts have to change together.
constexpr std::string_view kRevision = "tavrine-models-3-vision-2";

// The raw literal starts after its first line break so the text opens with its brace.
constexpr std::string_view without_first_newline(std::string_view s) { return s.substr(1); }

constexpr size_t kChunk = 65536;

// The slots of `f` follow the order of `keys`, so the indexes below must change whenever `keys`
// does. The release entries also carry license, source and revision, which are not asked for and
// never reach ModelFile.
Result<ModelFile> read_file_entry(const json::Reader& r, const json::Value& v) {
  static constexpr std::string_view keys[] = {"id", "url", "sha256", "bytes"};
  auto f = TRY(json::fields(r, v, keys, "a model file"));
  // An absent key leaves an empty slot. It becomes an error here, before the reads below
  // dereference the slots.
  for (size_t k = 0; k < f.size(); ++k)
    if (!f[k]) return fail(json::missing_field(r, v, keys[k]));
  ModelFile file;
  file.id = TRY(json::read_string(r, *f[0]));
  file.url = TRY(json::read_string(r, *f[1]));
  file.sha256 = TRY(json::read_string(r, *f[2]));
  file.bytes = TRY(json::read_u64(r, *f[3]));
  return file;
}

}  // namespace

std::string_view release_manifest_text() { return without_first_newline(kReleaseManifest); }

std::string_view manifest_text() {
#if TAVRINE_TEST_MANIFEST
  return kTestManifest;
#else
  return release_manifest_text();
#endif
}

Result<Manifest> parse_manifest(std::string_view text) {
  json::Value root = TRY(json::parse(text));
  json::Reader r{.positions = true};
  static constexpr std::string_view keys[] = {"revision", "files"};
  auto f = TRY(json::fields(r, root, keys, "a model manifest"));
  for (size_t k = 0; k < f.size(); ++k)
    if (!f[k]) return fail(json::missing_field(r, root, keys[k]));
  Manifest m;
  m.revision = TRY(json::read_string(r, *f[0]));
  if (f[1]->type != json::Type::Array) return fail(json::invalid_type(r, *f[1], "a sequence"));
  m.files.reserve(f[1]->items.size());
  // Keeps the order of the text, which is the order ready and verify go through. One bad entry
  // fails the whole manifest.
  for (const auto& item : f[1]->items) m.files.push_back(TRY(read_file_entry(r, item)));
  return m;
}

Result<Manifest> manifest() { return parse_manifest(manifest_text()); }

std::string_view revision() { return kRevision; }

// Stops at the first file that does not fit. A tokenizer.json of 2224118 bytes, one short of the
// manifest's 2224119, is enough for false; a manifest without files gives true.
bool ready(const Manifest& m, const std::string& folder) {
  for (const auto& file : m.files) {
    std::string path = files::join(folder, file.id);
    if (!files::check_path(path)) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) != file.bytes) return false;
  }
  return true;
}

bool ready(const std::string& folder) {
  auto m = manifest();
  // A manifest that does not parse counts as not ready, and its error is dropped.
  return m && ready(*m, folder);
}

Result<void> verify(const Manifest& m, const std::string& folder) {
  for (const auto& file : m.files) {
    std::string digest = TRY(hash_file(files::join(folder, file.id)));
    // Compared as text, so the manifest's digests must be in lower case, as hash_file writes them.
    if (digest != file.sha256) return fail("Model verification failed: " + file.id);
  }
  return {};
}

Result<void> verify(const std::string& folder) {
  Manifest m = TRY(manifest());
  return verify(m, folder);
}

Result<std::string> hash_file(const std::string& path) {
  files::Fd fd = TRY(files::open(path, O_RDONLY));
  // Frees the context on every return below, the early failures included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  while (true) {
    ssize_t n = ::read(fd.fd, buffer.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is made again
      // without losing or repeating bytes.
      if (errno == EINTR) continue;
      return fail(file_error(errno, path));
    }
    if (n == 0) break;
    // A read may deliver less than a full chunk, so only the `n` bytes just read are hashed; the
    // rest of the buffer is unset or left from an earlier read.
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return fail("SHA-256 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return fail("SHA-256 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int k = 0; k < size; ++k) {
    // The high half of each byte comes first: 0x58 gives "5", then "8". The 32 bytes of a SHA-256
    // digest make 64 digits.
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 0xF];
  }
  return out;
}

}  // namespace tavrine::models
