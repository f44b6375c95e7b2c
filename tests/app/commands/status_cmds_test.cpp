// The commands that read the library's state: status, settings, folders and the screenshots
// folder.
#include <sys/stat.h>

#include "app/commands/dispatch.hpp"
#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;

TEST(StatusCommands, StatusSettingsAndFoldersAnswerTheirRecordsInDeclaredKeyOrder) {
  Surface s;
  EXPECT_EQ(s.ok("status", R"({"ignored":1})"),
            R"({"indexed":0,"pending":0,"failed":0,"paused":false,"models_ready":false,"active":false,)"
            R"("message":"","model_progress":0})");
  EXPECT_EQ(s.ok("settings"),
            R"({"version":2,"automatic_updates":true,"theme":"system","accent":"graphite","surface":"standard",)"
            R"("paused":false,"battery_saver":true,"cache_mb":512,"shortcut":"Option+Shift+Space",)"
            R"("capture_shortcut":"Option+Shift+2","capture_folder":null,"copy_on_capture":true,)"
            R"("capture_tool":"rectangle","launch_at_login":false,"onboarded":false,"ocr_languages":[],)"
            R"("usage_pings":true})");
  {
    auto db = s.engine.database.lock();
    ASSERT_OK(db->add_folder("/b"));
    ASSERT_OK(db->add_folder("/a"));
  }
  EXPECT_EQ(s.ok("folders", "[]"), R"([{"path":"/a","available":true},{"path":"/b","available":true}])");
  s.f.break_settings();
  EXPECT_EQ(s.error("settings"), "expected value at line 1 column 2");
}

// A stand-in for xdg-user-dir: prints `output` and exits with `status`.
std::string fake_tool(const testing::TempDir& dir, const std::string& output, int status) {
  std::string path = dir.file("xdg-user-dir");
  testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(StatusCommands, ScreenshotsFolderIsThePicturesFoldersScreenshotsElsePictures) {
  testing::TempDir tools;
  auto folder = [&](const std::string& tool, std::map<std::string, std::string> env) {
    Surface s;
    s.env = std::move(env);
    s.handler->options.env.user_dir = sys::user_dir_tool(tool, s.handler->options.env.var);
    return s.ok("screenshots_folder");
  };
  testing::TempDir home;
  std::string bilder = home.file("Bilder");
  std::filesystem::create_directories(bilder + "/Screenshots");
  std::string quoted_home = "\"" + home.path + "/Pictures\"";

  // The tool names a pictures folder with a Screenshots folder in it.
  EXPECT_EQ(folder(fake_tool(tools, bilder, 0), {{"HOME", home.path}}), "\"" + bilder + "/Screenshots\"");
  // ... without one: the Pictures folder of the home folder.
  EXPECT_EQ(folder(fake_tool(tools, home.file("Empty"), 0), {{"HOME", home.path}}), quoted_home);
  // The tool names the home folder itself: nothing is configured.
  std::filesystem::create_directories(home.file("Screenshots"));
  EXPECT_EQ(folder(fake_tool(tools, home.path, 0), {{"HOME", home.path}}), quoted_home);
  // The tool fails: the configuration file is read instead.
  std::filesystem::create_directories(home.file(".config"));
  testing::write_file(home.file(".config/user-dirs.dirs"),
                      "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(folder(fake_tool(tools, "", 1), {{"HOME", home.path}}), "\"" + bilder + "/Screenshots\"");
  EXPECT_EQ(folder(tools.file("missing-tool"), {{"HOME", home.path}}), "\"" + bilder + "/Screenshots\"");
  // XDG_CONFIG_HOME is where the file lives when it is set.
  EXPECT_EQ(folder(tools.file("missing-tool"), {{"HOME", home.path}, {"XDG_CONFIG_HOME", tools.path}}), quoted_home);
  // Without HOME: the Pictures folder under "/".
  EXPECT_EQ(folder(tools.file("missing-tool"), {}), "\"/Pictures\"");
}

TEST(StatusCommands, TheRealToolAnswersForAFreshHome) {
  if (!std::filesystem::exists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "xdg-user-dir is not installed";
  Surface s;
  std::filesystem::create_directories(s.home.file(".config"));
  testing::write_file(s.home.file(".config/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n");
  std::filesystem::create_directories(s.home.file("Fotos/Screenshots"));
  EXPECT_EQ(s.ok("screenshots_folder"), "\"" + s.home.file("Fotos/Screenshots") + "\"");
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
