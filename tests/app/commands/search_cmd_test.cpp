// The search command: reading the request, each window's generation, visual scores from the
// "query" worker, thumbnail repair and grants.
#include <filesystem>
#include <future>
#include <thread>

#include "engine/store/text_match.hpp"
#include "tests/support/commands_fixture.hpp"
#include "tests/support/database_access.hpp"

namespace tavrine {
namespace {

using cmdtest::Surface;
namespace fs = std::filesystem;

std::string request(const std::string& query, const std::string& mode, const std::string& extra = {}) {
  std::string out = R"({"request":{"query":)";
  json::put_string(out, query);
  out += R"(,"mode":)";
  json::put_string(out, mode);
  return out + R"(,"favorite":false,"offset":0,"limit":50)" + extra + "}}";
}

// The items of a search's answer; none when it is not an answer.
std::optional<std::vector<json::Value>> items_of(const std::string& answer) {
  auto v = json::parse(answer);
  const json::Value* items = v ? json::find(*v, "items") : nullptr;
  if (!items) return std::nullopt;
  return items->items;
}

std::vector<int64_t> ids(const std::string& answer) {
  auto items = items_of(answer);
  if (!items) return {-1};
  std::vector<int64_t> out;
  for (const auto& item : *items) out.push_back(json::find(item, "id")->i64);
  return out;
}

std::string match_type(const std::string& answer, size_t k) {
  auto items = items_of(answer);
  if (!items || items->size() <= k) return "<none>";
  return json::find((*items)[k], "match_type")->string;
}

constexpr std::string_view kNothing = R"({"items":[],"capped":false})";

TEST(Search, RequestErrorsAreArgumentErrorsOfTheKeyRequest) {
  Surface s;
  const std::string prefix = "invalid args `request` for command `search`: ";
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"({"request":{"query":"a","mode":"all","offset":0,"limit":1}})", "missing field `favorite`"},
      {R"({"request":{"mode":"all"}})", "missing field `query`"},
      {R"({"request":{"query":"a","mode":"all","favorite":null,"offset":0,"limit":1}})",
       "invalid type: null, expected a boolean"},
      {R"({"request":{"query":"a","mode":"all","favorite":false,"offset":-1,"limit":1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"request":{"query":"a","mode":"all","favorite":false,"offset":0,"limit":1,"after":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"request":{"query":"a","query":"b","mode":"all","favorite":false,"offset":0,"limit":1}})",
       "duplicate field `query`"},
      {R"({"request":["a","all",null,null,null,false,null,0,1,null,null]})",
       "invalid length 11, expected struct SearchRequest with 12 elements"},
      {R"({"request":"all"})", "invalid type: string \"all\", expected struct SearchRequest"},
      {R"({})", "command search missing required key request"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.error("search", c.body), prefix + c.reason) << c.body;
  EXPECT_EQ(s.ok("search", R"({"request":["a","all",null,null,null,false,null,0,1,null,null,null]})"), kNothing);
  EXPECT_EQ(s.ok("search", request("a", "all", R"(,"page":3)")), kNothing);
  EXPECT_EQ(s.handler->search_generation[0].load(), 2u);  // errors do not count as searches
}

TEST(Search, TextModeFindsWordsWithoutAWorkerAndPagesTheResults) {
  Surface s;
  s.f.install_models();
  int64_t a = s.add_item(s.f.file("Screenshot a.png"), "invoice total due", 300);
  int64_t b = s.add_item(s.f.file("b.jpg"), "invoice paid", 200);
  s.add_item(s.f.file("c.png"), "nothing here", 100);
  EXPECT_EQ(ids(s.ok("search", request("invoice", "text"))), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(ids(s.ok("search", request("invoice", "text", R"(,"kind":"screenshot")"))), std::vector<int64_t>{a});
  EXPECT_EQ(ids(s.ok("search", request("invoice", "text", R"(,"kind":"movie","category":"")"))).size(), 2u);
  std::string zero = R"({"request":{"query":"","mode":"text","favorite":false,"offset":0,"limit":0}})";
  EXPECT_EQ(ids(s.ok("search", zero)).size(), 1u);
  EXPECT_TRUE(s.f.log().starts.empty());
  EXPECT_EQ(s.error("search", request("invoice", "Text")), "Unknown search mode");
}

TEST(Search, VisualSearchNeedsTheModelsOtherModesGoOnWithoutThem) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "sunset beach");
  EXPECT_EQ(s.error("search", request("sunset", "visual")), "Download recognition models before visual search");
  EXPECT_EQ(ids(s.ok("search", request("sunset", "all"))), std::vector<int64_t>{a});
  // A blank query browses without visual scores.
  EXPECT_EQ(ids(s.ok("search", request(" \t", "visual"))), std::vector<int64_t>{a});
  EXPECT_TRUE(s.f.log().starts.empty());
}

TEST(Search, VisualScoresComeFromTheQueryWorker) {
  Surface s;
  s.f.install_models();
  int64_t a = s.add_item(s.f.file("a.png"), "golden hour");
  s.add_item(s.f.file("b.png"), "spreadsheet");
  std::string answer = s.ok("search", request("golden hour", "visual"));
  ASSERT_FALSE(ids(answer).empty());
  EXPECT_EQ(ids(answer)[0], a);
  EXPECT_EQ(match_type(answer, 0), "visual");
  auto log = s.f.log();
  ASSERT_EQ(log.starts.size(), 1u);
  EXPECT_NE(log.starts[0].find(" role=query "), std::string::npos);
  EXPECT_EQ(log.requests, std::vector<std::string>{R"({"type":"text","query":"golden hour"})"});
  EXPECT_EQ(match_type(s.ok("search", request("golden hour", "all")), 0), "both");

  // A mode the database does not know still asks the worker first.
  EXPECT_EQ(s.error("search", request("golden", "Visual")), "Unknown search mode");
  EXPECT_EQ(s.f.log().requests.size(), 3u);
}

TEST(Search, AWorkerThatCannotStartFailsOnlyVisualSearches) {
  Surface s;
  s.f.install_models();
  int64_t a = s.add_item(s.f.file("a.png"), "golden hour");
  s.f.script({"die", "die", "die", "die"});
  EXPECT_EQ(s.error("search", request("golden", "visual")), "Visual search is starting. Try again in a moment.");
  EXPECT_EQ(ids(s.ok("search", request("golden", "all"))), std::vector<int64_t>{a});
}

TEST(Search, EachWindowHasItsOwnGenerationAndOvertakenSearchesAnswerNothing) {
  commands::HandlerOptions o;
  o.blocking_threads = 1;
  Surface s(o);
  int64_t a = s.add_item(s.f.file("a.png"), "alpha");
  // Hold the only blocking thread while three searches queue behind it.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  post(s.handler->blocking, [gate] { gate.wait(); });
  auto start = [&](const std::string& window) {
    auto answer = std::make_shared<std::promise<std::string>>();
    commands::Call c;
    c.command = "search";
    c.body = commands::JsonBody{request("alpha", "text")};
    c.window = window;
    commands::invoke(*s.handler, c, [answer](commands::Answer x) { answer->set_value(cmdtest::describe(x)); });
    return answer->get_future();
  };
  auto older = start("main");
  while (s.handler->search_generation[0].load() < 1) std::this_thread::yield();
  auto quick = start("quick");
  while (s.handler->search_generation[1].load() < 1) std::this_thread::yield();
  auto newer = start("editor");  // every window but "quick" shares the library window's counter
  while (s.handler->search_generation[0].load() < 2) std::this_thread::yield();
  release.set_value();
  EXPECT_EQ(older.get(), "json " + std::string(kNothing));
  std::string full = R"(json {"items":[{"id":)" + std::to_string(a) + ",";
  EXPECT_TRUE(quick.get().starts_with(full));
  EXPECT_TRUE(newer.get().starts_with(full));
  EXPECT_EQ(s.handler->search_generation[0].load(), 2u);
  EXPECT_EQ(s.handler->search_generation[1].load(), 1u);
}

TEST(Search, AFurtherPageNeitherOvertakesTheWindowsSearchNorIsOvertaken) {
  commands::HandlerOptions o;
  o.blocking_threads = 1;
  Surface s(o);
  int64_t a = s.add_item(s.f.file("a.png"), "alpha one", 300);
  int64_t b = s.add_item(s.f.file("b.png"), "alpha two", 200);
  const std::string first = request("alpha", "text");
  std::string further = first;
  further.replace(further.find(R"("offset":0)"), 10, R"("offset":1)");
  // Holds the only blocking thread while the given searches of the library window queue behind it,
  // then answers them in the order they were started.
  auto queued = [&](const std::vector<std::string>& bodies) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    post(s.handler->blocking, [gate] { gate.wait(); });
    std::vector<std::future<std::string>> answers;
    for (const std::string& body : bodies) {
      auto answer = std::make_shared<std::promise<std::string>>();
      uint64_t before = s.handler->search_generation[0].load();
      commands::Call c;
      c.command = "search";
      c.body = commands::JsonBody{body};
      c.window = "main";
      commands::invoke(*s.handler, c, [answer](commands::Answer x) { answer->set_value(cmdtest::describe(x)); });
      answers.push_back(answer->get_future());
      // A first page advances the window's counter; the queue's order is the order started.
      if (body == first)
        while (s.handler->search_generation[0].load() == before) std::this_thread::yield();
    }
    release.set_value();
    std::vector<std::vector<int64_t>> out;
    for (auto& answer : answers) {
      std::string text = answer.get();
      out.push_back(ids(text.substr(text.find(' ') + 1)));
    }
    return out;
  };
  // A page of the shown search asked while the window's next search waits leaves that search its
  // answer; and a new search started after a page was asked leaves the page its answer.
  EXPECT_EQ(queued({first, further}), (std::vector<std::vector<int64_t>>{{a, b}, {b}}));
  EXPECT_EQ(queued({further, first}), (std::vector<std::vector<int64_t>>{{b}, {a, b}}));
  EXPECT_EQ(queued({first, first}), (std::vector<std::vector<int64_t>>{{}, {a, b}}));
  EXPECT_EQ(s.handler->search_generation[0].load(), 4u);  // only first pages are numbered
}

TEST(Search, MissingThumbnailsAreMadeAgainAndEveryThumbnailIsGranted) {
  Surface s;
  std::string image = s.f.file("shot.jpg");
  fake::write_image(image, 40, 800, 600);
  s.add_item(image, "repair me", 1700000000, 0, "imagehash");
  s.add_item(s.f.file("doc.pdf"), "repair me too", 1700000000, 1, "pdfhash");
  std::string thumb = s.f.data + "/thumbnails/imagehash.jpg";
  std::string page_thumb = s.f.data + "/thumbnails/pdfhash-p1.jpg";
  ASSERT_FALSE(fs::exists(thumb));
  std::string answer = s.ok("search", request("repair", "text"));
  EXPECT_EQ(ids(answer).size(), 2u);
  EXPECT_NE(answer.find(R"("thumbnail":")" + thumb + "\""), std::string::npos);
  EXPECT_NE(answer.find(R"("thumbnail":")" + page_thumb + "\""), std::string::npos);
  auto decoded = ASSERT_OK(library::decode(thumb));
  EXPECT_EQ(decoded.width, 480u);
  EXPECT_EQ(decoded.height, 360u);
  EXPECT_FALSE(fs::exists(page_thumb));
  auto grants = s.shell.grants();
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants, (std::vector<std::string>{thumb, page_thumb}));

  s.shell.failures["allow_asset " + page_thumb] = "not allowed";
  EXPECT_EQ(s.error("search", request("repair", "text")), "not allowed");
}

// A query is at most 1,000 characters (not bytes) and 64 words; a longer one is refused with a
// clear message before any search starts. A 10 MB query, refused, holds up no other command.
TEST(Search, QueriesAreBoundedAndAHugeOneHoldsUpNothing) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "alpha beta");
  auto words = [](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += k ? " alpha" : "alpha";
    return out;
  };
  std::string accented;
  for (int k = 0; k < 1000; ++k) accented += "\u00e9";
  const std::string too_long = "Search text is too long: at most 1,000 characters";
  const std::string too_many = "Search text has too many words: at most 64";
  struct Case {
    std::string query;
    std::string error;  // empty: searched
  } cases[] = {
      {std::string(1000, 'a'), ""},
      {std::string(1001, 'a'), too_long},
      {accented, ""},
      {accented + "e", too_long},
      {words(64), ""},
      {words(65), too_many},
      {words(64) + "   \t ", ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty())
      EXPECT_TRUE(s.ok("search", request(c.query, "all")).starts_with(R"({"items":[)")) << c.query.size();
    else
      EXPECT_EQ(s.error("search", request(c.query, "all")), c.error) << c.query.size();
  }
  EXPECT_EQ(ids(s.ok("search", request(words(64), "text"))), std::vector<int64_t>{a});

  // While the huge query is under way (or once it is refused), the status answers at once. The
  // first status opens the read connection, which is not waiting.
  s.ok("status");
  auto huge = s.begin("search", request(std::string(10 << 20, 'q'), "text"));
  do {
    auto status = s.begin("status");
    EXPECT_EQ(status.wait_for(cmdtest::kPromptly), std::future_status::ready);
    EXPECT_TRUE(status.get().starts_with("json {"));
  } while (huge.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
  EXPECT_EQ(huge.get(), "error " + too_long);
}

// Reads never wait behind the writer: while another thread holds the library's writing
// connection (a long write, say), searches and the commands that only read answer at once, the
// ones answered on the main thread among them.
TEST(Search, SearchesAndReadingCommandsDoNotWaitBehindTheWriter) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "alpha beta");
  // The first search and status open the read connections, which is not waiting.
  s.ok("search", request("alpha", "text"));
  s.ok("status");
  std::promise<void> release;
  std::promise<void> held;
  std::thread writer([&] {
    auto db = s.engine.database.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  struct Case {
    const char* command;
    std::string args;
    std::string answer_start;
  } cases[] = {
      {"search", request("alpha", "text"), R"(json {"items":[{"id":)" + std::to_string(a)},
      {"search", request("", "all"), R"(json {"items":[{"id":)" + std::to_string(a)},
      {"status", "{}", "json {"},
      {"settings", "{}", "json {"},
      {"folders", "{}", "json [{"},
      {"ocr_languages", "{}", "json {"},
      {"preview", "{\"id\":" + std::to_string(a) + "}", "json {\"id\":" + std::to_string(a)},
      {"facets", "{}", "json {"},
      {"cleanup", "{\"days\":1}", "json {"},
      {"duplicates", "{}", "json ["},
      {"collections", "{}", "json ["},
      {"collections_of", "{\"id\":" + std::to_string(a) + "}", "json ["},
  };
  std::vector<std::shared_future<std::string>> answers;
  for (const auto& c : cases) {
    answers.push_back(s.begin(c.command, c.args));
    EXPECT_EQ(answers.back().wait_for(cmdtest::kPromptly), std::future_status::ready) << c.command;
  }
  release.set_value();
  writer.join();
  for (size_t k = 0; k < answers.size(); ++k)
    EXPECT_TRUE(answers[k].get().starts_with(cases[k].answer_start)) << cases[k].command << " " << answers[k].get();
}

// A long search holds up no other search: while one search has the searches' connection (a slow
// search in progress), a search sent meanwhile answers.
TEST(Search, ASearchInProgressHoldsUpNoOtherSearch) {
  Surface s;
  int64_t a = s.add_item(s.f.file("a.png"), "alpha beta");
  // The first search opens the searches' connection, which is not waiting.
  s.ok("search", request("alpha", "text"));
  std::promise<void> release;
  std::promise<void> held;
  std::thread slow([&] {
    std::lock_guard busy(s.engine.searching.mutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto normal = s.begin("search", request("alpha", "text"));
  auto listing = s.begin("search", request("", "all"), "quick");
  EXPECT_EQ(normal.wait_for(cmdtest::kPromptly), std::future_status::ready);
  EXPECT_EQ(listing.wait_for(cmdtest::kPromptly), std::future_status::ready);
  release.set_value();
  slow.join();
  EXPECT_EQ(ids(normal.get().substr(5)), std::vector<int64_t>{a});
  EXPECT_EQ(ids(listing.get().substr(5)), std::vector<int64_t>{a});
}

// A row of box-drawing characters: no punctuation, and every trigram the same.
std::string box_row(size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += "\u2500";
  return out;
}

// A separator line pasted into the field costs what a normal query costs: on a library whose items
// hold such lines, a line of 1,000 dashes (or twelve words of 80) is no word to look up, a row of
// 1,000 box-drawing characters is looked up by its beginning, and a normal search sent at the same
// moment answers while each runs. (Looked up as one phrase of all its trigrams, each line took
// seconds here, and the normal search waited behind it.)
TEST(Search, ASeparatorLineCostsWhatANormalQueryCosts) {
  Surface s;
  {
    auto db = s.engine.database.lock();
    sqlite::Transaction tx = testing::must(sqlite::begin(testing::conn(*db)));
    std::string text = "Report " + std::string(300, '-') + " total\n" + std::string(300, '-') + "\n" + box_row(300);
    for (int k = 0; k < 4000; ++k) {
      testing::must(sqlite::execute(
          testing::conn(*db),
          "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,revision,present,kind,page) "
          "VALUES(?1,?2,?3,1,'h',10,10,?4,?5,'[]','r',1,'screenshot',0)",
          s.f.library + "/" + std::to_string(k) + ".png", s.f.library, int64_t(1000 + k), text, fold(text)));
      int64_t id = sqlite::last_insert_rowid(testing::conn(*db));
      testing::must(sqlite::execute(testing::conn(*db), "INSERT INTO image_fts(rowid,text) VALUES(?1,?2)", id, text));
      testing::must(
          sqlite::execute(testing::conn(*db), "INSERT INTO folded_fts(rowid,text) VALUES(?1,?2)", id, fold(text)));
    }
    testing::must(tx.commit());
  }
  s.ok("search", request("report", "text"));
  std::string words;
  for (int k = 0; k < 12; ++k) words += (k ? " " : "") + std::string(80, '-');
  for (const std::string& line : {std::string(1000, '-'), words, box_row(1000)}) {
    auto separator = s.begin("search", request(line, "text"), "quick");
    auto normal = s.begin("search", request("report", "text"));
    EXPECT_EQ(normal.wait_for(std::chrono::seconds(3)), std::future_status::ready) << line.size();
    EXPECT_EQ(separator.wait_for(std::chrono::seconds(3)), std::future_status::ready) << line.size();
    EXPECT_EQ(ids(normal.get().substr(5)).size(), 50u);
    EXPECT_EQ(ids(separator.get().substr(5)).size(), 0u);
  }
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
