// Unpacking update archives: what a release holds comes out as it was packed, and nothing an
// archive says can write outside the folder it is unpacked into.
#include "app/runtime/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/update_support.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using testing::tar_gz;
using testing::TarEntry;
using testing::TempDir;

// Every path under `root`, relative to it, links not followed.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  // The path is made relative by its text alone, so a link shows up under its own name; resolving
  // it first would list its target instead.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

TEST(Archive, UnpacksFilesFoldersLinksAndModes) {
  TempDir dir;
  std::string out = dir.file("out");
  fs::create_directory(out);
  // The name is 127 characters long and its last part alone is 123, more than the 100 bytes a tar
  // header has for a name, so splitting it at the slash cannot make it fit either.
  std::string long_name = "lib/" + std::string(120, 'n') + ".so";
  std::string content(200000, 'x');  // spans several blocks and reads
  ASSERT_OK(archive::unpack_tar_gz(tar_gz({
                                       {.name = "./", .type = '5'},
                                       {.name = "./tavrine", .data = "#!/bin/sh\n", .mode = 04777},
                                       {.name = "lib/", .type = '5', .mode = 0700},
                                       {.name = "lib/libx.so.1", .data = content},
                                       {.name = "lib/libx.so", .type = '2', .link = "libx.so.1"},
                                       {.name = "lib/deep/up", .type = '2', .link = "../../tavrine"},
                                       {.name = long_name, .data = "long"},
                                       {.name = "share/doc/readme", .data = "folders made on the way"},
                                   }),
                                   out));
  // The entry for ./ adds nothing to the set. lib/deep, share and share/doc have no entries of
  // their own and are expected because something below them was packed.
  EXPECT_EQ(tree(out), (std::set<std::string>{"tavrine", "lib", "lib/libx.so.1", "lib/libx.so", "lib/deep",
                                              "lib/deep/up", long_name, "share", "share/doc", "share/doc/readme"}));
  // Reading through the link shows that its target was kept as a relative name beside it. The
  // 200000 bytes fill 390 tar blocks of 512 and 320 bytes of another, so padding taken for content
  // would show here.
  EXPECT_EQ(testing::read_file(out + "/lib/libx.so"), content);
  // From lib/deep the two climbs end exactly at the unpacking folder, so this link stays inside
  // and has to be accepted.
  EXPECT_EQ(testing::read_file(out + "/lib/deep/up"), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((out + "/tavrine").c_str(), &st), 0);
  // The entry asks for 04777. Losing 04000 and the write bits 022 leaves 0755, and the wide mask
  // keeps a surviving set-id bit visible in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bits, nothing writable by others
  EXPECT_EQ(testing::read_file(out + "/" + long_name), "long");
}

TEST(Archive, RefusesEntriesThatReachOutside) {
  struct Case {
    const char* what;
    // Order matters where an earlier entry prepares a later one. With here pointing at ".", the
    // text here/../x looks as if it stays inside, yet following the link first makes the climb
    // leave the folder.
    std::vector<TarEntry> entries;
    // Compared whole, so the message has to name the entry as the archive spells it, a/../../x for
    // example, and not a tidied form.
    const char* error;
  } cases[] = {
      {"a climbing path",
       {{.name = "../x", .data = "x"}},
       "The update archive holds an entry outside its folder: ../x"},
      {"a climb inside a path",
       {{.name = "a/../../x", .data = "x"}},
       "The update archive holds an entry outside its folder: a/../../x"},
      {"an absolute path",
       {{.name = "/tmp/tavrine-absolute", .data = "x"}},
       "The update archive holds an entry outside its folder: /tmp/tavrine-absolute"},
      {"a link out by climbing",
       {{.name = "lib/out", .type = '2', .link = "../../x"}},
       "The update archive holds a link that points outside its folder: lib/out"},
      {"an absolute link",
       {{.name = "etc", .type = '2', .link = "/etc"}},
       "The update archive holds a link that points outside its folder: etc"},
      {"a link that climbs after descending",
       {{.name = "here", .type = '2', .link = "."}, {.name = "out", .type = '2', .link = "here/../x"}},
       "The update archive holds a link that points outside its folder: out"},
      {"a write through an earlier link",
       {{.name = "sub", .type = '5'}, {.name = "l", .type = '2', .link = "sub"}, {.name = "l/x", .data = "x"}},
       "The update archive holds an entry inside a link or a file: l/x"},
      {"a file replacing a link",
       {{.name = "l", .type = '2', .link = "a"}, {.name = "l", .data = "x"}},
       "The update archive holds an entry twice: l"},
      {"a hard link", {{.name = "h", .type = '1', .link = "/etc/passwd"}}, "The update archive holds a hard link: h"},
      {"a character device", {{.name = "dev", .type = '3'}}, "The update archive holds a special file: dev"},
      {"a pipe", {{.name = "fifo", .type = '6'}}, "The update archive holds a special file: fifo"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The target sits one level below the temporary folder, so a file written to ../x would land
    // where the count below sees it. That count allows one extra name, the staging folder itself;
    // entries unpacked before the refusal appear on both sides.
    std::string out = dir.file("staging");
    fs::create_directory(out);
    EXPECT_EQ(testing::error_text(archive::unpack_tar_gz(tar_gz(c.entries), out)), c.error) << c.what;
    // Nothing beside the staging folder.
    EXPECT_EQ(tree(dir.path).size(), tree(out).size() + 1) << c.what;
  }
  // This path lies outside every temporary folder, so the counts in the loop could not notice it.
  EXPECT_FALSE(fs::exists("/tmp/tavrine-absolute"));
}

TEST(Archive, RefusesDamageAndExcess) {
  // Two entries with 5001 bytes of content in all, enough to pass both the limit of 4000 bytes and
  // the limit of one entry used below.
  std::string good = tar_gz({{.name = "a", .data = std::string(5000, 'a')}, {.name = "b", .data = "b"}});
  std::string flipped = testing::tar({{.name = "a", .data = "a"}});
  // The first byte of a tar is the first letter of the entry's name. The change is made before
  // compressing, so the gzip layer stays valid and the tar header is what has to be found wrong.
  flipped[0] = 'b';  // the header's checksum no longer holds
  struct Case {
    const char* what;
    std::string bytes;
    // Empty braces keep the default limits; the two limit cases each lower a single one, so the
    // same archive fails for a different reason.
    archive::Limits limits;
    const char* error;
  } cases[] = {
      {"not gzip", "plain bytes", {}, "The update archive is damaged"},
      {"cut short", good.substr(0, good.size() / 2), {}, "The update archive is damaged"},
      {"a bad header checksum", testing::gzip(flipped), {}, "The update archive is damaged"},
      {"too large unpacked", good, {.max_bytes = 4000}, "The update archive is too large when unpacked"},
      {"too many entries", good, {.max_entries = 1}, "The update archive holds too many entries"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(testing::error_text(archive::unpack_tar_gz(c.bytes, dir.path, c.limits)), c.error) << c.what;
  }
}

}  // namespace
}  // namespace tavrine
