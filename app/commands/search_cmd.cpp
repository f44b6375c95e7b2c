// The search command of both search windows. The page searches on every keystroke, so each window
// numbers its searches and one that a newer search of the same window has overtaken before its
// blocking half starts answers an empty list without touching anything. A further page of results
// (an offset above 0) extends the search the window shows rather than starting one: it is not
// numbered, so it neither overtakes the window's newest search nor is overtaken by it. The answer
// is the page of items and whether the text lookup stopped at its bound.
//
// A search that needs the query's embedding asks the query worker on that worker's own queue, and
// searches the library on the blocking pool through the searches' own read connections: a worker
// that does not answer holds up only the searches waiting for it, and a long search holds up no
// other command, nor another search, which takes the second connection meanwhile. A query is
// bounded in length and words before anything starts.

#include "app/commands/dispatch.hpp"
#include "engine/media/images.hpp"
#include "engine/store/models.hpp"
#include "engine/store/text_match.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::commands {

namespace {

// Far beyond what a person types or pastes to find a picture (a deep link carries at most 500
// characters, and the full-text lookup reads only a query's first 12 words), and short enough that
// no query makes the lookup slow.
constexpr size_t kMaxQueryCharacters = 1000;
constexpr size_t kMaxQueryWords = 64;

Result<void> check_bounds(const SearchRequest& request) {
  // Characters first: they bound the cost of counting the words.
  if (unicode::count_code_points(request.query) > kMaxQueryCharacters)
    return fail("Search text is too long: at most 1,000 characters");
  if (white_space_pieces(request.query).size() > kMaxQueryWords)
    return fail("Search text has too many words: at most 64");
  return {};
}

// The generation of a further page: the counters start at 0 and a search's number is at least 1.
constexpr uint64_t kFurtherPage = 0;

bool overtaken(Handler& h, size_t slot, uint64_t generation) {
  return generation != kFurtherPage && h.search_generation[slot].load() != generation;
}

// Whether the search asks the query worker for its query's embedding.
bool wants_embedding(const SearchRequest& request) {
  return request.mode != SearchMode::Text && !unicode::trim(request.query).empty();
}

// What the query worker's half found for a search.
struct QueryVector {
  bool overtaken = false;  // a newer search of the window came first; nothing was asked
  bool models_ready = true;
  std::optional<std::vector<float>> embedding;  // none when the worker failed or gave none
};

// The worker's half, on the query worker's queue.
QueryVector query_vector(Handler& h, Engine& engine, const SearchRequest& request, size_t slot, uint64_t generation) {
  QueryVector out;
  if (overtaken(h, slot, generation)) {
    out.overtaken = true;
  } else if (!models::ready(engine.models_dir())) {
    out.models_ready = false;
  } else {
    auto reply = engine.request_in(engine.query_slot, WorkerRole::Query, request::Text{request.query});
    if (reply && reply->embedding) out.embedding = std::move(reply->embedding);
  }
  return out;
}

// The blocking half: the visual scores, the library's answer, thumbnail repair and grants. `asked`
// is the worker's half, when the search has one.
Result<SearchAnswer> run_search(Handler& h, Engine& engine, const SearchRequest& request, size_t slot,
                                uint64_t generation, const std::optional<QueryVector>& asked) {
  if (asked ? asked->overtaken : overtaken(h, slot, generation)) return SearchAnswer{};

  std::vector<VisualScore> visual;
  bool visual_only = request.mode == SearchMode::Visual;
  if (asked) {
    if (!asked->models_ready) {
      if (visual_only) return fail("Download recognition models before visual search");
    } else if (asked->embedding) {
      visual = TRY(engine.vectors.lock()->search(*asked->embedding));
      // Only pictures at or above the floor can count; the rest is left here, outside the lock.
      std::erase_if(visual, [](const VisualScore& s) { return !(s.second >= kVisualFloor); });
    } else if (visual_only) {
      return fail("Visual search is starting. Try again in a moment.");
    }
  }

  SearchAnswer answer;
  {
    ReadLock db = TRY(engine.read_for_search());
    answer = TRY(db->search(request, visual));
  }
  for (const SearchItem& item : answer.items) {
    bool missing = item.thumbnail.find('\0') != std::string::npos || !h.options.env.stat(item.thumbnail);
    // A PDF page's path names no file, so its thumbnail cannot be made here.
    if (missing && item.page == 0) (void)library::thumbnail(item.path, item.thumbnail);
    TRY(h.shell.windows.allow_asset(item.thumbnail));
  }
  return answer;
}

}  // namespace

void search(Handler& h, Request r, Respond respond) {
  size_t slot = r.window == "quick" ? 1 : 0;
  auto read = [&]() -> Args<std::shared_ptr<Engine>, SearchRequest, uint64_t> {
    auto engine = TRY(state(h, r));
    auto request = TRY(arg_search_request(r, "request"));
    TRY(check_bounds(request));
    uint64_t generation = request.offset > 0 ? kFurtherPage : h.search_generation[slot].fetch_add(1) + 1;
    return std::tuple{engine, request, generation};
  };
  auto values = read();
  if (!values) return respond(ErrorAnswer{err(values.error())});
  auto [engine, request, generation] = *std::move(values);
  std::function<Answer(Result<SearchAnswer>)> then = answer_of<SearchAnswer>;
  if (!wants_embedding(request)) {
    return on_blocking<SearchAnswer>(
        h, std::move(respond),
        [&h, engine, request, slot, generation] { return run_search(h, *engine, request, slot, generation, {}); },
        std::move(then));
  }
  on_worker<QueryVector, SearchAnswer>(
      h, WorkerRole::Query, std::move(respond),
      [&h, engine, request, slot, generation] { return query_vector(h, *engine, request, slot, generation); },
      [&h, engine, request, slot, generation](QueryVector asked) {
        return run_search(h, *engine, request, slot, generation, asked);
      },
      std::move(then));
}

}  // namespace tavrine::commands
