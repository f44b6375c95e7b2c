/*
 * Follows the model manifest from its text to the files on disk: parsing, the quick `ready` check
 * by size and the full `verify` by SHA-256 digest. Overloads that take a manifest are tested with
 * the release one or a small handmade one, while those that take only a folder use the manifest
 * embedded in the build, which may describe fixture models instead. `ready` is given sparse files
 * of the exact release sizes, and `verify` gets files of a few bytes whose digests are known.
 */
#include "engine/store/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/text/json.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;
using testing::write_file;

// Digests of empty content and of "abc", written in lower-case hex because digests are compared as
// text.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The message holds no path, so a test cannot tell from it which file was missing.
constexpr const char* kNotFound = "No such file or directory (os error 2)";

// A file of `size` bytes that takes no disk space: `ready` looks at sizes only.
void sparse_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Throws on a parse error, which fails the calling test with the full error text; GoogleTest's own
// ASSERT macros cannot be used in a function that returns a value.
models::Manifest release() {
  auto m = models::parse_manifest(models::release_manifest_text());
  if (!m) throw std::runtime_error(full_text(m.error()));
  return *m;
}

TEST(Models, ReleaseManifestHoldsThePinnedFiles) {
  std::string_view text = models::release_manifest_text();
  // Length, start and end pin the text itself. A change in spacing would get past the parser but
  // not past these checks.
  EXPECT_EQ(text.size(), 1502u);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 3,\n  \"revision\": \"tavrine-models-3-vision-2\",\n"));
  EXPECT_TRUE(text.ends_with("\n  ]\n}\n"));

  models::Manifest m = release();
  EXPECT_EQ(m.revision, "tavrine-models-3-vision-2");
  // The revision is also available without parsing, and the two must agree.
  EXPECT_EQ(m.revision, models::revision());
  const std::string base =
      "https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/6b7c523703ae26e39be4b03774966f8571c7f523";
  struct Expected {
    const char* id;
    const char* path;
    uint64_t bytes;
    const char* sha256;
  } expected[] = {
      {"vision.onnx", "/onnx/vision_model_quantized.onnx", 89117001,
       "583fd1110a514667812fee7d684952aaf82a99b959760c8d7dca7e0ab9839299"},
      {"text.onnx", "/onnx/text_model_quantized.onnx", 64504507,
       "73baab855d406190da9faa498cfedf65f15cf309f4cc7385b7b032e6d08e5c3a"},
      {"tokenizer.json", "/tokenizer.json", 2224119,
       "f7f3b7af117d467b58374797691a6438d3e6b9e9cef800dfd5dced7f697a90cd"},
  };
  // Has to stop the test on a mismatch, as the loop indexes three entries.
  ASSERT_EQ(m.files.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(m.files[k].id, expected[k].id);
    EXPECT_EQ(m.files[k].url, base + expected[k].path);
    EXPECT_EQ(m.files[k].bytes, expected[k].bytes);
    EXPECT_EQ(m.files[k].sha256, expected[k].sha256);
  }

  // The keys the reader skips are still there, each file naming the same source and revision.
  auto root = ASSERT_OK(json::parse(text));
  for (const auto& file : json::find(root, "files")->items) {
    EXPECT_EQ(json::find(file, "source")->string, "Xenova/clip-vit-base-patch32");
    EXPECT_EQ(json::find(file, "revision")->string, "6b7c523703ae26e39be4b03774966f8571c7f523");
    EXPECT_FALSE(json::find(file, "license")->string.empty());
  }
}

TEST(Models, EmbeddedManifestMatchesThisBuild) {
  auto m = ASSERT_OK(models::manifest());
  EXPECT_EQ(m.revision, models::revision());
  ASSERT_EQ(m.files.size(), 3u);
  // The ids are also the file names looked for in the model folder, and their order is the order
  // in which `verify` goes through them.
  EXPECT_EQ(m.files[0].id, "vision.onnx");
  EXPECT_EQ(m.files[1].id, "text.onnx");
  EXPECT_EQ(m.files[2].id, "tokenizer.json");
#if TAVRINE_TEST_MANIFEST
  // The test build embeds the fixture models made beside the test binaries, and they check out.
  std::string folder = testing::test_binary_dir() + "/models";
  EXPECT_TRUE(models::ready(folder));
  EXPECT_EQ(error_text(models::verify(folder)), "<ok>");
#else
  // Without fixtures the embedded manifest is the release text itself.
  EXPECT_EQ(models::manifest_text(), models::release_manifest_text());
#endif
}

TEST(Models, ManifestReaderReportsFaults) {
  // The column tells where a fault was noticed. `{"revision":"r"}` has 16 characters, and a
  // missing `files` is certain only at its closing brace, column 16. In the second case column 58
  // is the brace that closes the file entry, not the outer one.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"revision\":\"r\"}", "missing field `files` at line 1 column 16"},
      {"{\"revision\":\"r\",\"files\":[{\"id\":\"a\",\"url\":\"u\",\"sha256\":\"s\"}]}",
       "missing field `bytes` at line 1 column 58"},
      {"{\"revision\":\"r\",\"files\":[{\"id\":\"a\",\"url\":\"u\",\"sha256\":\"s\",\"bytes\":-1}]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {"{\"revision\":\"r\",\"files\":{}}", "invalid type: map, expected a sequence at line 1 column 26"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(models::parse_manifest(c.text)), c.error) << c.text;

  // The largest unsigned 64-bit value has to survive exactly; going through a double would round
  // it up to 2^64. The keys also come in another order here, mixed with ones the reader skips.
  auto m = ASSERT_OK(models::parse_manifest(
      "{\"version\":3,\"revision\":\"r\",\"files\":[{\"license\":\"x\",\"id\":\"a\",\"url\":\"u\","
      "\"sha256\":\"s\","
      "\"bytes\":18446744073709551615,\"source\":\"y\"}]}"));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].bytes, 18446744073709551615ull);
}

TEST(Models, ReadyChecksExactSizesOnly) {
  TempDir dir;
  models::Manifest m = release();
  EXPECT_FALSE(models::ready(m, dir.path));  // empty folder
  // This overload checks against the embedded manifest, which an empty folder cannot satisfy
  // either.
  EXPECT_FALSE(models::ready(dir.path));

  sparse_file(dir.file("vision.onnx"), 89117001);
  sparse_file(dir.file("text.onnx"), 64504507 - 1);
  sparse_file(dir.file("tokenizer.json"), 2224119);
  EXPECT_FALSE(models::ready(m, dir.path));  // text.onnx one byte short

  // One byte too many is refused as well, so the size has to be equal and not just large enough.
  sparse_file(dir.file("text.onnx"), 64504507 + 1);
  EXPECT_FALSE(models::ready(m, dir.path));

  // Content is never read: the right sizes suffice, through a symbolic link too.
  sparse_file(dir.file("text-real.onnx"), 64504507);
  std::filesystem::remove(dir.file("text.onnx"));
  // The relative target is resolved from the folder that holds the link, so the working directory
  // does not matter.
  std::filesystem::create_symlink("text-real.onnx", dir.file("text.onnx"));
  EXPECT_TRUE(models::ready(m, dir.path));

  // `ready` looks at the link's target. A missing one simply means not ready, since the function
  // returns a bool and has no error to give.
  std::filesystem::remove(dir.file("text-real.onnx"));  // a dangling link
  EXPECT_FALSE(models::ready(m, dir.path));
}

TEST(Models, VerifyReportsTheFirstDigestThatDiffers) {
  TempDir dir;
  // A file that cannot be opened yields the system error, not the "Model verification failed"
  // message.
  EXPECT_EQ(error_text(models::verify(release(), dir.path)), kNotFound);  // error of opening vision.onnx
  EXPECT_EQ(error_text(models::verify(dir.path)), kNotFound);

  write_file(dir.file("vision.onnx"), "");
  write_file(dir.file("text.onnx"), "abc");
  write_file(dir.file("tokenizer.json"), "abd");  // right size, other content
  // Only the digests of the first two files and the size of text.onnx vary. The entry for
  // tokenizer.json expects "abc", so it fails until that file is rewritten below.
  auto manifest = [](const char* vision, const char* text, uint64_t text_bytes) {
    return models::Manifest{"r",
                            {{"vision.onnx", "u", vision, 0},
                             {"text.onnx", "u", text, text_bytes},
                             {"tokenizer.json", "u", kAbcDigest, 3}}};
  };
  // The first two files match their digests, so the check gets as far as tokenizer.json, whose
  // "abd" does not.
  EXPECT_EQ(error_text(models::verify(manifest(kEmptyDigest, kAbcDigest, 3), dir.path)),
            "Model verification failed: tokenizer.json");
  // Here no file matches its digest, and the first in manifest order is the one named.
  EXPECT_EQ(error_text(models::verify(manifest(kAbcDigest, kEmptyDigest, 3), dir.path)),
            "Model verification failed: vision.onnx");
  // Digests are compared as text: upper-case hex is a different digest.
  std::string upper = kEmptyDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_text(models::verify(manifest(upper.c_str(), kAbcDigest, 3), dir.path)),
            "Model verification failed: vision.onnx");

  write_file(dir.file("tokenizer.json"), "abc");
  EXPECT_EQ(error_text(models::verify(manifest(kEmptyDigest, kAbcDigest, 3), dir.path)), "<ok>");
  // Sizes are not verify's business.
  EXPECT_EQ(error_text(models::verify(manifest(kEmptyDigest, kAbcDigest, 999), dir.path)), "<ok>");

  std::filesystem::remove(dir.file("text.onnx"));
  // vision.onnx passes first, then the missing text.onnx ends the check with its open error.
  EXPECT_EQ(error_text(models::verify(manifest(kEmptyDigest, kAbcDigest, 3), dir.path)), kNotFound);
}

TEST(Models, HashFileStreamsWholeContent) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", kEmptyDigest},
      {"abc", kAbcDigest},
      // More than one chunk, ending in a partial one.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_file(dir.file("f"), c.content);
    EXPECT_EQ(ASSERT_OK(models::hash_file(dir.file("f"))), c.digest) << c.content.size();
  }
  EXPECT_EQ(error_text(models::hash_file(dir.file("missing"))), kNotFound);
  // On Linux a directory can be opened for reading and fails only at the first read, so this
  // covers errors that come after a successful open.
  EXPECT_EQ(error_text(models::hash_file(dir.path)), "Is a directory (os error 21)");
}

TEST(Models, HashFileReportsUnreadableFile) {
  // Mode 0 takes read permission from the owner too, but root would read the file anyway and the
  // expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir dir;
  write_file(dir.file("secret"), "x");
  ::chmod(dir.file("secret").c_str(), 0);
  EXPECT_EQ(error_text(models::hash_file(dir.file("secret"))), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tavrine
