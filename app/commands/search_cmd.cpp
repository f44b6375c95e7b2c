// The search command of both search windows. The page searches on every keystroke, so each window
// numbers its searches and one that a newer search of the same window has overtaken before its
// blocking half starts answers an empty list without touching anything. A further page of results
// (an offset above 0) extends the search the window shows rather than starting one: it is not
// numbered, so it neither overtakes the window's newest search nor is overtaken by it.

#include "app/commands/dispatch.hpp"
#include "engine/media/images.hpp"
#include "engine/store/models.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::commands {

namespace {

// The generation of a further page: the counters start at 0 and a search's number is at least 1.
constexpr uint64_t kFurtherPage = 0;

Result<std::vector<SearchItem>> run_search(Handler& h, Engine& engine, const SearchRequest& request, size_t slot,
                                           uint64_t generation) {
  if (generation != kFurtherPage && h.search_generation[slot].load() != generation) return std::vector<SearchItem>{};

  std::vector<VisualScore> visual;
  bool visual_only = request.mode == SearchMode::Visual;
  if (request.mode != SearchMode::Text && !unicode::trim(request.query).empty()) {
    if (!models::ready(engine.models_dir())) {
      if (visual_only) return fail("Download recognition models before visual search");
    } else {
      auto reply = engine.request_in(engine.query_slot, WorkerRole::Query, request::Text{request.query});
      if (reply && reply->embedding) {
        visual = TRY(engine.vectors.lock()->search(*reply->embedding));
      } else if (visual_only) {
        return fail("Visual search is starting. Try again in a moment.");
      }
    }
  }

  std::vector<SearchItem> items = TRY(engine.database.lock()->search(request, visual));
  for (const SearchItem& item : items) {
    bool missing = item.thumbnail.find('\0') != std::string::npos || !h.options.env.stat(item.thumbnail);
    // A PDF page's path names no file, so its thumbnail cannot be made here.
    if (missing && item.page == 0) (void)library::thumbnail(item.path, item.thumbnail);
    TRY(h.shell.windows.allow_asset(item.thumbnail));
  }
  return items;
}

}  // namespace

void search(Handler& h, Request r, Respond respond) {
  size_t slot = r.window == "quick" ? 1 : 0;
  async_command<std::vector<SearchItem>>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, SearchRequest, uint64_t> {
        auto engine = TRY(state(h, r));
        auto request = TRY(arg_search_request(r, "request"));
        uint64_t generation = request.offset > 0 ? kFurtherPage : h.search_generation[slot].fetch_add(1) + 1;
        return std::tuple{engine, request, generation};
      },
      [&h, slot](std::shared_ptr<Engine> engine, SearchRequest request, uint64_t generation) {
        return run_search(h, *engine, request, slot, generation);
      });
}

}  // namespace tavrine::commands
