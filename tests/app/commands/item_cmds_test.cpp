// Item actions and drags through the handler with the recording shell: the action names, the text
// copies and their selections, the Trash with PDFs whose names look like patterns, the drag's
// error order and preview sizes, and the newest screenshot's copies.
#include <sys/stat.h>

#include <filesystem>

#include "app/desktop/actions.hpp"
#include "tests/support/commands_fixture.hpp"
#include "ui/page.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
namespace fs = std::filesystem;

// Runs item actions and drags against a shell that records calls instead of touching the desktop.
// The tests add items by path whether or not a file exists there, which lets them reach the errors
// for missing files and folders. They then compare answers with the shell's clipboard, drags and
// calls, and set entries in its `failures` to make a named call fail. `action` builds the
// arguments; its optional text is ready-made JSON, so a case can pass null as well as a quoted
// string.
std::string action(int64_t id, const std::string& name, const std::string& text_json = "") {
  std::string out = R"({"id":)" + std::to_string(id) + R"(,"action":)";
  json::put_string(out, name);
  if (!text_json.empty()) out += R"(,"text":)" + text_json;
  return out + "}";
}

// The pixel size in a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  auto at = [&](size_t k) {
    // Going through unsigned char matters: where char is signed, a byte of 0x80 or more would be
    // sign-extended and spoil the other bits.
    auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(png.at(i))); };
    return (b(k) << 24) | (b(k + 1) << 16) | (b(k + 2) << 8) | b(k + 3);
  };
  // Eight signature bytes, a four-byte length and the four letters IHDR come first, so the width
  // starts at 16 and the height at 20, both big-endian.
  return {at(16), at(20)};
}

TEST(ImageAction, TheItemIsReadBeforeTheActionNameAndNamesMatchExactly) {
  Surface s;
  int64_t id = s.add_item(s.f.file("gone.png"), "hello");
  // Both the id and the name are bad here, and the missing row is what gets reported.
  EXPECT_EQ(s.error("image_action", action(id + 100, "bogus")), "Query returned no rows");
  EXPECT_EQ(s.error("image_action", action(id, "bogus")), "Unknown image action");
  EXPECT_EQ(s.error("image_action", action(id, "Open")), "Unknown image action");
  EXPECT_EQ(s.error("image_action", R"({"action":"open"})"),
            "invalid args `id` for command `image_action`: command image_action missing required key id");
  // Opening and revealing only start the desktop's tools; a file that is gone is theirs to report.
  EXPECT_EQ(s.ok("image_action", action(id, "open")), "null");
  EXPECT_EQ(s.ok("image_action", action(id, "reveal")), "null");
  auto calls = s.shell.recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open_path " + s.f.file("gone.png")), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal_path " + s.f.file("gone.png")), calls.end());
  // The shell's own error text must reach the caller unchanged.
  s.shell.failures["open_path"] = "No such program";
  EXPECT_EQ(s.error("image_action", action(id, "open")), "No such program");
}

TEST(ImageAction, TextCopiesUseATrimmedSelectionOnlyWhenItOccurs) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "Invoice total due");
  // The selection is trimmed and then searched for with case respected: "  total \n" copies
  // "total". Null, blank, "TOTAL" and "absent" all fall back to the whole text.
  struct Case {
    std::string text_json;
    std::string copied;
  } cases[] = {
      {"", "Invoice total due"},    {"null", "Invoice total due"},       {R"("   ")", "Invoice total due"},
      {R"("  total \n")", "total"}, {R"("TOTAL")", "Invoice total due"}, {R"("absent")", "Invoice total due"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(s.ok("image_action", action(id, "copy_text", c.text_json)), "null") << c.text_json;
    EXPECT_EQ(s.shell.clipboard_text, c.copied) << c.text_json;
  }
  // Markdown, also for an item of height 0 (laid out as width / 1).
  int64_t flat = s.add_item(s.f.file("flat.png"), "Flat line", 1700000000, 0, {}, 640, 0);
  ASSERT_EQ(s.ok("image_action", action(flat, "copy_markdown", R"(" Flat ")")), "null");
  EXPECT_EQ(s.shell.clipboard_text, "Flat");
  ASSERT_EQ(s.ok("image_action", action(flat, "copy_markdown")), "null");
  EXPECT_NE(s.shell.clipboard_text->find("Flat line"), std::string::npos);
  // With line breaks and markup in the text, the selection still comes back alone.
  EXPECT_EQ(actions::copied_text("# Title\n\n- item", std::string("- item")), "- item");
}

TEST(ImageAction, CopyImageDecodesThePreview) {
  Surface s;
  std::string file = s.f.file("shot.png");
  cmdtest::write_png(file, 30, 20);
  int64_t id = s.add_item(file, "x");
  ASSERT_EQ(s.ok("image_action", action(id, "copy_image")), "null");
  EXPECT_EQ(s.shell.clipboard_image, std::pair(30u, 20u));
  // There is no file to decode; only the fact of an error is checked, not its wording.
  int64_t broken = s.add_item(s.f.file("missing.png"), "y");
  EXPECT_FALSE(s.error("image_action", action(broken, "copy_image")).empty());
}

TEST(ImageAction, TrashOfAPdfPageMarksOnlyThatPdfsPages) {
  Surface s;
  // "%" and "_" would be wildcards to LIKE: the other PDFs' pages must stay present.
  std::string pdf = s.f.file("Re%ort.pdf");
  // A bare header is enough, as trashing needs the file to exist, not to be a readable PDF.
  testing::write_file(pdf, "%PDF-1.4");
  std::vector<int64_t> own;
  for (int64_t page : {1, 2, 3}) own.push_back(s.add_item(pdf, "p" + std::to_string(page), 1700000000, page));
  // As a LIKE pattern, "Re%ort.pdf" would match all three: "%" covers the "p" and the "_", and
  // LIKE ignores ASCII case, which catches "re%ort.pdf".
  std::vector<int64_t> others = {s.add_item(s.f.file("Report.pdf"), "r1", 1700000000, 1),
                                 s.add_item(s.f.file("Re_ort.pdf"), "u1", 1700000000, 2),
                                 s.add_item(s.f.file("re%ort.pdf"), "l1", 1700000000, 1)};
  // This name starts with the PDF's full name, so a bare prefix match would wrongly include it.
  int64_t image = s.add_item(s.f.file("Re%ort.pdf.png"), "img");

  // Only page 2 is named, yet the file and all three of its pages go.
  ASSERT_EQ(s.ok("image_action", action(own[1], "trash")), "null");
  EXPECT_FALSE(fs::exists(pdf));
  for (int64_t id : own) EXPECT_EQ(s.present(id), 0) << id;
  for (int64_t id : others) EXPECT_EQ(s.present(id), 1) << id;
  EXPECT_EQ(s.present(image), 1);
  // The action emits no event of its own.
  EXPECT_TRUE(s.shell.emitted().empty());

  // The file is gone now, and a folder is not a file either: nothing changes.
  EXPECT_EQ(s.error("image_action", action(others[0], "trash")), "Image is no longer available");
  fs::create_directories(s.f.file("folder.png"));
  // The path exists on disk, so a mere existence check would let it through.
  int64_t folder = s.add_item(s.f.file("folder.png"), "f");
  EXPECT_EQ(s.error("image_action", action(folder, "trash")), "Image is no longer available");
  EXPECT_EQ(s.present(others[0]), 1);
  EXPECT_EQ(s.present(folder), 1);
}

TEST(DragImage, ErrorsComeInOrder) {
  Surface s;
  EXPECT_EQ(s.error("drag_image", R"({"id":"1"})"),
            "invalid args `id` for command `drag_image`: invalid type: string \"1\", expected i64");
  EXPECT_EQ(s.error("drag_image", R"({"id":99})"), "Query returned no rows");
  // The row exists but its file does not, so the error now comes from the file system.
  int64_t gone = s.add_item(s.f.file("gone.png"), "x");
  EXPECT_EQ(s.error("drag_image", "{\"id\":" + std::to_string(gone) + "}"), "No such file or directory (os error 2)");
  fs::create_directories(s.f.file("dir.png"));
  int64_t folder = s.add_item(s.f.file("dir.png"), "y");
  // A folder's path does resolve, so it gets one step further and is refused for not being a file.
  EXPECT_EQ(s.error("drag_image", "{\"id\":" + std::to_string(folder) + "}"), "Image is no longer available");
  // None of the refused calls got as far as starting a drag.
  EXPECT_TRUE(s.shell.drags.empty());
}

TEST(DragImage, DragsTheCanonicalFileWithAFittedPreviewOrTheIcon) {
  Surface s;
  std::string file = s.f.file("shot.png");
  cmdtest::write_png(file, 64, 48);
  // The item is stored under the link, while the drag must hand over the file behind it.
  fs::create_symlink(file, s.f.file("link.png"));
  int64_t id = s.add_item(s.f.file("link.png"), "x");
  // Only the path is known so far; nothing has been written there, which is why the first drag
  // falls back to the icon.
  std::string thumbnail = testing::must(s.engine.database.lock()->item(id)).thumbnail;

  // Without a thumbnail: the application icon, unscaled.
  ASSERT_EQ(s.ok("drag_image", "{\"id\":" + std::to_string(id) + "}", "quick"), "null");
  EXPECT_EQ(s.shell.drags, std::vector<std::string>{"quick " + file});
  std::string icon = testing::must(page::decompress(*page::find("/icon.png")));
  EXPECT_EQ(s.shell.drag_image, icon);
  // The icon keeps its 1024 pixels, unlike a thumbnail, which is fitted to the preview box.
  EXPECT_EQ(png_size(s.shell.drag_image), std::pair(1024u, 1024u));

  library::Image rgb{480, 360, library::Layout::Rgb8, std::vector<uint8_t>(480 * 360 * 3, 200)};
  // Writing to the item's own thumbnail path makes the next drag use it: 480x360 fitted to 120
  // gives 120x90.
  testing::must(library::write_thumbnail(rgb, thumbnail, 480, 360));
  ASSERT_EQ(s.ok("drag_image", "{\"id\":" + std::to_string(id) + "}"), "null");
  EXPECT_EQ(png_size(s.shell.drag_image), std::pair(120u, 90u));

  s.shell.failures["begin_file_drag"] = "unsupported window handle";
  EXPECT_EQ(s.error("drag_image", "{\"id\":" + std::to_string(id) + "}"), "unsupported window handle");
  // The earlier failure is cleared first, so that the next error can come only from the dropped
  // work.
  s.shell.failures.clear();
  s.shell.drop_main_work = true;
  // When the work for the main thread is dropped, the command must answer with an error instead of
  // waiting forever.
  EXPECT_EQ(s.error("drag_image", "{\"id\":" + std::to_string(id) + "}"), "receiving on a closed channel");
}

TEST(DragPreview, FitsTheBoxRoundingEachSide) {
  // The longer side becomes the box, and small images grow too: 100x50 becomes 160x80. For
  // 3000x1000 the height is 1000 * 160 / 3000 = 53.3, so 53. For 1x5000 the width would be 0.024
  // and is held at 1.
  struct Case {
    uint32_t w, h, box, fw, fh;
  } cases[] = {{480, 360, 120, 120, 90},
               {100, 50, 160, 160, 80},
               {3000, 1000, 160, 160, 53},
               {1, 5000, 120, 1, 120},
               {50, 50, 160, 160, 160}};
  for (const Case& c : cases)
    EXPECT_EQ(commands::fit_within(c.w, c.h, c.box), std::pair(c.fw, c.fh)) << c.w << "x" << c.h;
}

TEST(LastScreenshotAction, AcceptsOnlyTheThreeCopies) {
  Surface s;
  // The first three are valid for other items' actions but not here; the last two show that case
  // and a trailing space count.
  for (const char* name : {"open", "trash", "reveal", "Copy_text", "copy_text "})
    EXPECT_EQ(s.error("last_screenshot_action", std::string(R"({"action":")") + name + "\"}"), "Unknown action")
        << name;
  // The name is accepted this time, so the error is about the empty library.
  EXPECT_EQ(s.error("last_screenshot_action", R"({"action":"copy_markdown"})"), "No screenshots indexed yet");
  // This capture has the latest time of the three but is passed over; of the two screenshots, the
  // one at 1800000000 wins.
  s.add_item(s.f.file("Tavrine Capture 1.png"), "capture", 1900000000);
  s.add_item(s.f.file("Screenshot old.png"), "old screenshot", 1700000000);
  s.add_item(s.f.file("Screenshot new.png"), "new screenshot", 1800000000);
  ASSERT_EQ(s.ok("last_screenshot_action", R"({"action":"copy_text"})"), "null");
  EXPECT_EQ(s.shell.clipboard_text, "new screenshot");
}

TEST(LastScreenshotAction, ADatabaseThatCannotAnswerMeansNoScreenshot) {
  Surface s;
  // A matching screenshot is present, so the answer below cannot come from an empty library.
  s.add_item(s.f.file("Screenshot new.png"), "new screenshot", 1800000000);
  {
    // The inner block gives the lock back before the commands run, since they need the same
    // database.
    auto db = s.engine.database.lock();
    // With the table renamed, the lookup itself fails instead of finding no rows.
    ASSERT_OK(sqlite::execute(testing::conn(*db), "ALTER TABLE images RENAME TO images_elsewhere"));
  }
  // The same words as the tray and the deep link, never the database's own text.
  for (const char* name : {"copy_image", "copy_text", "copy_markdown"})
    EXPECT_EQ(s.error("last_screenshot_action", std::string(R"({"action":")") + name + "\"}"),
              "No screenshots indexed yet")
        << name;
  // A failed lookup must leave the clipboard untouched.
  EXPECT_FALSE(s.shell.clipboard_text);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
