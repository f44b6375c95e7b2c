// The command handler: dispatch by name, the sender rule, argument errors, the two execution
// forms and the state error.
#include "app/commands/dispatch.hpp"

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

// Commands of other kinds never wait behind a worker that does not answer: while twenty searches
// wait for the query worker's reply, the Trash, bulk changes, a text search, the status and saved
// settings (whose new recognition languages retire the workers) answer at once.
TEST(Dispatch, AWorkerThatNeverAnswersHoldsUpOnlyTheSearchesWaitingForIt) {
  EngineOptions slow;
  slow.reply_timeout = std::chrono::seconds(6);
  Surface s({}, true, slow);
  s.f.install_models();
  s.f.script({"silent"});
  fake::write_image(s.f.file("a.jpg"), 40);
  int64_t id = s.add_item(s.f.file("a.jpg"), "alpha");
  auto search = [](const char* mode) {
    return std::string(R"({"request":{"query":"alpha","mode":")") + mode +
           R"(","favorite":false,"offset":0,"limit":10}})";
  };
  // The first search opens the searches' connection and makes the thumbnail; that is not waiting.
  ASSERT_TRUE(s.ok("search", search("text")).starts_with(R"({"items":[{)"));
  std::vector<std::shared_future<std::string>> waiting;
  for (int k = 0; k < 20; ++k) waiting.push_back(s.begin("search", search("all"), k % 2 ? "quick" : "main"));
  auto hung_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (s.f.log().requests.empty() && std::chrono::steady_clock::now() < hung_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.f.log().requests.size(), 1u);

  Settings languages = Settings::defaults();
  languages.ocr_languages = {"de-DE"};
  struct Case {
    const char* command;
    std::string args;
    std::string answer_start;
  } cases[] = {
      {"search", search("text"), R"(json {"items":[{"id":)" + std::to_string(id)},
      {"bulk", R"({"ids":[],"op":"favorite","value":true})", "json 0"},
      {"bulk", R"({"ids":[)" + std::to_string(id) + R"(],"op":"favorite","value":true})", "json 1"},
      {"image_action", R"({"action":"trash","id":)" + std::to_string(id) + "}", "json null"},
      {"status", "{}", "json {"},
      {"save_settings", "{\"value\":" + to_json(languages) + "}", "json null"},
  };
  std::vector<std::shared_future<std::string>> answers;
  for (const auto& c : cases) {
    answers.push_back(s.begin(c.command, c.args));
    EXPECT_EQ(answers.back().wait_for(cmdtest::kPromptly), std::future_status::ready) << c.command << " " << c.args;
  }
  for (size_t k = 0; k < answers.size(); ++k)
    EXPECT_TRUE(answers[k].get().starts_with(cases[k].answer_start)) << cases[k].command << " " << answers[k].get();
  // The searches answer once the reply has timed out and the retry's fresh worker answers.
  for (auto& search_answer : waiting)
    EXPECT_TRUE(search_answer.get().starts_with(R"(json {"items":[)")) << search_answer.get();
}

// The same for the index worker: while text captures wait for its reply, more of them than the
// blocking pool has threads, bulk changes, a text search and a copy of an item's text answer at once.
TEST(Dispatch, AnIndexWorkerThatNeverAnswersHoldsUpOnlyTheTextCapturesWaitingForIt) {
  EngineOptions slow;
  slow.reply_timeout = std::chrono::seconds(6);
  Surface s({}, true, slow);
  s.f.install_models();
  s.f.script({"silent"});
  fake::write_image(s.f.file("a.jpg"), 40);
  int64_t id = s.add_item(s.f.file("a.jpg"), "alpha");
  std::string text_search = R"({"request":{"query":"alpha","mode":"text","favorite":false,"offset":0,"limit":10}})";
  ASSERT_TRUE(s.ok("search", text_search).starts_with(R"({"items":[{)"));
  auto capture = [&] {
    return std::async(std::launch::async, [&] {
      Call c;
      c.command = "capture_text";
      c.body = commands::RawBody{"\x89PNG" + std::string(100, 'x')};
      c.window = "editor";
      return cmdtest::describe(commands::invoke_and_wait(*s.handler, std::move(c)));
    });
  };
  std::vector<std::future<std::string>> waiting;
  for (size_t k = 0; k < s.handler->options.blocking_threads + 4; ++k) waiting.push_back(capture());
  auto hung_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (s.f.log().requests.empty() && std::chrono::steady_clock::now() < hung_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.f.log().requests.size(), 1u);

  struct Case {
    const char* command;
    std::string args;
    std::string answer_start;
  } cases[] = {
      {"bulk", R"({"ids":[)" + std::to_string(id) + R"(],"op":"favorite","value":true})", "json 1"},
      {"search", text_search, R"(json {"items":[{"id":)" + std::to_string(id)},
      {"image_action", R"({"action":"copy_text","id":)" + std::to_string(id) + "}", "json null"},
  };
  std::vector<std::shared_future<std::string>> answers;
  for (const auto& c : cases) {
    answers.push_back(s.begin(c.command, c.args));
    EXPECT_EQ(answers.back().wait_for(cmdtest::kPromptly), std::future_status::ready) << c.command << " " << c.args;
  }
  for (size_t k = 0; k < answers.size(); ++k)
    EXPECT_TRUE(answers[k].get().starts_with(cases[k].answer_start)) << cases[k].command << " " << answers[k].get();
  // The captures answer once the reply has timed out and the retry's fresh worker answers.
  for (auto& answer : waiting) EXPECT_EQ(answer.get(), "json \"fake text\"");
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
