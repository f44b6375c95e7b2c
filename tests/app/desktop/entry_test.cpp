// The process entry's choices: which mode a command line selects, and what the application
// framework is allowed to see of it.
#include "app/desktop/entry.hpp"

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using entry::Mode;

// Runs two tables of argument lists, program name first, through select_mode and framework_args. A
// mode other than Application needs the exact flag as the second argument: one argument after it
// selects Worker, none or two select WorkerUsage. framework_args is expected to keep the program
// name and arguments with the tavrine: scheme in either letter case, and to supply "tavrine" for
// an empty list.
TEST(Entry, SelectsTheModeFromTheSecondArgumentOnly) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
    // Empty for Application and WorkerUsage, but also for a Worker given "", so only the mode
    // tells these apart.
    std::string_view folder;
  } cases[] = {
      {{"tavrine"}, Mode::Application, ""},
      {{}, Mode::Application, ""},
      {{"tavrine", "--inference-worker", "/models"}, Mode::Worker, "/models"},
      {{"tavrine", "--inference-worker", ""}, Mode::Worker, ""},
      {{"tavrine", "--inference-worker"}, Mode::WorkerUsage, ""},
      {{"tavrine", "--inference-worker", "/a", "/b"}, Mode::WorkerUsage, ""},
      {{"tavrine", "--inference-worker=/models"}, Mode::Application, ""},
      {{"tavrine", "--inference-worker=x", "/models"}, Mode::Application, ""},
      {{"tavrine", "x", "--inference-worker"}, Mode::Application, ""},
      {{"tavrine", "/models", "--inference-worker"}, Mode::Application, ""},
      {{"tavrine", "--Inference-Worker", "/models"}, Mode::Application, ""},
      {{"tavrine", " --inference-worker", "/models"}, Mode::Application, ""},
      {{"tavrine", "tavrine://open"}, Mode::Application, ""},
  };
  for (const auto& c : cases) {
    entry::Selection s = entry::select_mode(c.args);
    std::string shown;
    // Brackets make empty arguments and leading spaces visible in a failure, as in
    // [tavrine][--inference-worker][].
    for (auto a : c.args) (shown += '[') += std::string(a) + "]";
    EXPECT_EQ(s.mode, c.mode) << shown;
    EXPECT_EQ(s.model_folder, c.folder) << shown;
  }
}

TEST(Entry, TheFrameworkSeesOnlyTheProgramAndTavrineAddresses) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> kept;
  } cases[] = {
      {{"/usr/bin/tavrine"}, {"/usr/bin/tavrine"}},
      {{"tavrine", "--help"}, {"tavrine"}},
      {{"tavrine", "--gapplication-service"}, {"tavrine"}},
      {{"tavrine", "--inference-worker=x"}, {"tavrine"}},
      {{"tavrine", "/home/me/shot.png", "https://tavrine.app"}, {"tavrine"}},
      {{"tavrine", "tavrine://search?q=a%20b", "-v", "TAVRINE://capture"},
       {"tavrine", "tavrine://search?q=a%20b", "TAVRINE://capture"}},
      {{"tavrine", "tavrine:"}, {"tavrine", "tavrine:"}},
      {{"tavrine", "tavrin:open", "xtavrine://open"}, {"tavrine"}},
      {{}, {"tavrine"}},
  };
  // Comparing whole vectors also fixes the order: the search address stays ahead of the capture
  // one once "-v" between them is dropped.
  for (const auto& c : cases) EXPECT_EQ(entry::framework_args(c.args), c.kept);
}

}  // namespace
}  // namespace tavrine
