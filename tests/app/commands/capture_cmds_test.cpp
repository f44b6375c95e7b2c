// The capture editor's commands with the recording shell: the pending capture, raw PNG bodies and
// their headers, the capture folder and its fallbacks, saved captures and their names (also when
// saved at the same time), recognition, the library check after a save, and closing the editor.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/commands/capture_cmds.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
using commands::BytesAnswer;
using commands::Call;
using commands::ErrorAnswer;
using commands::JsonAnswer;
namespace fs = std::filesystem;

// Goes through a real file, so the result is exactly what a PNG on disk holds. The string owns its
// bytes and stays usable after the temporary folder goes out of scope.
std::string png_bytes(int width, int height) {
  testing::TempDir dir;
  cmdtest::write_png(dir.file("x.png"), width, height);
  return testing::read_file(dir.file("x.png"));
}

// A local time that always says the same second, so saves share their stamp.
std::optional<std::tm> fixed_local_time(WallClock::time_point) {
  // Months count from zero and years from 1900, so these fields give the stamp 2025-03-04 at
  // 09.15.02 that the expected file names below carry.
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 15;
  t.tm_sec = 2;
  return t;
}

// One surface with its own capture folder and a fixed clock. The member order matters: the two
// paths are built from `s`, so it must be declared, and so constructed, before them.
struct Editor {
  Surface s;
  std::string captures = s.f.data + "/captures";
  std::string saves = s.home.file("Saves");

  // Calls options() before the other members exist, which works because options() reads none of
  // them. The folder is made before it is stored in the settings, since a stored folder that is
  // missing makes the app fall back to another one.
  explicit Editor(bool copy_on_capture = true) : s(options()) {
    fs::create_directories(saves);
    Settings settings = testing::must(s.engine.database.lock()->settings());
    settings.capture_folder = saves;
    settings.copy_on_capture = copy_on_capture;
    testing::must(s.engine.database.lock()->save_settings(settings));
  }

  commands::HandlerOptions options() {
    commands::HandlerOptions o;
    o.env.local_time = fixed_local_time;
    return o;
  }

  // Sends a body as raw bytes instead of JSON, with its headers, as the window named "editor", and
  // blocks until the answer is there. The concurrent tests call this from several threads on one
  // handler.
  commands::Answer raw(const std::string& command, std::string body, std::vector<commands::Header> headers = {}) {
    Call c;
    c.command = command;
    c.body = commands::RawBody{std::move(body)};
    c.headers = std::move(headers);
    c.window = "editor";
    return commands::invoke_and_wait(*s.handler, std::move(c));
  }

  // The lock is a temporary that lasts until the end of this statement, so the path is written
  // under it and the next command can take it again.
  void set_pending(const std::string& path) { *s.engine.pending_capture.lock() = path; }
};

// Flattens an answer to one comparable string. JSON text keeps its quotes, so an expected path is
// written with quotes around it, while an error gets the prefix "error " and cannot be mistaken
// for a result.
std::string text_of(const commands::Answer& a) {
  if (auto* j = std::get_if<JsonAnswer>(&a)) return j->text;
  if (auto* e = std::get_if<ErrorAnswer>(&a)) return "error " + e->text;
  return "bytes";
}

TEST(PendingCapture, AnswersNullOrTheSizeAndGrantsTheFile) {
  Editor e;
  EXPECT_EQ(e.s.ok("pending_capture"), "null");
  EXPECT_EQ(e.s.error("capture_image"), "No capture is open");
  fs::create_directories(e.captures);
  std::string path = e.captures + "/capture-1.png";
  cmdtest::write_png(path, 300, 200);
  e.set_pending(path);
  EXPECT_EQ(e.s.ok("pending_capture"), R"({"height":200,"path":")" + path + R"(","width":300})");
  // The earlier call that answered null must not have granted anything, as the list holds this one
  // path.
  EXPECT_EQ(e.s.shell.grants(), std::vector<std::string>{path});
  auto bytes = e.s.call("capture_image");
  ASSERT_TRUE(std::holds_alternative<BytesAnswer>(bytes));
  EXPECT_EQ(std::get<BytesAnswer>(bytes).bytes, testing::read_file(path));
  // The same path is overwritten with text longer than a PNG header, so the refusal comes from the
  // content and not from a file that is too short.
  testing::write_file(path, "not a png at all, longer than a header");
  EXPECT_EQ(e.s.error("pending_capture"), "The capture is not a readable PNG image");
}

TEST(PngBody, OnlyRawPngBodiesWithinTheLimitAreAccepted) {
  // These four bytes are enough for the check, which looks at the start of the body and decodes
  // nothing. Three of them, or the start of a JPEG, are refused below.
  std::string sig = "\x89PNG";
  EXPECT_TRUE(capture::png_body(true, sig));
  EXPECT_EQ(testing::error_text(capture::png_body(true, "\x89PN")), "Expected a PNG image");
  EXPECT_EQ(testing::error_text(capture::png_body(true, "\xff\xd8\xff\xe0")), "Expected a PNG image");
  EXPECT_EQ(testing::error_text(capture::png_body(false, sig)), "Expected a PNG image");
  // The limit is inclusive. Replacing four bytes by four keeps the length at exactly kMaxBody,
  // which passes, and the one byte pushed afterwards makes the same body too long.
  std::string limit(capture::kMaxBody, '\0');
  limit.replace(0, 4, sig);
  EXPECT_TRUE(capture::png_body(true, limit));
  limit.push_back('\0');
  EXPECT_EQ(testing::error_text(capture::png_body(true, limit)), "Expected a PNG image");

  Editor e;
  // A JSON body reaches the same check as a raw one and gets the same message.
  EXPECT_EQ(e.s.error("capture_text", "{}"), "Expected a PNG image");
  EXPECT_EQ(text_of(e.raw("save_capture", "GIF89a")), "error Expected a PNG image");
}

TEST(CaptureText, RecognisesCopiesAndAlwaysDeletesItsFile) {
  Editor e;
  std::string png = png_bytes(40, 20);
  // Each recognition takes the next step of this script. A "form" step answers according to the
  // format it was asked for, which shows how the header was understood.
  e.s.f.script({"form", "form", "form", "blank", "failed"});
  EXPECT_EQ(text_of(e.raw("capture_text", png, {{"x-format", "markdown"}})), R"("# markdown")");
  EXPECT_EQ(e.s.shell.clipboard_text, "# markdown");
  // The header's value is compared exactly: a capital letter here, or a stray control character in
  // the next call, gives plain text and no error.
  EXPECT_EQ(text_of(e.raw("capture_text", png, {{"x-format", "Markdown"}})), R"("plain")");
  EXPECT_EQ(text_of(e.raw("capture_text", png, {{"X-Format", "markdown\x01"}})), R"("plain")");
  EXPECT_EQ(text_of(e.raw("capture_text", png)), "error No text found in this capture");
  // The call that found no text leaves the clipboard as it was, so it still holds the text of the
  // call before it.
  EXPECT_EQ(e.s.shell.clipboard_text, "plain");
  // Anything left in the captures folder is a failure, including the image of the call that ended
  // in an error.
  for (const auto& entry : fs::directory_iterator(e.captures)) ADD_FAILURE() << entry.path();
}

TEST(CaptureText, ConcurrentCallsEachReadTheirOwnImage) {
  Editor e;
  constexpr int kCalls = 8;
  // A "size" step answers with the byte count of the image it was given, so a call that read
  // another call's file would show a wrong number.
  e.s.f.script(std::vector<std::string>(kCalls, "size"));
  std::vector<std::future<std::string>> answers;
  std::vector<std::string> bodies;
  // Every body gets its own length: 4 + 100 + 7k bytes, so 104 for the first and 153 for the last.
  // They are all built before a thread starts, because the threads hold references into this
  // vector.
  for (int k = 0; k < kCalls; ++k) bodies.push_back("\x89PNG" + std::string(100 + k * 7, char('a' + k)));
  for (int k = 0; k < kCalls; ++k)
    answers.push_back(std::async(std::launch::async, [&, k] { return text_of(e.raw("capture_text", bodies[k])); }));
  for (int k = 0; k < kCalls; ++k) EXPECT_EQ(answers[k].get(), "\"" + std::to_string(bodies[k].size()) + "\"") << k;
}

TEST(SaveCapture, ActionsDecideBetweenClipboardAndFile) {
  // Copying on capture starts switched off, so an image on the clipboard can only come from the
  // explicit "copy" action.
  Editor e(false);
  std::string png = png_bytes(50, 30);
  EXPECT_EQ(text_of(e.raw("save_capture", png, {{"x-action", "copy"}})), "null");
  EXPECT_EQ(e.s.shell.clipboard_image, std::pair(50u, 30u));
  EXPECT_TRUE(fs::is_empty(e.saves));
  // Emptied so that the later checks see what the next saves do and not this copy.
  e.s.shell.clipboard_image.reset();

  // All saves share one stamp, so the names must differ by a counter: the first has none, and the
  // next ones get (2), (3) and so on.
  std::string first = e.saves + "/Tavrine Capture 2025-03-04 at 09.15.02.png";
  std::string second = e.saves + "/Tavrine Capture 2025-03-04 at 09.15.02 (2).png";
  std::string third = e.saves + "/Tavrine Capture 2025-03-04 at 09.15.02 (3).png";
  EXPECT_EQ(text_of(e.raw("save_capture", png)), "\"" + first + "\"");
  // An empty action counts as no action: the file is saved, and the setting decides about the
  // clipboard.
  EXPECT_EQ(text_of(e.raw("save_capture", png, {{"x-action", ""}})), "\"" + second + "\"");
  EXPECT_FALSE(e.s.shell.clipboard_image);  // copy_on_capture is off
  EXPECT_EQ(testing::read_file(first), png);

  Settings settings = testing::must(e.s.engine.database.lock()->settings());
  settings.copy_on_capture = true;
  testing::must(e.s.engine.database.lock()->save_settings(settings));
  // "save-only" wins over the setting, which has just been switched on.
  EXPECT_EQ(text_of(e.raw("save_capture", png, {{"x-action", "save-only"}})), "\"" + third + "\"");
  EXPECT_FALSE(e.s.shell.clipboard_image);
  // A word that is neither "copy" nor "save-only" acts like no action, so the file is saved and,
  // with the setting on, also copied.
  EXPECT_EQ(text_of(e.raw("save_capture", png, {{"x-action", "keep"}})),
            "\"" + e.saves + "/Tavrine Capture 2025-03-04 at 09.15.02 (4).png\"");
  EXPECT_EQ(e.s.shell.clipboard_image, std::pair(50u, 30u));
  // A body that is not a decodable image fails before anything is written, when it is copied.
  size_t before = std::distance(fs::directory_iterator(e.saves), fs::directory_iterator());
  EXPECT_NE(text_of(e.raw("save_capture", "\x89PNG garbage")).find("error"), std::string::npos);
  // std::distance gives a signed number, hence the cast before comparing it with `before`.
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(e.saves), fs::directory_iterator())), before);
}

TEST(SaveCapture, ConcurrentSavesInOneSecondKeepEveryFile) {
  Editor e;
  constexpr int kSaves = 8;
  std::vector<std::string> bodies;
  // These bodies pass the signature check but cannot be decoded. That is enough because the saves
  // below use "save-only", which skips the copy that would need a decoded image.
  for (int k = 0; k < kSaves; ++k) bodies.push_back("\x89PNG body " + std::to_string(k));
  // Declared after the editor and the bodies on purpose. If an ASSERT below returns early, the
  // futures are destroyed first, and a future from std::async waits for its thread, so no thread
  // uses the others after they are gone.
  std::vector<std::future<std::string>> answers;
  for (int k = 0; k < kSaves; ++k)
    answers.push_back(std::async(std::launch::async, [&, k] {
      return text_of(e.raw("save_capture", bodies[k], {{"x-action", "save-only"}}));
    }));
  std::set<std::string> paths;
  for (int k = 0; k < kSaves; ++k) {
    std::string answer = answers[k].get();
    ASSERT_TRUE(answer.starts_with('"')) << answer;
    // Takes the quotes off the JSON string. This gives the path itself as long as it holds no
    // character that JSON escapes.
    std::string path = answer.substr(1, answer.size() - 2);
    // Future k must name the file with body k, so two saves that overwrote each other or swapped
    // names would fail here.
    EXPECT_EQ(testing::read_file(path), bodies[k]);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), size_t(kSaves));
  // A temporary file left behind by a save would show up here by its extension.
  for (const auto& entry : fs::directory_iterator(e.saves)) EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
}

TEST(SaveCapture, AFolderOutsideTheLibraryIsAddedAndRescanned) {
  Editor e;
  std::string png = png_bytes(20, 20);
  testing::must(e.s.engine.database.lock()->add_folder(e.s.f.library));
  Settings settings = testing::must(e.s.engine.database.lock()->settings());
  // A capture folder below a library folder is already covered, so the save must leave the list at
  // one folder.
  settings.capture_folder = e.s.f.library + "/sub";
  fs::create_directories(*settings.capture_folder);
  testing::must(e.s.engine.database.lock()->save_settings(settings));
  ASSERT_EQ(text_of(e.raw("save_capture", png)).find("error"), std::string::npos);
  EXPECT_EQ(testing::must(e.s.engine.database.lock()->folders()).size(), 1u);

  std::promise<void> changed;
  // The event can arrive more than once, and a second set_value on a promise throws, so only the
  // first one gets through.
  std::atomic<bool> once{false};
  // Installed before the save that triggers the rescan, so the event cannot be missed.
  e.s.shell.on_emit = [&](std::string_view name, std::string_view) {
    if (name == "library-changed" && !once.exchange(true)) changed.set_value();
  };
  settings.capture_folder = e.saves;
  testing::must(e.s.engine.database.lock()->save_settings(settings));
  ASSERT_EQ(text_of(e.raw("save_capture", png)).find("error"), std::string::npos);
  std::vector<Folder> folders = testing::must(e.s.engine.database.lock()->folders());
  ASSERT_EQ(folders.size(), 2u);
  // Either position will do, as the test does not rely on the order of the folders.
  EXPECT_TRUE(folders[0].path == e.saves || folders[1].path == e.saves);
  // The library event may come after the save has answered, so the test waits for it and fails
  // only after a minute.
  EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(CaptureFolder, FallsBackToTheDesktopFolder) {
  Editor e;
  EXPECT_EQ(e.s.ok("capture_location"), "\"" + e.saves + "\"");
  Settings settings = testing::must(e.s.engine.database.lock()->settings());
  // This folder is never created. A stored setting whose folder is missing is passed over, and the
  // desktop folder is used.
  settings.capture_folder = e.s.home.file("gone");
  testing::must(e.s.engine.database.lock()->save_settings(settings));
  EXPECT_EQ(e.s.ok("capture_location"), "\"" + e.s.home.file("Desktop") + "\"");
  fs::create_directories(e.s.home.file(".config"));
  testing::write_file(e.s.home.file(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  // The configured desktop folder exists before the question is asked, and $HOME in the file
  // stands for the fixture's home.
  fs::create_directories(e.s.home.file("Bureau"));
  EXPECT_EQ(e.s.ok("capture_location"), "\"" + e.s.home.file("Bureau") + "\"");
}

// A capture folder, stored or configured for the desktop, that is the home folder, holds it, or
// lies in the data folder: the capture goes to Desktop in the home folder, made when missing, and
// only that folder joins the library.
TEST(CaptureFolder, NeverTheHomeFolderNorTheDataFolder) {
  // The expected result is the same for every row, so a row only says which unsuitable folder is
  // put in which place.
  struct Case {
    std::string name;
    std::optional<std::string> setting;  // relative to the fixture's folders below
    std::string desktop;                 // the configured desktop folder
  } cases[] = {
      {"desktop is home", std::nullopt, "$HOME/"},
      {"desktop is home without slash", std::nullopt, "$HOME"},
      {"setting is home", "home", "$HOME/"},
      {"setting holds home", "home/..", "$HOME/"},
      {"setting is the data folder", "data", "$HOME/"},
      {"setting is the captures folder", "data/captures", "$HOME/"},
      {"setting is the thumbnails folder", "data/thumbnails", "$HOME/"},
      {"setting is a link into the data folder", "home/link", "$HOME/"},
      {"desktop is the data folder", std::nullopt, "DATA/thumbnails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh editor for each row, since the check below expects exactly one library folder and an
    // empty place for the first file name.
    Editor e(false);
    std::string home = e.s.home.path, data = e.s.f.data;
    fs::create_directories(data + "/captures");
    // The path of this link lies in the home folder but leads into the data folder, so comparing
    // the text of the paths would not notice it.
    fs::create_symlink(data, e.s.home.file("link"));
    fs::create_directories(e.s.home.file(".config"));
    // Swaps the marker for the real data folder and keeps the slash: "DATA/thumbnails" becomes the
    // data path followed by "/thumbnails".
    std::string desktop = c.desktop.starts_with("DATA/") ? data + c.desktop.substr(4) : c.desktop;
    testing::write_file(e.s.home.file(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"" + desktop + "\"\n");
    Settings settings = testing::must(e.s.engine.database.lock()->settings());
    // The editor stored its own capture folder, which must go for the rows that rely on the
    // desktop setting alone.
    settings.capture_folder.reset();
    if (c.setting) {
      std::string_view rest = *c.setting;
      std::string base = rest.starts_with("home") ? home : data;
      // Both markers, "home" and "data", are four characters long, so one cut serves both:
      // "home/.." leaves "/..", which is added to the home path.
      rest.remove_prefix(4);
      settings.capture_folder = base + std::string(rest);
    }
    testing::must(e.s.engine.database.lock()->save_settings(settings));

    std::string expected = e.s.home.file("Desktop");
    EXPECT_EQ(e.s.ok("capture_location"), "\"" + expected + "\"");
    EXPECT_FALSE(fs::exists(expected));  // answering makes nothing
    std::string saved = text_of(e.raw("save_capture", png_bytes(20, 20), {{"x-action", "save-only"}}));
    EXPECT_EQ(saved, "\"" + expected + "/Tavrine Capture 2025-03-04 at 09.15.02.png\"");
    std::vector<Folder> folders = testing::must(e.s.engine.database.lock()->folders());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path, expected);
    for (const auto& entry : fs::recursive_directory_iterator(data))
      EXPECT_FALSE(entry.path().filename().string().starts_with("Tavrine Capture")) << entry.path();
    // Looks only at the top level, unlike the loop above, because the capture rightly lies deeper
    // down, in Desktop.
    for (const auto& entry : fs::directory_iterator(home))
      EXPECT_FALSE(entry.path().filename().string().starts_with("Tavrine Capture")) << entry.path();
  }
}

// Even a Desktop fallback that is itself a link to the home folder is refused before anything is
// written or added.
TEST(CaptureFolder, ADesktopLinkedToHomeIsRefused) {
  Editor e(false);
  Settings settings = testing::must(e.s.engine.database.lock()->settings());
  settings.capture_folder.reset();
  testing::must(e.s.engine.database.lock()->save_settings(settings));
  // With no stored folder and no desktop configuration, Desktop in the home folder is what
  // remains, and here it leads straight back to the home folder.
  fs::create_symlink(e.s.home.path, e.s.home.file("Desktop"));
  EXPECT_EQ(text_of(e.raw("save_capture", png_bytes(20, 20), {{"x-action", "save-only"}})),
            "error The capture folder must be a folder inside your home folder, not the home folder itself");
  EXPECT_TRUE(testing::must(e.s.engine.database.lock()->folders()).empty());
  for (const auto& entry : fs::directory_iterator(e.s.home.path))
    EXPECT_FALSE(entry.path().filename().string().starts_with("Tavrine Capture")) << entry.path();
}

TEST(SavedCapture, OnlyNamedCapturesInsideTheFolderAreRevealedOrDragged) {
  Editor e;
  fs::create_directories(e.saves + "/deeper");
  std::string good = e.saves + "/deeper/Tavrine Capture 1.png";
  cmdtest::write_png(good, 100, 50);
  std::string lower = e.saves + "/tavrine capture 1.png";
  testing::write_file(lower, "x");
  std::string outside = e.s.home.file("Tavrine Capture 2.png");
  testing::write_file(outside, "x");
  std::string text = e.saves + "/Tavrine Capture 3.txt";
  testing::write_file(text, "x");
  // Each path exists and breaks one rule: the name's prefix in lower case, a file outside the
  // folder, the wrong extension, and a path that resolves to the capture folder itself.
  for (const std::string& path : {lower, outside, text, e.saves + "/deeper/../"}) {
    EXPECT_EQ(e.s.error("reveal_capture", cmdtest::path_arg("path", path)), "Only saved captures can be used here")
        << path;
    EXPECT_EQ(e.s.error("drag_capture", cmdtest::path_arg("path", path)), "Only saved captures can be used here")
        << path;
  }
  // The missing file gets the system's error although its name is no capture name either, so the
  // path is resolved before the name is judged.
  EXPECT_EQ(e.s.error("reveal_capture", cmdtest::path_arg("path", e.saves + "/none.png")),
            "No such file or directory (os error 2)");
  // The path is given with a "." step in it, and the shell must receive the resolved one.
  EXPECT_EQ(e.s.ok("reveal_capture", cmdtest::path_arg("path", e.saves + "/deeper/./Tavrine Capture 1.png")), "null");
  auto calls = e.s.shell.recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal_path " + good), calls.end());

  ASSERT_EQ(e.s.ok("drag_capture", cmdtest::path_arg("path", good), "editor"), "null");
  EXPECT_EQ(e.s.shell.drags.back(), "editor " + good);
  // Bytes 16 to 23 of a PNG hold its width and height, four bytes each with the highest first. The
  // 100 x 50 capture is scaled up to 160 wide in its own proportions. The length 8 is given
  // because the string contains zero bytes.
  EXPECT_EQ(e.s.shell.drag_image.substr(16, 8), std::string("\0\0\0\xa0\0\0\0\x50", 8));  // 160 x 80
  // The name and place are right, so the drag is allowed. Only the preview cannot be made, and the
  // icon takes its place.
  std::string broken = e.saves + "/Tavrine Capture 4.png";
  testing::write_file(broken, "\x89PNG but nothing more");
  ASSERT_EQ(e.s.ok("drag_capture", cmdtest::path_arg("path", broken), "editor"), "null");
  EXPECT_EQ(e.s.shell.drag_image.substr(16, 8), std::string("\0\0\x04\0\0\0\x04\0", 8));  // the 1024 icon
}

TEST(CloseEditor, DeletesOnlyItsOwnCaptureAndHidesTheWindow) {
  Editor e;
  fs::create_directories(e.captures);
  std::string inside = e.captures + "/capture-1.png";
  testing::write_file(inside, "x");
  e.set_pending(inside);
  EXPECT_EQ(e.s.ok("close_editor"), "null");  // without an editor window
  EXPECT_FALSE(fs::exists(inside));
  // Closing also clears the pending capture, so the deleted file is not offered again.
  EXPECT_EQ(e.s.ok("pending_capture"), "null");

  e.s.shell.windows.insert("editor");
  // Three paths that must survive: one outside the data folder, one that starts with the captures
  // path but leaves it through "..", and one in a folder whose name merely begins with "captures".
  for (std::string elsewhere :
       {e.s.home.file("capture-2.png"), e.captures + "/../capture-3.png", e.s.f.data + "/captures-old/capture-4.png"}) {
    fs::create_directories(fs::path(elsewhere).parent_path());
    testing::write_file(elsewhere, "x");
    e.set_pending(elsewhere);
    EXPECT_EQ(e.s.ok("close_editor"), "null");
    EXPECT_TRUE(fs::exists(elsewhere)) << elsewhere;
  }
  EXPECT_EQ(e.s.ok("close_editor"), "null");
  auto calls = e.s.shell.recorded();
  // Three closes in the loop and one with a window but no new capture. The very first close had no
  // window and must not have recorded a hide.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_window editor"), 4);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
