// Bulk operations through the handler: counts, the "library-changed" event, the Trash and the
// archive with PDFs, name clashes, years, vanished files, other volumes, concurrent archives, and
// folders and files swapped for links while they are trashed or archived.
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "app/commands/bulk_cmds.hpp"
#include "app/desktop/trash.hpp"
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
  // A forgotten item.
  int64_t forgotten = item_in(s.f.file("d.png"), "forgotten");
  ASSERT_EQ(s.ok("bulk", bulk({forgotten}, "forget")), "1");

  for (std::string op : {"trash", "archive"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(s.ok("bulk", bulk({removed, swapped, linked, forgotten}, op)), "0");
    EXPECT_EQ(error_text(bulk_cmds::trash_item(s.engine, make_shell(s.shell), swapped)),
              "Image is no longer available");
  }
  EXPECT_TRUE(s.shell.trashed.empty());
  EXPECT_FALSE(fs::exists(s.home.file("Pictures/Tavrine Archive")));
  EXPECT_EQ(testing::read_file(other.file("gone/a.png")), "removed");
  EXPECT_EQ(testing::read_file(other.file("elsewhere/a.pdf")), "outsider");
  EXPECT_EQ(testing::read_file(other.file("b.png")), "outsider b");
  EXPECT_EQ(testing::read_file(s.f.file("d.png")), "forgotten");
  EXPECT_EQ(s.present(swapped), 1);

  // A library folder is stored as its real path: one that is a link now was swapped since, and
  // what lies through it is not the library's.
  fs::create_directories(other.file("real"));
  fs::create_directory_symlink(other.file("real"), s.f.dir.file("linked-folder"));
  testing::write_file(other.file("real/e.png"), "through the folder link");
  int64_t through = s.add_item(s.f.dir.file("linked-folder/e.png"), "e");
  for (std::string op : {"trash", "archive"}) EXPECT_EQ(s.ok("bulk", bulk({through}, op)), "0") << op;
  EXPECT_EQ(testing::read_file(other.file("real/e.png")), "through the folder link");
  EXPECT_EQ(s.present(through), 1);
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
            "File is no longer available");

  // Without HOME the archive lies under "/": not writable here, so nothing moves.
  if (::geteuid() == 0) return;
  s.env.erase("HOME");
  testing::write_file(s.f.file("c.png"), "c");
  int64_t c = s.add_item(s.f.file("c.png"), "c");
  EXPECT_EQ(s.ok("bulk", bulk({c}, "archive")), "0");
}

// HOME set but empty, or relative, names no folder: the archive goes to the home that the password
// database gives, never into the working folder; with no such home nothing moves.
TEST(Archive, AHomeThatIsEmptyOrRelativeIsTakenFromThePasswordDatabase) {
  Surface s;
  testing::TempDir account, work;
  std::optional<std::string> from_database = account.path;
  s.handler->options.env.account_home = [&] { return from_database; };
  std::string before = fs::current_path();
  fs::current_path(work.path);
  int n = 0;
  for (std::string home : {"", "relative/home", "", "relative/home"}) {
    SCOPED_TRACE("HOME=\"" + home + "\"" + (from_database ? "" : " without an account"));
    if (n == 2) from_database.reset();
    s.env["HOME"] = home;
    std::string name = "h" + std::to_string(++n) + ".png";
    testing::write_file(s.f.file(name), "kept");
    int64_t id = s.add_item(s.f.file(name), name, 1700000000);
    EXPECT_EQ(s.ok("bulk", bulk({id}, "archive")), from_database ? "1" : "0");
    EXPECT_EQ(fs::exists(account.file("Pictures/Tavrine Archive/2023/" + name)), bool(from_database));
    EXPECT_EQ(fs::exists(s.f.file(name)), !from_database);
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(work.path));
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

// Exchanges two entries again and again on a thread of its own, as someone racing the library's
// checks would: each exchange is atomic, so either name always exists.
struct Swapper {
  std::atomic<bool> stop = false;
  std::atomic<int> pair = 0;  // which pair of `pairs` is being exchanged
  std::vector<std::pair<std::string, std::string>> pairs;
  std::thread thread;

  explicit Swapper(std::vector<std::pair<std::string, std::string>> p) : pairs(std::move(p)) {
    thread = std::thread([this] {
      while (!stop) {
        const auto& [a, b] = pairs[size_t(pair.load())];
        (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~Swapper() {
    stop = true;
    thread.join();
  }
};

// Items whose files race against links to outside copies, and the calls that trash or archive them:
// the item action "trash", or bulk "trash" or "archive" of one id, as the parameter says.
struct Race : ::testing::TestWithParam<std::string> {
  static constexpr int kCalls = 200;
  Surface s;
  testing::TempDir outside;
  testing::TempDir xdg;

  void SetUp() override {
    // The desktop's own Trash, in a data folder of the test's own.
    s.shell.trash_with = [env = testing::env_of({{"XDG_DATA_HOME", xdg.path}})](const item_files::Reached& file) {
      return trash::move_to_trash(env, file);
    };
  }

  // Trashes or archives one item; the outcome does not matter.
  void act(int64_t id) {
    const std::string& how = GetParam();
    if (how == "image_action")
      (void)s.call("image_action", R"({"id":)" + std::to_string(id) + R"(,"action":"trash"})");
    else
      (void)s.call("bulk", bulk({id}, how));
  }

  // The entries that the Trash and the archive hold, and how many of them are links.
  std::pair<int, int> taken() {
    int files = 0, links = 0;
    for (std::string folder : {xdg.file("Trash/files"), s.home.file("Pictures/Tavrine Archive")}) {
      if (!fs::exists(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_symlink())
          ++links;
        else if (e.is_regular_file())
          ++files;
      }
    }
    return {files, links};
  }
};

// A library subfolder is swapped for a link to an outside folder holding files of the same names:
// nothing outside the library is ever moved.
TEST_P(Race, AFolderSwappedForALinkNeverLetsAnOutsideFileBeMoved) {
  std::string sub = s.f.file("sub"), link = s.f.file("sub-link"), copy = outside.file("sub");
  fs::create_directories(sub);
  fs::create_directories(copy);
  std::vector<int64_t> ids;
  for (int k = 0; k < kCalls; ++k) {
    std::string name = "f" + std::to_string(k) + ".png";
    testing::write_file(sub + "/" + name, "inside");
    testing::write_file(copy + "/" + name, "outside");
    ids.push_back(s.add_item(sub + "/" + name, "x"));
  }
  fs::create_directory_symlink(copy, link);
  {
    Swapper swapper({{sub, link}});
    for (int64_t id : ids) act(id);
  }
  int moved = 0;
  for (int k = 0; k < kCalls; ++k) moved += !fs::exists(copy + "/f" + std::to_string(k) + ".png");
  auto [files, links] = taken();
  std::cout << GetParam() << ": " << kCalls << " calls, " << files << " files taken, " << moved
            << " outside files moved\n";
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(links, 0);
}

// The library folder itself is swapped for a link to an outside folder holding files of the same
// names: the stored folder has no link anywhere in its path, so nothing outside is ever moved.
TEST_P(Race, TheLibraryFolderSwappedForALinkNeverLetsAnOutsideFileBeMoved) {
  std::string top = s.f.library, link = s.f.dir.file("library-link"), copy = outside.file("library");
  fs::create_directories(copy);
  std::vector<int64_t> ids;
  for (int k = 0; k < kCalls; ++k) {
    std::string name = "t" + std::to_string(k) + ".png";
    testing::write_file(top + "/" + name, "inside");
    testing::write_file(copy + "/" + name, "outside");
    ids.push_back(s.add_item(top + "/" + name, "x"));
  }
  fs::create_directory_symlink(copy, link);
  {
    Swapper swapper({{top, link}});
    for (int64_t id : ids) act(id);
  }
  int moved = 0;
  for (int k = 0; k < kCalls; ++k) moved += !fs::exists(copy + "/t" + std::to_string(k) + ".png");
  auto [files, links] = taken();
  std::cout << GetParam() << ": " << kCalls << " calls, " << files << " files taken, " << moved
            << " outside files moved\n";
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(links, 0);
}

// Each file is swapped for a link to an outside copy while it is trashed or archived: a link is
// never taken in place of the file, and no outside file moves.
TEST_P(Race, AFileSwappedForALinkIsNeverTakenInItsPlace) {
  std::string dir = s.f.file("files"), copy = outside.file("files");
  fs::create_directories(dir);
  fs::create_directories(copy);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<int64_t> ids;
  for (int k = 0; k < kCalls; ++k) {
    std::string name = "g" + std::to_string(k) + ".png";
    testing::write_file(dir + "/" + name, "inside");
    testing::write_file(copy + "/" + name, "outside");
    ids.push_back(s.add_item(dir + "/" + name, "x"));
    fs::create_symlink(copy + "/" + name, dir + "/" + name + ".link");
    pairs.emplace_back(dir + "/" + name, dir + "/" + name + ".link");
  }
  {
    Swapper swapper(pairs);
    for (int k = 0; k < kCalls; ++k) {
      swapper.pair = k;
      act(ids[size_t(k)]);
    }
  }
  int moved = 0;
  for (int k = 0; k < kCalls; ++k) moved += !fs::exists(copy + "/g" + std::to_string(k) + ".png");
  auto [files, links] = taken();
  std::cout << GetParam() << ": " << kCalls << " calls, " << files << " files and " << links << " links taken, "
            << moved << " outside files moved\n";
  EXPECT_EQ(links, 0);
  EXPECT_EQ(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Race, ::testing::Values("image_action", "trash", "archive"));

// What matters is where the file is, not whether it changed since it was indexed.
TEST(Trash, AFileEditedSinceItWasIndexedIsStillTrashedAndArchived) {
  Surface s;
  std::vector<int64_t> ids;
  for (std::string name : {"a.png", "b.png", "c.png"}) {
    testing::write_file(s.f.file(name), "indexed");
    ids.push_back(s.add_item(s.f.file(name), name));
    testing::write_file(s.f.file(name), "edited, longer and newer");
  }
  EXPECT_EQ(s.ok("image_action", R"({"id":)" + std::to_string(ids[0]) + R"(,"action":"trash"})"), "null");
  EXPECT_EQ(s.ok("bulk", bulk({ids[1]}, "trash")), "1");
  EXPECT_EQ(s.ok("bulk", bulk({ids[2]}, "archive")), "1");
  for (int64_t id : ids) EXPECT_EQ(s.present(id), 0);
  EXPECT_EQ(testing::read_file(s.home.file("Pictures/Tavrine Archive/2023/c.png")), "edited, longer and newer");
  EXPECT_EQ(s.shell.trashed.size(), 2u);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
