// The command harness as a new user meets the application: the real engine, background loop,
// worker and fixture models behind the commands, driven through `tavrine-commands`.
#include <cairo-pdf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/commands_fixture.hpp"

// Starts the real `tavrine-commands` program as a child process and takes one library through a
// new user's session. Harness owns the child and its two pipes: a request goes out as one JSON
// line, and lines are read back until one is not an event. Small helpers build search arguments,
// pull file names out of answers and draw a PDF. The single test is one long sequence on one data
// folder, so its ids, counts and facets depend on the steps before them.
extern char** environ;

namespace tavrine {
namespace {

namespace fs = std::filesystem;

// A running harness with a pipe each way.
struct Harness {
  // Above zero only while there is a child to wait for; the destructor relies on that.
  pid_t pid = -1;
  // The parent's ends: `input` feeds the child's stdin, `output` drains its stdout.
  files::Fd input, output;
  // Bytes already read but not yet returned as a line, kept from one call to the next.
  std::string buffered;

  // Starts `program` with `data` as its only argument and the pipes as its stdin and stdout;
  // stderr stays shared with the test. Throws when a pipe or the process cannot be made.
  Harness(const std::string& program, const std::string& data, const std::vector<std::string>& env_changes) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
    // of its own stdin, closing `input` would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child's ends belong to the constructor alone. Were the parent to keep the write end of
    // the output pipe, reading would not see the end when the child exits.
    files::Fd in_read(in[0]), out_write(out[1]);
    input = files::Fd(in[1]);
    output = files::Fd(out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& change : env_changes) env.push_back(change);
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so nothing may be added to `env` from here
    // on: growth would move the strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
    // into the program.
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(data.c_str()), nullptr};
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno. The destructor does not run
    // after a throw here, so the unset pid is never signalled.
    if (rc != 0) throw std::runtime_error("cannot start the harness");
  }

  // Reached with a live child when a failed ASSERT leaves the test before finish(); the child is
  // killed and then reaped so that no zombie remains.
  ~Harness() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The next line of output, or "" when the harness ended or stayed silent for a long time.
  std::string next_line() {
    while (true) {
      size_t nl = buffered.find('\n');
      // One read may bring several lines, such as an event and the answer behind it, so the buffer
      // is used up before the pipe is waited on again.
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      // The limit is three minutes for each wait, not for the whole line. It has to be long
      // because the answer to a wait for idle comes only after indexing.
      pollfd p{output.fd, POLLIN, 0};
      if (::poll(&p, 1, 180000) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(output.fd, chunk, sizeof chunk);
      // Zero means the child closed its output; an unfinished last line is not returned.
      if (n <= 0) return "";
      buffered.append(chunk, size_t(n));
    }
  }

  // What one request produced: the events that came before the answer, and the answer itself both
  // as text for messages and parsed for lookups.
  struct Reply {
    std::vector<std::string> events;  // names, in order
    std::string answer;               // the answer line
    json::Value value;                // its "ok" member, when there is one
  };

  // Sends one line and reads up to its answer. Answers are matched to requests by order alone, so
  // a request must be answered before the next is sent.
  Reply send(const std::string& line) {
    std::string out = line + "\n";
    testing::must(files::write_all(input.fd, out.data(), out.size()));
    Reply r;
    while (true) {
      std::string got = next_line();
      if (got.empty()) {
        // Placeholder texts stand in for an answer, so a comparison that fails also shows what
        // went wrong.
        r.answer = "<no answer>";
        return r;
      }
      auto parsed = json::parse(got);
      if (!parsed) {
        r.answer = "<not json> " + got;
        return r;
      }
      if (const json::Value* event = json::find(*parsed, "event")) {
        // Progress of the background loop may come at any time; the commands' own events count.
        if (event->string != "indexing-progress") r.events.push_back(event->string);
        continue;
      }
      r.answer = got;
      // Copied, because `parsed` ends with this pass of the loop. An error answer has no "ok" and
      // leaves the value empty.
      if (const json::Value* ok = json::find(*parsed, "ok")) r.value = *ok;
      return r;
    }
  }

  // `args` goes in as it is and must already be valid JSON.
  Reply command(const std::string& name, const std::string& args = "{}") {
    return send(R"({"command":")" + name + R"(","args":)" + args + "}");
  }

  // A search, its value being the answer's items.
  Reply search(const std::string& args) {
    Reply r = command("search", args);
    const json::Value* items = json::find(r.value, "items");
    // `items` points into r.value itself; the conditional first makes a separate copy, so the
    // assignment does not destroy what it reads. An error answer gives an empty value, while
    // r.answer keeps the full line.
    r.value = items ? *items : json::Value{};
    return r;
  }

  int finish() {
    // Closing stdin is what tells the program to end. It must come before waitpid, or each side
    // would wait for the other.
    input = files::Fd();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child is reaped, so its number may be reused; the destructor must not signal it.
    pid = -1;
    return status;
  }
};

// Returns the string escaped and with its quotes, ready to stand as a JSON value.
std::string json_text(const std::string& s) {
  std::string out;
  json::put_string(out, s);
  return out;
}

// `extra` is spliced in behind the last member of the request, so it has to begin with a comma, as
// in `,"collection":1`.
std::string search(const std::string& query, const std::string& mode = "all", const std::string& extra = {}) {
  return R"({"request":{"query":)" + json_text(query) + R"(,"mode":")" + mode +
         R"(","favorite":false,"offset":0,"limit":50)" + extra + "}}";
}

// Returns bare file names in answer order. Each item must have a `path`, as the result of find is
// used unchecked.
std::vector<std::string> sources(const json::Value& items) {
  std::vector<std::string> out;
  for (const auto& item : items.items) {
    std::string path = json::find(item, "path")->string;
    out.push_back(fs::path(path).filename().string());
  }
  return out;
}

// Draws the words with a font rather than as a picture, so the page holds text that can be
// extracted.
void write_text_pdf(const std::string& path, const std::string& text) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 300);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  cairo_move_to(cr, 40, 120);
  cairo_show_text(cr, text.c_str());
  cairo_show_page(cr);
  // The context holds a reference to the surface, so both must be released before the PDF is
  // completely written.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST(Harness, ANewUserFindsTheirScreenshotsAndPdfs) {
  std::string program = testing::test_binary_dir() + "/tavrine-commands";
  // A build without the program skips the test instead of failing it.
  if (!fs::exists(program)) GTEST_SKIP() << "the harness is not part of this build";
  testing::TempDir dir;
  std::string library = dir.file("Screenshots"), data = dir.file("data"), home = dir.file("home");
  fs::create_directories(library);
  fs::create_directories(home);
  const std::string invoice = "Screenshot 2024-01-05 at 10.00.00.png";
  const std::string meeting = "Screenshot 2024-01-06 at 11.00.00.png";
  const std::string weather = "Screenshot 2024-01-07 at 12.00.00.png";
  cmdtest::write_png(library + "/" + invoice, 900, 260, {"Invoice 4471", "Total due 120 EUR"}, 40);
  cmdtest::write_png(library + "/" + meeting, 900, 260, {"Meeting notes", "Discuss roadmap"}, 40);
  cmdtest::write_png(library + "/" + weather, 900, 260, {"Weather forecast", "Sunny afternoon"}, 40);
  write_text_pdf(library + "/budget.pdf", "Quarterly budget review");
  fs::copy_file(testing::image_fixture("four-pages.pdf"), library + "/four-pages.pdf");

  Harness h(program, data,
            {"HOME=" + home, "XDG_DATA_HOME=" + dir.file("xdg"), "XDG_CONFIG_HOME=" + dir.file("config")});

  auto status = h.command("status");
  ASSERT_EQ(status.answer.find(R"("models_ready":true)") != std::string::npos, true) << status.answer;
  auto onboarding = h.command("complete_onboarding", R"({"folder":)" + json_text(library) + "}");
  EXPECT_EQ(onboarding.answer, R"({"ok":null})");
  EXPECT_EQ(onboarding.events, (std::vector<std::string>{"library-changed", "settings-changed"}));
  // Indexing runs in the background; without this wait the counts below would depend on timing.
  EXPECT_EQ(h.send(R"({"wait":"idle"})").answer, R"({"idle":true})");
  // Eight items: three screenshots, the single page of budget.pdf and the four pages of
  // four-pages.pdf.
  EXPECT_EQ(h.command("status").answer,
            R"({"ok":{"indexed":8,"pending":0,"failed":0,"paused":false,"models_ready":true,"active":false,)"
            R"("message":"","model_progress":0}})");

  // By a word of the text, by a typo of it, and inside a PDF.
  auto found = h.search(search("invoice", "text"));
  EXPECT_EQ(sources(found.value), std::vector<std::string>{invoice}) << found.answer;
  // Typed with the usual confusions of recognised text: a zero for an o, "rn" for an m.
  found = h.search(search("inv0ice"));
  ASSERT_EQ(found.value.items.size(), 1u) << found.answer;
  EXPECT_EQ(sources(found.value)[0], invoice);
  EXPECT_EQ(json::find(found.value.items[0], "match_type")->string, "near");
  EXPECT_EQ(sources(h.search(search("rneeting", "text")).value), std::vector<std::string>{meeting});
  found = h.search(search("budget", "text"));
  ASSERT_EQ(found.value.items.size(), 1u) << found.answer;
  EXPECT_EQ(json::find(found.value.items[0], "kind")->string, "pdf");
  EXPECT_EQ(json::find(found.value.items[0], "page")->i64, 1);
  EXPECT_EQ(json::find(found.value.items[0], "source")->string, library + "/budget.pdf");

  found = h.search(search("roadmap", "text"));
  ASSERT_EQ(found.value.items.size(), 1u) << found.answer;
  // Ids are read from the answers, since the order in which files get indexed is not assumed.
  std::string meeting_id = std::to_string(json::find(found.value.items[0], "id")->i64);
  found = h.search(search("weather", "text"));
  ASSERT_EQ(found.value.items.size(), 1u) << found.answer;
  std::string weather_id = std::to_string(json::find(found.value.items[0], "id")->i64);

  // By tag, as a favourite, in a collection.
  EXPECT_EQ(h.command("set_tags", R"({"id":)" + meeting_id + R"(,"tags":["planning"]})").answer, R"({"ok":null})");
  found = h.search(search("planning"));
  EXPECT_EQ(sources(found.value), std::vector<std::string>{meeting});
  EXPECT_EQ(json::find(found.value.items[0], "match_type")->string, "tag");
  EXPECT_EQ(h.command("set_favorite", R"({"id":)" + weather_id + R"(,"value":true})").answer, R"({"ok":null})");
  // Written out in full because search() fixes "favorite" to false.
  auto favourites = h.search(R"({"request":{"query":"","mode":"all","favorite":true,"offset":0,"limit":50}})");
  EXPECT_EQ(sources(favourites.value), std::vector<std::string>{weather});
  EXPECT_EQ(h.command("create_collection", R"({"name":"Work"})").answer, R"({"ok":null})");
  EXPECT_EQ(h.command("collect", R"({"id":)" + meeting_id + R"(,"collection":1})").answer, R"({"ok":null})");
  EXPECT_EQ(h.command("collections").answer, R"({"ok":[{"id":1,"name":"Work"}]})");
  EXPECT_EQ(h.command("collections_of", R"({"id":)" + meeting_id + "}").answer, R"({"ok":[1]})");
  // An empty query matches by filter alone and so lists the whole collection.
  auto members = h.search(search("", "all", R"(,"collection":1)"));
  EXPECT_EQ(sources(members.value), std::vector<std::string>{meeting});

  auto facets = h.command("facets");
  const json::Value* kinds = json::find(facets.value, "kinds");
  ASSERT_TRUE(kinds) << facets.answer;
  // Kinds count items, not files: 1 + 4 PDF pages and 3 screenshots make the same eight as above.
  EXPECT_EQ(json::dump(*kinds), R"({"pdf":5,"screenshot":3})");
  EXPECT_EQ(json::find(facets.value, "duplicates")->i64, 0);

  // Trashing one page of the four-page PDF takes the whole file and its four pages.
  found = h.search(search("", "all", R"(,"kind":"pdf","sort":"name")"));
  // The loop keeps the last matching page; which one it is does not matter, because the whole file
  // goes.
  std::string page_id;
  for (const auto& item : found.value.items)
    if (json::find(item, "source")->string == library + "/four-pages.pdf")
      page_id = std::to_string(json::find(item, "id")->i64);
  ASSERT_FALSE(page_id.empty()) << found.answer;
  auto trashed = h.command("bulk", R"({"ids":[)" + page_id + R"(],"op":"trash"})");
  // The answer is 1 for the one id given, although four items disappear; the status below falls
  // from 8 to 4.
  EXPECT_EQ(trashed.answer, R"({"ok":1})");
  EXPECT_EQ(trashed.events, std::vector<std::string>{"library-changed"});
  EXPECT_TRUE(fs::exists(dir.file("xdg/Trash/files/four-pages.pdf")));
  EXPECT_NE(h.command("status").answer.find(R"("indexed":4,)"), std::string::npos);
  EXPECT_EQ(json::dump(*json::find(h.command("facets").value, "kinds")), R"({"pdf":1,"screenshot":3})");

  // Clearing local data: nothing is found, the settings stay, and new indexing works.
  EXPECT_EQ(h.command("clear_local_data").answer, R"({"ok":null})");
  EXPECT_EQ(h.search(search("invoice", "text")).answer, R"({"ok":{"items":[],"capped":false}})");
  // The folder list is emptied too, so nothing is indexed again until a folder is added.
  EXPECT_EQ(h.command("folders").answer, R"({"ok":[]})");
  EXPECT_NE(h.command("settings").answer.find(R"("onboarded":true)"), std::string::npos);
  std::string second = dir.file("More");
  fs::create_directories(second);
  cmdtest::write_png(second + "/Screenshot parking.png", 900, 260, {"Parking ticket"}, 40);
  auto added = h.command("add_folder", R"({"path":)" + json_text(second) + "}");
  EXPECT_EQ(added.answer, R"({"ok":null})");
  EXPECT_EQ(added.events, std::vector<std::string>{"library-changed"});
  EXPECT_EQ(h.send(R"({"wait":"idle"})").answer, R"({"idle":true})");
  EXPECT_EQ(sources(h.search(search("parking", "text")).value), std::vector<std::string>{"Screenshot parking.png"});

  // The sender rule and the unknown names hold here too.
  EXPECT_EQ(h.send(R"({"command":"folders","origin":"https://example.com"})").answer,
            R"({"error":"Commands are accepted only from Tavrine's own page"})");
  EXPECT_EQ(h.send(R"({"command":"Folders"})").answer, R"({"error":"Command Folders not found"})");

  int exit_status = h.finish();
  // The raw wait status is decoded here: the program must end by itself with code 0, not by a
  // signal.
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

}  // namespace
}  // namespace tavrine
