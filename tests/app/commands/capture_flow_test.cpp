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

struct Stub {
  testing::TempDir dir;
  std::string tool = dir.file("maim");
  // `body` runs with the capture's path as $path and the arguments as given.
  explicit Stub(const std::string& body) {
    testing::write_file(tool,
                        "#!/bin/sh\nfor path; do :; done\necho \"$@\" > " + dir.file("args") + "\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
};

capture::Flow flow_of(Surface& s, const std::string& tool) {
  return capture::Flow{make_shell(s.shell), s.f.engine, tool};
}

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
  EXPECT_EQ(testing::read_file(big.dir.file("args")), "--select --hidecursor --format png " + *pending + "\n");
  EXPECT_EQ(window_calls(s.shell), (std::vector<std::string>{"has_window editor", "create_window editor",
                                                             "show_window editor", "focus_window editor"}));
  auto [w, h] = s.shell.sizes["editor"];
  EXPECT_NEAR(w, 1300.32, 1e-9);
  EXPECT_NEAR(h, 844.52, 1e-9);
  EXPECT_TRUE(s.shell.emitted().empty());

  s.shell.clear();
  s.shell.screens.clear();
  Stub small("cp " + images.file("small.png") + " \"$path\"");
  capture::capture(flow_of(s, small.tool));
  EXPECT_EQ(window_calls(s.shell),
            (std::vector<std::string>{"has_window editor", "resize_window editor 760x540", "center_window editor",
                                      "emit editor-load null", "show_window editor", "focus_window editor"}));
  EXPECT_NE(*s.engine.pending_capture.lock(), pending);
}

TEST(CaptureFlow, ACancelledOrFailedSelectionDoesNothing) {
  Surface s;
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
  EXPECT_NE(events[0].second.find("no-such-tool"), std::string::npos) << events[0].second;

  // A capture that is no readable image: the editor step reports it and opens nothing.
  s.shell.clear();
  Stub stub("echo not-a-png > \"$path\"");
  capture::capture(flow_of(s, stub.tool));
  events = s.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "capture-error");
  EXPECT_EQ(events[0].second, "\"The capture is not a readable PNG image\"");
}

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
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_capture"), calls.end());
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
