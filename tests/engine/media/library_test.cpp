// Item paths, file types, file facts and thumbnail names.
#include "engine/media/library.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

// Checks the library's string helpers on made-up paths that the tests never create, then its file
// facts on a real file in a temporary directory. The path and type tests walk tables and stream
// the input into each expectation, so a failure names its case. Thumbnail names are tested both
// ways: built from a root and hash, then recognised again from the bare name. The tests share no
// state, so their order does not matter.
TEST(Library, SourcePath) {
  struct Case {
    const char* item;
    // The suffix goes only when nothing but digits, or nothing at all, follows "#page=": "12" is
    // cut, "1a" and "x.png" stay. Just the last one is cut, so "#page=1#page=2" leaves "#page=1".
    const char* source;
  } cases[] = {
      {"/a/b.pdf#page=12", "/a/b.pdf"}, {"/a/b#page=x.png", "/a/b#page=x.png"},
      {"/a/b.pdf#page=", "/a/b.pdf"},   {"/a/x#page=1#page=2", "/a/x#page=1"},
      {"/a/plain.png", "/a/plain.png"}, {"/a/b.pdf#page=1a", "/a/b.pdf#page=1a"},
  };
  for (const auto& c : cases) EXPECT_EQ(library::source_path(c.item), c.source) << c.item;
}

// Only a dot inside the last path component counts, and not a leading one. Lower-casing touches
// ASCII alone, so "ÉPS" gives "Éps", while the lone byte \xff gives no extension.
TEST(Library, ExtensionAndTypes) {
  struct Case {
    const char* path;
    const char* ext;
    bool image;
    bool pdf;
  } cases[] = {
      {"/a/Photo.JPeG", "jpeg", true, false},
      {"/a/.png", "", false, false},
      {"/a/archive.tar.GZ", "gz", false, false},
      {"/a/..", "", false, false},
      {"/a/Photo Booth Library", "", false, false},
      {"/a/x.PDF", "pdf", false, true},
      {"/a.png/b", "", false, false},
      {"/a/shot.HEIC", "heic", true, false},
      {"/a/x.\xff", "", false, false},
      {"/a/x.ÉPS", "Éps", false, false},
      {"noslash.webp", "webp", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library::extension(c.path), c.ext) << c.path;
    // True for images only: a PDF is false here and true from is_pdf.
    EXPECT_EQ(library::supported(c.path), c.image) << c.path;
    EXPECT_EQ(library::is_pdf(c.path), c.pdf) << c.path;
  }
}

TEST(Library, ThumbnailNames) {
  EXPECT_EQ(library::page_file("/r", "h", 3, false), "/r/thumbnails/h-p3.jpg");
  // The root's trailing slash must not be doubled.
  EXPECT_EQ(library::page_file("/r/", "h", 3, true), "/r/thumbnails/h-p3-full.jpg");
  EXPECT_EQ(library::image_file("/r", "h"), "/r/thumbnails/h.jpg");
  EXPECT_EQ(library::page_path("/a/b.pdf", 2), "/a/b.pdf#page=2");
}

// Every name the library gives in thumbnails/ is recognised as its own, and nothing else is.
TEST(Library, ThumbnailNamesAreRecognisedAsTavrines) {
  // 64 lower-case hex digits; the rejected names below include one with 63 and one with capitals
  // at full length.
  std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  for (const std::string& made : {name(library::image_file("/r", hash)), name(library::page_file("/r", hash, 1, false)),
                                  name(library::page_file("/r", hash, 200, true))}) {
    EXPECT_TRUE(library::thumbnail_name(made)) << made;
    // The temporary form: a leading dot, the name, ten lower-case characters, then ".tmp". Nine
    // characters or capitals are refused below.
    EXPECT_TRUE(library::thumbnail_name("." + made + ".a1b2c3d4e5.tmp")) << made;
  }
  for (const std::string& other : {
           std::string("Tavrine Capture 2025-03-04 at 09.15.02.png"),
           std::string("notes.jpg"),
           std::string(""),
           hash + ".png",
           hash + ".jpg.bak",
           hash.substr(1) + ".jpg",
           "0123456789ABCDEF" + hash.substr(16) + ".jpg",
           hash + "-p.jpg",
           hash + "-p-full.jpg",
           hash + "-px.jpg",
           hash + "-p2-preview.jpg",
           hash + "x.jpg",
           "." + hash + ".jpg.tmp",
           "." + hash + ".jpg.a1b2c3d4e.tmp",
           "." + hash + ".jpg.A1B2C3D4E5.tmp",
           ".." + hash + ".jpg.a1b2c3d4e5.tmp.a1b2c3d4e5.tmp",
           std::string(".notes.jpg.a1b2c3d4e5.tmp"),
       })
    EXPECT_FALSE(library::thumbnail_name(other)) << other;
}

TEST(Library, MetadataAndCloudProbe) {
  testing::TempDir dir;
  std::string f = dir.file("f.png");
  testing::write_file(f, "12345");
  // Access time comes first, modification time second. The 999999 microseconds must be dropped,
  // not rounded up to 1700000001.
  struct timeval times[2] = {{1000, 900000}, {1700000000, 999999}};
  ASSERT_EQ(utimes(f.c_str(), times), 0);
  auto m = ASSERT_OK(library::metadata(f));
  EXPECT_EQ(m.mtime, 1700000000);
  EXPECT_EQ(m.size, 5);
  // Ten seconds before the epoch: the file still exists, yet metadata fails as it does for a
  // missing one.
  struct timeval before[2] = {{0, 0}, {-10, 0}};
  ASSERT_EQ(utimes(f.c_str(), before), 0);
  EXPECT_FALSE(library::metadata(f));
  EXPECT_FALSE(library::metadata(dir.file("missing")));
}

}  // namespace
}  // namespace tavrine
