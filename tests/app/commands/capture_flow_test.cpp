// The region capture flow with a stub screenshot tool: a written capture becomes the pending one
// and opens the editor sized for it, a second one reuses the window; a cancelled or failed
// selection does nothing; a tool that cannot start is reported to the pages.
#include <filesystem>

#include "app/commands/capture_cmds.hpp"
#include "app/desktop/capture.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
namespace fs = std::filesystem;

// A shell script in place of the screenshot tool. `dir` comes first because the tool's path is
// built from it.
struct Stub {
  testing::TempDir dir;
  std::string tool = dir.file("maim");
  // `body` runs with the capture's path as $path and the arguments as given.
  explicit Stub(const std::string& body) {
    // The empty loop runs over the arguments and leaves the last one, the capture's path, in
    // $path. All arguments are also written to the file "args" so a test can compare the command
    // line.
    testing::write_file(tool,
                        "#!/bin/sh\nfor path; do :; done\necho \"$@\" > " + dir.file("args") + "\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
};

// Without a portal way the flow has to start the given tool.
capture::Flow flow_of(Surface& s, const std::string& tool) {
  return capture::Flow{make_shell(s.shell), s.f.engine, tool, std::nullopt};
}

// A PNG whose every pixel is fully transparent, as a screenshot tool writes when it may not read
// the screen.
void write_blank_png(const std::string& path, int width, int height) {
  // Cairo hands out image surfaces filled with zeros, which in ARGB32 means fully transparent, so
  // nothing needs to be drawn.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// A folder that does not exist counts as empty, and the names are sorted because a directory is
// listed in no fixed order.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The portal's way with a scripted portal and picker: what each was asked is recorded.
struct Portal {
  testing::TempDir pictures;
  std::vector<capture_portal::Shot> answers;  // in the order asked
  std::vector<bool> asked;                    // interactive or not, per request
  std::vector<std::string> picked;            // the paths the picker showed
  // The region the picker reports. An empty value means that the person left the picker without
  // choosing.
  std::optional<capture::Region> choice = capture::Region{10, 20, 30, 40};
  std::vector<std::string> crops;

  // A portal file holding a picture, as the portal leaves it in the person's pictures.
  capture_portal::Shot taken(const std::string& name, bool blank = false) {
    std::string path = pictures.file(name);
    if (blank)
      write_blank_png(path, 80, 80);
    else
      cmdtest::write_png(path, 80, 80);
    return {capture_portal::Outcome::Taken, path, {}};
  }

  // Builds the three functions the flow calls: show the picker, crop the file, ask the portal.
  // They hold `this`, so the Portal must outlive every flow made from it.
  capture::PortalWay way() {
    return capture::PortalWay{
        [this](const std::string& path, std::function<void(std::optional<capture::Region>)> done) -> Result<void> {
          picked.push_back(path);
          // The picker answers at once, inside the call, so the whole flow has finished when
          // capture() returns and the tests need not wait.
          done(choice);
          return {};
        },
        [this](const std::string& path, capture::Region r) -> Result<void> {
          crops.push_back(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                          std::to_string(r.height));
          // Only a region one pixel wide changes the file. For any other region the picture keeps
          // its full size, and the recorded text is what the tests check.
          if (r.width == 1) write_blank_png(path, 1, 1);  // a region of nothing visible
          return {};
        },
        [this](bool interactive) {
          asked.push_back(interactive);
          // Each request uses up one answer from the front, so a test must script at least as many
          // as the flow will ask for: front() on an empty vector is undefined.
          capture_portal::Shot next = answers.front();
          answers.erase(answers.begin());
          return next;
        }};
  }
};

// The tool's path leads nowhere, so these tests can only succeed by way of the portal.
capture::Flow portal_flow(Surface& s, Portal& portal) {
  return capture::Flow{make_shell(s.shell), s.f.engine, "/nonexistent", portal.way()};
}

// Keeps each recorded call that mentions the editor. This includes the "editor-load" event, which
// is why an emit appears among the window calls below.
std::vector<std::string> window_calls(FakeShell& shell) {
  std::vector<std::string> out;
  for (const std::string& c : shell.recorded())
    if (c.find("editor") != std::string::npos) out.push_back(c);
  return out;
}

TEST(CaptureFlow, ACaptureOpensTheEditorSizedForItAndASecondReusesIt) {
  Surface s;
  testing::TempDir images;
  cmdtest::write_png(images.file("big.png"), 4000, 3000);
  cmdtest::write_png(images.file("small.png"), 100, 100);
  s.shell.screens = {Monitor{0, 0, 3024, 1964, 2}};

  Stub big("cp " + images.file("big.png") + " \"$path\"");
  capture::capture(flow_of(s, big.tool));
  std::optional<std::string> pending = *s.engine.pending_capture.lock();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(fs::path(*pending).filename().string().starts_with("capture-"));
  EXPECT_EQ(fs::path(*pending).parent_path(), fs::path(s.f.data + "/captures"));
  // The path must come last, since the stub takes its last argument as the place to write.
  EXPECT_EQ(testing::read_file(big.dir.file("args")), "--select --hidecursor --format png " + *pending + "\n");
  EXPECT_EQ(window_calls(s.shell), (std::vector<std::string>{"has_window editor", "create_window editor",
                                                             "show_window editor", "focus_window editor"}));
  auto [w, h] = s.shell.sizes["editor"];
  // The capture is too large for the screen, so the monitor sets the size: 3024 / 2 = 1512 points,
  // of which 86% is 1300.32, and 1964 / 2 = 982, which gives 844.52.
  EXPECT_NEAR(w, 1300.32, 1e-9);
  EXPECT_NEAR(h, 844.52, 1e-9);
  EXPECT_TRUE(s.shell.emitted().empty());

  s.shell.clear();
  // The second capture has no monitor to go by and is small, so the smallest size of 760 x 540
  // applies.
  s.shell.screens.clear();
  Stub small("cp " + images.file("small.png") + " \"$path\"");
  capture::capture(flow_of(s, small.tool));
  // An existing window is resized and centred instead of created, and told to load the new capture
  // before it is shown.
  EXPECT_EQ(window_calls(s.shell),
            (std::vector<std::string>{"has_window editor", "resize_window editor 760x540", "center_window editor",
                                      "emit editor-load null", "show_window editor", "focus_window editor"}));
  // The second capture gets a file of its own and does not overwrite the first.
  EXPECT_NE(*s.engine.pending_capture.lock(), pending);
}

TEST(CaptureFlow, ACancelledOrFailedSelectionDoesNothing) {
  Surface s;
  // In turn: success without a file, failure without a file, failure after writing one, and
  // success with a folder where the file should be. Only success together with a regular file
  // counts as a capture.
  for (const char* body : {"exit 0", "exit 1", "echo x > \"$path\"; exit 1", "mkdir \"$path\""}) {
    Stub stub(body);
    capture::capture(flow_of(s, stub.tool));
    EXPECT_FALSE(*s.engine.pending_capture.lock()) << body;
  }
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_TRUE(window_calls(s.shell).empty());
}

TEST(CaptureFlow, FailuresReachThePagesAsCaptureError) {
  Surface s;
  capture::capture(flow_of(s, s.f.file("no-such-tool")));
  auto events = s.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-error");
  // The message names the tool, so the person can tell what could not be started.
  EXPECT_NE(events[0].second.find("no-such-tool"), std::string::npos) << events[0].second;

  // A capture that is no readable image: the editor step reports it and opens nothing.
  s.shell.clear();
  // This tool succeeds and leaves a file, so the selection passes and the fault is noticed only
  // when the image's size is read for the editor.
  Stub stub("echo not-a-png > \"$path\"");
  capture::capture(flow_of(s, stub.tool));
  events = s.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-error");
  EXPECT_EQ(events[0].second, "\"The capture is not a readable PNG image\"");
}

TEST(CaptureFlow, ABlankImageIsNeverKeptNorOpened) {
  Surface s;
  testing::TempDir images;
  write_blank_png(images.file("blank.png"), 120, 80);
  Stub stub("cp " + images.file("blank.png") + " \"$path\"");
  capture::capture(flow_of(s, stub.tool));
  EXPECT_FALSE(*s.engine.pending_capture.lock());
  EXPECT_TRUE(window_calls(s.shell).empty());
  auto events = s.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-error");
  EXPECT_NE(events[0].second.find("came out blank"), std::string::npos) << events[0].second;
  // The blank file is deleted as well, not just left unopened.
  EXPECT_TRUE(files_in(s.f.data + "/captures").empty());
}

TEST(CaptureFlow, ThePortalsScreenIsPickedFromCroppedAndOpened) {
  Surface s;
  Portal portal;
  // A neighbour in the same folder, there to show that the clean-up removes the portal's file by
  // its path and touches nothing else.
  testing::write_file(portal.pictures.file("Screenshot-1.png"), "the person's own");
  portal.answers = {portal.taken("Screenshot-2.png")};
  capture::capture(portal_flow(s, portal));
  // One request, without the portal's dialog: choosing the region is left to the app's own picker.
  EXPECT_EQ(portal.asked, (std::vector<bool>{false}));
  std::optional<std::string> pending = *s.engine.pending_capture.lock();
  ASSERT_TRUE(pending);
  EXPECT_EQ(fs::path(*pending).parent_path(), fs::path(s.f.data + "/captures"));
  // The picker is shown the copy in the captures folder, which is also the file that becomes the
  // pending capture.
  EXPECT_EQ(portal.picked, (std::vector<std::string>{*pending}));
  EXPECT_EQ(portal.crops, (std::vector<std::string>{"10,20 30x40"}));
  EXPECT_EQ(window_calls(s.shell).back(), "focus_window editor");
  // The portal's file, and only it, is gone.
  EXPECT_EQ(files_in(portal.pictures.path), (std::vector<std::string>{"Screenshot-1.png"}));

  // Escape in the picker: nothing kept, nothing said.
  s.shell.clear();
  *s.engine.pending_capture.lock() = std::nullopt;
  portal.choice = std::nullopt;
  portal.answers = {portal.taken("Screenshot-3.png")};
  capture::capture(portal_flow(s, portal));
  EXPECT_FALSE(*s.engine.pending_capture.lock());
  EXPECT_TRUE(s.shell.emitted().empty());
  // Nothing in this test closes the editor, so the first capture stays, while the cancelled one
  // has been removed.
  EXPECT_EQ(files_in(s.f.data + "/captures").size(), 1u);  // the first capture only
  EXPECT_EQ(files_in(portal.pictures.path), (std::vector<std::string>{"Screenshot-1.png"}));

  // A region that shows nothing is a capture error.
  s.shell.clear();
  // One pixel wide, which makes the crop function above write a transparent image.
  portal.choice = capture::Region{0, 0, 1, 1};
  portal.answers = {portal.taken("Screenshot-4.png")};
  capture::capture(portal_flow(s, portal));
  ASSERT_EQ(s.shell.emitted().size(), 1u);
  EXPECT_NE(s.shell.emitted()[0].second.find("came out blank"), std::string::npos);
  EXPECT_EQ(files_in(s.f.data + "/captures").size(), 1u);
}

TEST(CaptureFlow, ARefusedPortalFallsBackToItsDialogThenSaysWhatToDo) {
  using capture_portal::Outcome;
  Surface s;
  Portal portal;
  // Refused without a dialog: the desktop's dialog chooses the region, no picker.
  portal.answers = {{Outcome::Refused, {}, "no"}, portal.taken("Screenshot.png")};
  capture::capture(portal_flow(s, portal));
  EXPECT_EQ(portal.asked, (std::vector<bool>{false, true}));
  // The person has already chosen the region in the desktop's dialog, so asking again with the
  // picker would be a second selection.
  EXPECT_TRUE(portal.picked.empty());
  EXPECT_TRUE(*s.engine.pending_capture.lock());
  EXPECT_TRUE(s.shell.emitted().empty());
  EXPECT_TRUE(files_in(portal.pictures.path).empty());

  // `errors` is how many capture errors the pages should receive, and the number of answers is
  // also the number of requests expected.
  struct Case {
    std::vector<capture_portal::Shot> answers;
    size_t errors;
  } cases[] = {
      {{{Outcome::Cancelled, {}, {}}}, 0},                               // cancelled: nothing more
      {{{Outcome::Refused, {}, "a"}, {Outcome::Cancelled, {}, {}}}, 0},  // its dialog cancelled
      {{{Outcome::Refused, {}, "a"}, {Outcome::Refused, {}, "no portal answers"}}, 1},
  };
  for (const Case& c : cases) {
    s.shell.clear();
    // Requests are counted for each row, so those of the row before must go first.
    portal.asked.clear();
    portal.answers = c.answers;
    capture::capture(portal_flow(s, portal));
    // A cancelled request ends the flow at once, while a refused one is followed by exactly one
    // more, so a cancel never opens a second dialog.
    EXPECT_EQ(portal.asked.size(), c.answers.size());
    auto events = s.shell.emitted();
    ASSERT_EQ(events.size(), c.errors);
    if (c.errors) {
      EXPECT_EQ(events[0].first, "capture-error");
      // The reason reported is that of the second refusal, followed by a hint that names the
      // package to look at.
      EXPECT_NE(events[0].second.find("no portal answers"), std::string::npos) << events[0].second;
      EXPECT_NE(events[0].second.find("xdg-desktop-portal"), std::string::npos) << events[0].second;
    }
  }
}

// Without limits the expected size is half the capture plus 64 by 144: 4000 x 3000 gives 2064 x
// 1644, and 1600 x 1000 gives 864 x 644 even at scale 1. The first row is held to 86% of the
// monitor, and the second is raised from 114 x 194 to the minimum.
TEST(CaptureFlow, EditorSizeFollowsTheCaptureAndTheMonitor) {
  struct Case {
    uint32_t w, h;
    std::optional<Monitor> monitor;
    double ew, eh;
  } cases[] = {
      {4000, 3000, Monitor{0, 0, 3024, 1964, 2}, 1300.32, 844.52},
      {100, 100, Monitor{0, 0, 3024, 1964, 2}, 760, 540},
      {4000, 3000, std::nullopt, 2064, 1644},
      {1600, 1000, Monitor{0, 0, 1920, 1080, 1}, 864, 644},
  };
  for (const Case& c : cases) {
    auto [w, h] = capture::editor_size(c.w, c.h, c.monitor);
    EXPECT_NEAR(w, c.ew, 1e-9) << c.w << "x" << c.h;
    EXPECT_NEAR(h, c.eh, 1e-9) << c.w << "x" << c.h;
  }
}

TEST(CaptureRegion, StartsTheCaptureAndAnswersNull) {
  Surface s;
  EXPECT_EQ(s.ok("capture_region"), "null");
  auto calls = s.shell.recorded();
  // The command only asks the shell to start a capture. Its null answer says nothing about how the
  // capture ends.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_capture"), calls.end());
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
