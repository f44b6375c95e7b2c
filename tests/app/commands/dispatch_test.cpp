// The command handler: dispatch by name, the sender rule, argument errors, the two execution
// forms, the state error, and the handler's own commands.
#include "app/commands/dispatch.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include "tests/support/commands_fixture.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
using commands::Call;
using commands::ErrorAnswer;
using commands::JsonAnswer;

TEST(Dispatch, DeclinesNamesOutsideTheTable) {
  Surface s;
  for (const char* name : {"Status", " status", "status ", "stat", "statuses", "", "sta", "x_very_long_name_beyond_22"})
    EXPECT_EQ(s.error(name), "Command " + std::string(name) + " not found") << name;
  for (const char* name :
       {"image_action", "drag_image", "last_screenshot_action", "pending_capture", "capture_image", "capture_location",
        "capture_region", "reveal_capture", "close_editor", "capture_text", "save_capture", "drag_capture"})
    EXPECT_TRUE(commands::known_command(name)) << name;
  EXPECT_TRUE(commands::known_command("resize_quick_search"));
  EXPECT_FALSE(commands::known_command("Resize_quick_search"));
}

TEST(Dispatch, RefusesCallsFromAnotherOriginBeforeAnythingRuns) {
  Surface s;
  for (const char* origin : {"https://example.com", "", "tavrine-page://localhost.evil"}) {
    Call c;
    c.command = "quit";
    c.window = "main";
    c.origin = origin;
    auto a = commands::invoke_and_wait(*s.handler, c);
    ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(a)) << origin;
    EXPECT_EQ(std::get<ErrorAnswer>(a).text, "Commands are accepted only from Tavrine's own page");
  }
  EXPECT_FALSE(s.engine.stopping.load());
  EXPECT_TRUE(s.shell.recorded().empty());
}

TEST(Dispatch, SynchronousCommandsAnswerBeforeInvokeReturns) {
  Surface s;
  bool answered = false;
  Call c;
  c.command = "folders";
  commands::invoke(*s.handler, c, [&](commands::Answer a) {
    answered = true;
    EXPECT_EQ(std::get<JsonAnswer>(a).text, "[]");
  });
  EXPECT_TRUE(answered);
}

TEST(Dispatch, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  Surface s;
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"id":1})",
       "invalid args `value` for command `set_favorite`: command set_favorite missing required key value"},
      {R"({"id":"1","value":true})",
       "invalid args `id` for command `set_favorite`: invalid type: string \"1\", expected i64"},
      {R"({"id":1.5,"value":true})",
       "invalid args `id` for command `set_favorite`: invalid type: floating point `1.5`, expected i64"},
      {R"({"id":9223372036854775808,"value":true})",
       "invalid args `id` for command `set_favorite`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":1,"value":null})",
       "invalid args `value` for command `set_favorite`: invalid type: null, expected a boolean"},
      {R"([1,true])", "invalid args `id` for command `set_favorite`: command set_favorite missing required key id"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.error("set_favorite", c.args), c.text) << c.args;

  Call raw;
  raw.command = "set_favorite";
  raw.body = commands::RawBody{"\x89PNG"};
  auto a = commands::invoke_and_wait(*s.handler, raw);
  EXPECT_EQ(std::get<ErrorAnswer>(a).text,
            "invalid args `id` for command `set_favorite`: command set_favorite expected a value for key id but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(s.error("set_favorite", "{not json"), "key must be a string at line 1 column 2");
}

TEST(Dispatch, CommandsNeedingTheEngineFailUntilItIsRegistered) {
  Surface s({}, /*registered=*/false);
  for (const char* name : {"status", "settings", "folders", "quit", "retry_failed"})
    EXPECT_EQ(s.error(name),
              "The application state `state` is not registered yet; command `" + std::string(name) + "` cannot run");
  EXPECT_EQ(s.error("search", R"({"request":{}})"),
            "The application state `state` is not registered yet; command `search` cannot run");
  EXPECT_FALSE(s.shell.exit_code);
  // Those that do not take it work from the first call.
  EXPECT_EQ(s.ok("dismiss_quick_search"), "null");
  EXPECT_EQ(s.error("resize_quick_search", R"({"expanded":true})"), "Only compact search can resize");

  commands::manage(*s.handler, s.f.engine);
  EXPECT_EQ(s.ok("folders"), "[]");
}

TEST(Dispatch, StatusSettingsAndFoldersAnswerTheirRecordsInDeclaredKeyOrder) {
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

TEST(Dispatch, FavouritesAndCollectionMembershipsChangeOnlyExistingItems) {
  Surface s;
  int64_t id = s.add_item(s.f.file("a.png"), "alpha");
  EXPECT_EQ(s.ok("set_favorite", R"({"id":)" + std::to_string(id) + R"(,"value":true,"extra":[1]})"), "null");
  EXPECT_EQ(s.count("SELECT favorite FROM images WHERE id=" + std::to_string(id)), 1);
  EXPECT_EQ(s.ok("set_favorite", R"({"id":)" + std::to_string(id) + R"(,"value":false})"), "null");
  EXPECT_EQ(s.count("SELECT favorite FROM images WHERE id=" + std::to_string(id)), 0);
  EXPECT_EQ(s.ok("set_favorite", R"({"id":999,"value":true})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM images WHERE favorite=1"), 0);

  EXPECT_EQ(s.ok("create_collection", R"({"name":"Work"})"), "null");
  EXPECT_EQ(s.ok("collect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.ok("uncollect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.ok("uncollect", R"({"id":)" + std::to_string(id) + R"(,"collection":1})"), "null");
  EXPECT_EQ(s.count("SELECT count(*) FROM members"), 0);
  EXPECT_EQ(s.error("uncollect", R"({"id":1})"),
            "invalid args `collection` for command `uncollect`: command uncollect missing required key collection");
}

TEST(Dispatch, CreateCollectionTrimsAndLimitsNamesToBytes) {
  Surface s;
  const std::string limit = "Enter a collection name of 1–120 bytes";
  EXPECT_EQ(s.error("create_collection", R"({"name":" \t "})"), limit);
  EXPECT_EQ(s.ok("create_collection", R"({"name":"  Receipts  "})"), "null");
  std::string forty, forty_one;
  for (int k = 0; k < 40; ++k) forty += "€";
  forty_one = forty + "€";
  EXPECT_EQ(s.ok("create_collection", R"({"name":")" + forty + R"("})"), "null");
  EXPECT_EQ(s.error("create_collection", R"({"name":")" + forty_one + R"("})"), limit);
  EXPECT_EQ(s.error("create_collection", R"({"name":"Receipts"})"), "UNIQUE constraint failed: collections.name");
  EXPECT_EQ(s.ok("collections"), R"([{"id":1,"name":"Receipts"},{"id":2,"name":")" + forty + R"("}])");
}

TEST(Dispatch, QuitSetsStoppingAndAsksTheShellToExit) {
  Surface s;
  EXPECT_EQ(s.ok("quit"), "null");
  EXPECT_TRUE(s.engine.stopping.load());
  EXPECT_EQ(s.shell.exit_code, 0);
}

TEST(Dispatch, DismissAndResizeTheQuickSearchWindow) {
  Surface s;
  EXPECT_EQ(s.ok("dismiss_quick_search", "{}", "main"), "null");
  EXPECT_EQ(s.shell.recorded().back(), "hide_window quick");

  EXPECT_EQ(s.error("resize_quick_search", R"({"expanded":true})", "main"), "Only compact search can resize");
  EXPECT_EQ(s.error("resize_quick_search", "{}", "quick"),
            "invalid args `expanded` for command `resize_quick_search`: command resize_quick_search missing "
            "required key expanded");
  EXPECT_EQ(s.ok("resize_quick_search", R"({"expanded":true})", "quick"), "null");
  EXPECT_EQ(s.shell.recorded().back(), "resize_window quick 720x540");
  EXPECT_EQ(s.ok("resize_quick_search", R"({"expanded":false})", "quick"), "null");
  EXPECT_EQ(s.shell.recorded().back(), "resize_window quick 720x72");

  s.shell.failures["resize_window"] = "window is gone";
  EXPECT_EQ(s.error("resize_quick_search", R"({"expanded":false})", "quick"), "window is gone");
  s.shell.failures["hide_window"] = "cannot hide";
  EXPECT_EQ(s.error("dismiss_quick_search"), "cannot hide");
  s.shell.windows.erase("quick");
  EXPECT_EQ(s.error("dismiss_quick_search"), "Search window unavailable");
}

// A stand-in for xdg-user-dir: prints `output` and exits with `status`.
std::string fake_tool(const testing::TempDir& dir, const std::string& output, int status) {
  std::string path = dir.file("xdg-user-dir");
  testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Dispatch, ScreenshotsFolderIsThePicturesFoldersScreenshotsElsePictures) {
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

TEST(Dispatch, TheRealToolAnswersForAFreshHome) {
  if (!std::filesystem::exists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "xdg-user-dir is not installed";
  Surface s;
  std::filesystem::create_directories(s.home.file(".config"));
  testing::write_file(s.home.file(".config/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n");
  std::filesystem::create_directories(s.home.file("Fotos/Screenshots"));
  EXPECT_EQ(s.ok("screenshots_folder"), "\"" + s.home.file("Fotos/Screenshots") + "\"");
}

TEST(Dispatch, ABlockingPartThatThrowsAnswersTheFailedTaskTextAndTheHandlerGoesOn) {
  commands::HandlerOptions o;
  o.download = [](Engine&, const Shell&) -> Result<void> { throw std::runtime_error("disk on fire"); };
  Surface s(o);
  EXPECT_EQ(s.error("download_models"), "Background task failed: disk on fire");
  EXPECT_FALSE(s.engine.downloading.load());
  EXPECT_EQ(s.ok("folders"), "[]");
}

TEST(Dispatch, AsynchronousAnswersArriveAsTheirTasksFinish) {
  commands::HandlerOptions o;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  o.download = [gate](Engine& e, const Shell&) -> Result<void> {
    gate.wait();
    e.downloading.store(false);
    return {};
  };
  Surface s(o);
  std::promise<std::string> slow;
  Call c;
  c.command = "download_models";
  commands::invoke(*s.handler, c, [&](commands::Answer a) { slow.set_value(cmdtest::describe(a)); });
  // The flag is taken inside the task; wait for it, or the second call could be the one that runs.
  while (!s.engine.downloading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // While the first download runs, a second is refused at once and other commands answer.
  EXPECT_EQ(s.error("download_models"), "A model download is already running");
  EXPECT_EQ(s.ok("reindex_text"), "null");
  release.set_value();
  EXPECT_EQ(slow.get_future().get(), "json null");
  EXPECT_FALSE(s.engine.downloading.load());
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
