// Bulk operations through the handler: counts, the "library-changed" event, the Trash and the
// archive with PDFs, name clashes, years, vanished files, other volumes and concurrent archives.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include "app/commands/bulk_cmds.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
using testing::error_text;
namespace fs = std::filesystem;

std::string ids_of(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t k = 0; k < ids.size(); ++k) out += (k ? "," : "") + std::to_string(ids[k]);
  return out + "]";
}

std::string bulk(const std::vector<int64_t>& ids, const std::string& op, const std::string& value = {}) {
  std::string out = R"({"ids":)" + ids_of(ids) + R"(,"op":")" + op + "\"";
  if (!value.empty()) out += R"(,"value":)" + value;
  return out + "}";
}

TEST(Bulk, TooManyIdsChangeNothingAndTenThousandAreAccepted) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "x");
  std::vector<int64_t> many(10001, id);
  EXPECT_EQ(s.error("bulk", bulk(many, "favorite")), "Select fewer images");
  EXPECT_EQ(s.count("SELECT favorite FROM images"), 0);
  EXPECT_TRUE(s.shell.emitted().empty());
  many.pop_back();
  EXPECT_EQ(s.ok("bulk", bulk(many, "favorite")), "10000");
  EXPECT_EQ(s.count("SELECT favorite FROM images"), 1);
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});
}

TEST(Bulk, ArgumentsAreReadInOrderAndAnEmptyListStillTellsThePages) {
  Surface s;
  EXPECT_EQ(s.error("bulk", R"({"op":"tag"})"),
            "invalid args `ids` for command `bulk`: command bulk missing required key ids");
  EXPECT_EQ(s.error("bulk", R"({"ids":[1.5],"op":"tag"})"),
            "invalid args `ids` for command `bulk`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(s.error("bulk", R"({"ids":[1]})"),
            "invalid args `op` for command `bulk`: command bulk missing required key op");
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_EQ(s.ok("bulk", bulk({}, "trash")), "0");
  EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"});
}

TEST(Bulk, EachOperationCountsTheItemsItSucceededFor) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "x"), b = s.add_item(s.f.file("b.png"), "y");
  ASSERT_EQ(s.ok("create_collection", R"({"name":"Work"})"), "null");
  ASSERT_EQ(s.ok("set_tags", "{\"id\":" + std::to_string(a) + ",\"tags\":[\"Receipt\"]}"), "null");
  struct Case {
    std::string op, value;
    std::vector<int64_t> ids;
    std::string count;
  } cases[] = {
      {"Trash", "", {a, b}, "0"},             // names are compared exactly
      {"tag", "\" receipt \"", {a, b}, "2"},  // a keeps one tag, b gets it
      {"tag", "\"  \"", {a, b}, "0"},
      {"tag", "7", {a}, "0"},
      {"favorite", "", {a}, "1"},
      {"favorite", "false", {b}, "1"},
      {"favorite", "\"no\"", {b}, "1"},  // anything but a boolean counts as true
      {"collect", "1", {a, b, a}, "3"},
      {"collect", "3.5", {a}, "0"},
      {"collect", "\"1\"", {a}, "0"},
      {"collect", "", {a}, "0"},
      {"collect", "99", {a}, "0"},
      {"uncollect", "1", {b, 12345}, "2"},
      {"forget", "", {b, 12345}, "2"},
  };
  for (const auto& c : cases) {
    s.shell.clear();
    EXPECT_EQ(s.ok("bulk", bulk(c.ids, c.op, c.value)), c.count) << c.op << " " << c.value;
    EXPECT_EQ(s.event_names(), std::vector<std::string>{"library-changed"}) << c.op;
  }
  EXPECT_NE(s.ok("preview", "{\"id\":" + std::to_string(a) + "}").find(R"("favorite":true,"tags":["Receipt"])"),
            std::string::npos);
  EXPECT_NE(s.ok("preview", "{\"id\":" + std::to_string(b) + "}").find(R"("favorite":true,"tags":["receipt"])"),
            std::string::npos);
  EXPECT_EQ(s.ok("collections_of", "{\"id\":" + std::to_string(a) + "}"), "[1]");
  EXPECT_EQ(s.ok("collections_of", "{\"id\":" + std::to_string(b) + "}"), "[]");
  EXPECT_EQ(s.present(a), 1);
  EXPECT_EQ(s.present(b), 0);
}

TEST(Bulk, ATagOnAnItemWithThirtyTagsCountsButIsNotStored) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "x");
  std::string tags = "[";
  for (int k = 0; k < 30; ++k) tags += (k ? ",\"t" : "\"t") + std::to_string(k) + "\"";
  ASSERT_EQ(s.ok("set_tags", "{\"id\":" + std::to_string(a) + ",\"tags\":" + tags + "]}"), "null");
  EXPECT_EQ(s.ok("bulk", bulk({a}, "tag", "\"extra\"")), "1");
  EXPECT_EQ(s.count("SELECT json_array_length(tags) FROM images"), 30);
}

// A PDF beside others whose names hold LIKE's pattern characters and a different letter case.
struct Pdfs : ::testing::Test {
  Surface s;
  std::string doc = s.f.file("re_port%.pdf");
  std::vector<int64_t> pages, others;

  void SetUp() override {
    fake::write_pdf(doc, 3);
    for (int p = 1; p <= 3; ++p) pages.push_back(s.add_item(doc, "page", 1700000000, p, "doc"));
    for (std::string other : {"reXportX.pdf", "re_port%.PDF", "re_port%.pdf.pdf", "RE_PORT%.pdf"}) {
      fake::write_pdf(s.f.file(other), 1);
      others.push_back(s.add_item(s.f.file(other), "other", 1700000000, 1, "o" + other));
    }
  }

  void expect_only_the_pdf_gone() {
    for (int64_t p : pages) EXPECT_EQ(s.present(p), 0) << p;
    for (int64_t o : others) EXPECT_EQ(s.present(o), 1) << o;
    EXPECT_FALSE(fs::exists(doc));
  }
};

TEST_F(Pdfs, TrashingTwoPagesMovesThePdfOnceAndMarksOnlyItsPages) {
  EXPECT_EQ(s.ok("bulk", bulk({pages[2], pages[0]}, "trash")), "1");
  expect_only_the_pdf_gone();
  EXPECT_EQ(s.shell.trashed, std::vector<std::string>{doc});
}

TEST_F(Pdfs, ArchivingTwoPagesMovesThePdfOnceAndMarksOnlyItsPages) {
  EXPECT_EQ(s.ok("bulk", bulk({pages[1], pages[2]}, "archive")), "1");
  expect_only_the_pdf_gone();
  EXPECT_TRUE(fs::exists(s.home.file("Pictures/Tavrine Archive/2023/re_port%.pdf")));
}

TEST(Trash, AMissingFileOrAFolderIsNoLongerAvailable) {
  Surface s;
  int64_t gone = s.add_item(s.f.file("gone.png"), "x");
  fs::create_directories(s.f.file("dir.png"));
  int64_t dir = s.add_item(s.f.file("dir.png"), "y");
  EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), gone)), "Image is no longer available");
  EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), dir)), "Image is no longer available");
  EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), 99)), "Image is no longer available");
  EXPECT_EQ(s.present(gone), 1);
  EXPECT_EQ(s.present(dir), 1);
  EXPECT_TRUE(s.shell.trashed.empty());

  // A Trash that refuses leaves the item present.
  fake::write_image(s.f.file("kept.jpg"), 5);
  int64_t kept = s.add_item(s.f.file("kept.jpg"), "z");
  s.shell.failures["trash"] = "Trash is full";
  EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), kept)), "Trash is full");
  EXPECT_EQ(s.present(kept), 1);
}

// Files the library no longer owns are never touched, whichever way they stopped being its own.
TEST(Trash, OnlyTheIndexedFileOfAPresentItemInsideALibraryFolderIsTouched) {
  Surface s;
  testing::TempDir other;
  auto item_in = [&](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    testing::write_file(path, content);
    return s.add_item(path, content);
  };
  // A folder taken out of the library.
  int64_t removed = item_in(other.file("gone/a.png"), "removed");
  ASSERT_EQ(s.ok("remove_folder", cmdtest::path_arg("path", other.file("gone"))), "null");
  // A subfolder swapped for a link to a folder holding a file of the same name.
  int64_t swapped = item_in(s.f.file("sub/a.pdf"), "indexed");
  fs::remove_all(s.f.file("sub"));
  fs::create_directories(other.file("elsewhere"));
  testing::write_file(other.file("elsewhere/a.pdf"), "outsider");
  fs::create_directory_symlink(other.file("elsewhere"), s.f.file("sub"));
  // The file itself swapped for a link to an outside file.
  int64_t linked = item_in(s.f.file("b.png"), "indexed b");
  testing::write_file(other.file("b.png"), "outsider b");
  fs::remove(s.f.file("b.png"));
  fs::create_symlink(other.file("b.png"), s.f.file("b.png"));
  // A file rewritten since it was indexed, and a forgotten item.
  int64_t rewritten = item_in(s.f.file("c.png"), "indexed c");
  testing::write_file(s.f.file("c.png"), "rewritten with other content");
  int64_t forgotten = item_in(s.f.file("d.png"), "forgotten");
  ASSERT_EQ(s.ok("bulk", bulk({forgotten}, "forget")), "1");

  for (std::string op : {"trash", "archive"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(s.ok("bulk", bulk({removed, swapped, linked, rewritten, forgotten}, op)), "0");
    EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), swapped)),
              "Image is no longer available");
  }
  EXPECT_TRUE(s.shell.trashed.empty());
  EXPECT_FALSE(fs::exists(s.home.file("Pictures/Tavrine Archive")));
  EXPECT_EQ(testing::read_file(other.file("gone/a.png")), "removed");
  EXPECT_EQ(testing::read_file(other.file("elsewhere/a.pdf")), "outsider");
  EXPECT_EQ(testing::read_file(other.file("b.png")), "outsider b");
  EXPECT_EQ(testing::read_file(s.f.file("c.png")), "rewritten with other content");
  EXPECT_EQ(testing::read_file(s.f.file("d.png")), "forgotten");
  EXPECT_EQ(s.present(swapped), 1);

  // A library folder that is itself a link is followed, as scans follow it.
  fs::create_directories(other.file("real"));
  fs::create_directory_symlink(other.file("real"), s.f.dir.file("linked-folder"));
  testing::write_file(other.file("real/e.png"), "through the folder link");
  int64_t through = s.add_item(s.f.dir.file("linked-folder/e.png"), "e");
  EXPECT_EQ(s.ok("bulk", bulk({through}, "trash")), "1");
  EXPECT_FALSE(fs::exists(other.file("real/e.png")));
}

TEST(Archive, NumberedNamesYearsAndVanishedFiles) {
  EXPECT_EQ(bulk_cmds::numbered_name("a.png", 1), "a.png");
  EXPECT_EQ(bulk_cmds::numbered_name("a.png", 3), "a (3).png");
  EXPECT_EQ(bulk_cmds::numbered_name("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(bulk_cmds::numbered_name(".profile", 2), ".profile (2)");
  EXPECT_EQ(bulk_cmds::numbered_name("notes", 2), "notes (2)");
  EXPECT_EQ(bulk_cmds::utc_year(1703980799), 2023);  // 2023-12-30 23:59:59
  EXPECT_EQ(bulk_cmds::utc_year(1704067199), 2023);  // 2023-12-31 23:59:59
  EXPECT_EQ(bulk_cmds::utc_year(1704067200), 2024);
  EXPECT_EQ(bulk_cmds::utc_year(-1), 1969);
  EXPECT_EQ(bulk_cmds::utc_year(951782400), 2000);  // 2000-02-29

  Surface s;
  std::string year = s.home.file("Pictures/Tavrine Archive/2023");
  fs::create_directories(year);
  testing::write_file(year + "/shot.png", "first");
  testing::write_file(year + "/shot (2).png", "second");
  testing::write_file(s.f.file("shot.png"), "third");
  int64_t a = s.add_item(s.f.file("shot.png"), "x", 1704067199);
  testing::write_file(s.f.file("late.png"), "late");
  int64_t b = s.add_item(s.f.file("late.png"), "y", 1704067200);
  int64_t gone = s.add_item(s.f.file("gone.png"), "z");
  EXPECT_EQ(s.ok("bulk", bulk({a, b, gone}, "archive")), "2");
  EXPECT_EQ(testing::read_file(year + "/shot (3).png"), "third");
  EXPECT_EQ(testing::read_file(year + "/shot.png"), "first");
  EXPECT_EQ(testing::read_file(s.home.file("Pictures/Tavrine Archive/2024/late.png")), "late");
  EXPECT_EQ(s.present(a), 0);
  EXPECT_EQ(s.present(gone), 1);
  EXPECT_EQ(error_text(bulk_cmds::archive_item(s.engine, make_shell(s.shell), year, gone)),
            "Image is no longer available");

  // Without HOME the archive lies under "/": not writable here, so nothing moves.
  if (::geteuid() == 0) return;
  s.env.erase("HOME");
  testing::write_file(s.f.file("c.png"), "c");
  int64_t c = s.add_item(s.f.file("c.png"), "c");
  EXPECT_EQ(s.ok("bulk", bulk({c}, "archive")), "0");
}

TEST(Archive, ConcurrentArchivesOfTheSameNameKeepEveryFile) {
  Surface s;
  std::vector<int64_t> ids;
  for (int k = 0; k < 24; ++k) {
    std::string dir = s.f.file("d" + std::to_string(k));
    fs::create_directories(dir);
    testing::write_file(dir + "/same.png", "content " + std::to_string(k));
    ids.push_back(s.add_item(dir + "/same.png", "x", 1700000000));
  }
  std::vector<std::future<std::string>> calls;
  for (int k = 0; k < 24; k += 3) {
    calls.push_back(std::async(std::launch::async, [&, k] {
      return s.ok("bulk", bulk({ids[k], ids[k + 1], ids[k + 2]}, "archive"));
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "3");
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(s.home.file("Pictures/Tavrine Archive/2023")))
    contents.insert(testing::read_file(e.path()));
  EXPECT_EQ(contents.size(), 24u);
}

TEST(Archive, AcrossVolumesTheFileIsCopiedAndTheSourceTrashed) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to archive from";
  Surface s;
  std::string dir = "/dev/shm/tavrine-archive-" + std::to_string(::getpid());
  fs::create_directories(dir);
  testing::write_file(dir + "/far.png", "far away");
  std::string year = s.home.file("Pictures/Tavrine Archive/2023");
  fs::create_directories(year);
  testing::write_file(year + "/far.png", "older");
  int64_t id = s.add_item(dir + "/far.png", "x", 1700000000);
  EXPECT_EQ(s.ok("bulk", bulk({id}, "archive")), "1");
  EXPECT_EQ(testing::read_file(year + "/far (2).png"), "far away");
  EXPECT_EQ(testing::read_file(year + "/far.png"), "older");
  EXPECT_EQ(s.shell.trashed, std::vector<std::string>{dir + "/far.png"});
  EXPECT_FALSE(fs::exists(dir + "/far.png"));
  EXPECT_EQ(s.present(id), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(year)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);  // no temporary copy left behind

  // A Trash that refuses: the copy stays in the archive, the source where it was, the item present.
  testing::write_file(dir + "/near.png", "near");
  int64_t near = s.add_item(dir + "/near.png", "y", 1700000000);
  s.shell.failures["trash"] = "Trash unavailable";
  EXPECT_EQ(s.ok("bulk", bulk({near}, "archive")), "0");
  EXPECT_EQ(testing::read_file(year + "/near.png"), "near");
  EXPECT_TRUE(fs::exists(dir + "/near.png"));
  EXPECT_EQ(s.present(near), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
