// Search from request to page: the request's filters and the candidates that pass them, a blank
// query's listing, the stages run in order (full-text lookups in engine/store/search_text, the
// evidence and its fusion in engine/store/search_rank), and reading what the requested page shows.
// Every stage is bounded (token, row and verification caps), and user text reaches SQL only as
// bound parameters.
//
// A search reads only what its page needs: what every query would read again (the candidate
// list, the date order of the present items, the tagged items) is kept in step with the library
// (engine/store/search_memo), text hits are checked only as they come near the page, and the
// folded-text lookup runs ahead on a second connection while the plain one runs here
// (engine/store/search_ahead), and is given up when it could add only items that rank behind a
// full page.

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <unordered_map>

#include "engine/store/db.hpp"
#include "engine/store/search_ahead.hpp"
#include "engine/store/search_memo.hpp"
#include "engine/store/search_rank.hpp"
#include "engine/store/search_text.hpp"
#include "engine/store/text_match.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

using ranking::Label;
using ranking::Ranked;

constexpr uint64_t kMaxPage = 100;
// The first block of a search's arena: enough for the tables of a few thousand text hits.
constexpr size_t kArenaStart = size_t{256} << 10;

// The present items that pass the request's filters, bound as ?1 to ?7 in the order of `Filters`
// (a folder is compared by its bytes, so no character in it acts as a wildcard); the listing's
// order is appended.
constexpr std::string_view kCandidates =
    "SELECT id,vector_slot FROM images WHERE present=1 AND (?1 IS NULL OR (substr(path,1,length(?1))=?1 AND "
    "substr(path,length(?1)+1,1) IN ('/','\\'))) AND (?2 IS NULL OR mtime>=?2) AND (?3 IS NULL OR mtime<=?3) AND "
    "(?4=0 OR favorite=1) AND (?5 IS NULL OR id IN (SELECT image_id FROM members WHERE collection_id=?5)) AND "
    "(?6 IS NULL OR kind=?6 OR (?6='screenshot' AND kind='capture')) AND (?7 IS NULL OR category=?7) ORDER BY ";

// The request's filters as the candidate statement binds them, and its page size.
struct Filters {
  std::optional<std::string> folder;  // without trailing separators
  std::string_view order;             // the ORDER BY of the candidates
  std::string_view listing;           // the ORDER BY of a blank query's listing
  std::optional<std::string> kind;
  std::optional<std::string> category;
  uint64_t page_size = 1;
};

Filters filters_of(const SearchRequest& req) {
  Filters f;
  if (req.folder) {
    std::string folder = unicode::lossy(*req.folder);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    f.folder = std::move(folder);
  }
  switch (req.sort) {
    case SortOrder::Newest:
      f.order = "mtime DESC,id DESC";
      // The pages of one document share its time: a listing shows them in page order. Only the
      // listing, which reads just its page, pays for the column that the browse index lacks.
      f.listing = "mtime DESC,page ASC,id DESC";
      break;
    case SortOrder::Name:
      f.order = "lower(path) ASC,id ASC";
      break;
    case SortOrder::Size:
      f.order = "size DESC,id DESC";
      break;
    case SortOrder::Oldest:
      f.order = "mtime ASC,id ASC";
      f.listing = "mtime ASC,page ASC,id ASC";
      break;
  }
  if (f.listing.empty()) f.listing = f.order;
  if (req.kind) f.kind = std::string(kind_name(*req.kind));
  if (req.category && !req.category->empty()) f.category = req.category;
  f.page_size = std::clamp<uint64_t>(req.limit, 1, kMaxPage);
  return f;
}

// The present items that pass the filters, in the listing's order. A listing (`blank`) needs only
// its page; reading stops once it is complete.
Result<std::vector<Candidate>> candidates(sqlite::Connection& conn, const SearchRequest& req, const Filters& f,
                                          bool blank) {
  std::vector<Candidate> out;
  sqlite::Statement s = TRY(sqlite::cached(conn, std::string(kCandidates) + std::string(blank ? f.listing : f.order)));
  s.bind_all(f.folder, req.after, req.before, req.favorite, req.collection, f.kind, f.category);
  uint64_t row = 0;
  while (TRY(s.step())) {
    if (blank && row++ < req.offset) continue;
    out.push_back(Candidate{s.i64(0), s.opt_i64(1)});
    if (blank && out.size() == f.page_size) break;
  }
  return out;
}

// The items of a listing, without their regions and text.
Result<std::vector<SearchItem>> listing(Database& db, const std::vector<Candidate>& page) {
  std::vector<SearchItem> out;
  for (const Candidate& c : page) {
    out.push_back(TRY(db.item(c.id, Database::ItemParts::Card)));
  }
  return out;
}

// Whether a ranking includes the near matches.
enum class Near { Skipped, Gathered };

// The requested page of ranked items, each with its label and score and, unless found by its
// picture alone, only the regions that hold a word of the query.
// Items that ranking made already from the rows it read are taken from `shown`.
Result<std::vector<SearchItem>> result_page(Database& db, const Ranked& order, const SearchRequest& req,
                                            uint64_t page_size, const std::vector<std::string>& words,
                                            std::pmr::unordered_map<int64_t, SearchItem>& shown) {
  std::vector<SearchItem> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(page_size, order.size())));
  for (uint64_t k = req.offset; k < order.size() && out.size() < page_size; ++k) {
    const auto& [id, entry] = order[static_cast<size_t>(k)];
    bool visual_only = entry.label == Label::Visual;
    auto made = visual_only ? shown.end() : shown.find(id);
    SearchItem item = made != shown.end() ? std::move(made->second)
                      : visual_only       ? TRY(db.item(id, Database::ItemParts::Card))
                                          : TRY(db.item(id, words));
    item.match_type = ranking::label_name(entry.label);
    item.score = entry.score;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<SearchAnswer> Database::search(const SearchRequest& req, std::span<const VisualScore> visual,
                                      Checking checking) {
  if (req.mode == SearchMode::Unknown) return fail("Unknown search mode");
  Filters filters = filters_of(req);
  bool blank = unicode::trim(req.query).empty();
  if (blank) return SearchAnswer{TRY(listing(*this, TRY(candidates(conn, req, filters, blank)))), false};

  // One read transaction for the whole search: every statement sees the same library, and the
  // thousands of row reads below skip taking and releasing the file's read lock one by one. A
  // transaction the caller holds already serves as well.
  Lasting lasting = lasting_for(*this);
  // The folded-text lookup starts ahead on its own connection, so that a search needing it waits
  // for the slower of the two lookups, not their sum. The plain way, and a search inside a
  // transaction of the caller's (whose writes the other connection cannot see), look up alone.
  std::optional<text_hits::FullText> folded_full;
  if (req.mode != SearchMode::Visual && checking == Checking::AsNeeded && lasting == Lasting::Yes)
    folded_full = text_hits::full_text_of(req.query, TextForm::Folded);
  LookAhead* looking = nullptr;
  if (folded_full) {
    if (!ahead && !root.empty()) ahead = look_ahead::make(root);
    looking = ahead.get();
    if (looking) look_ahead::start(*looking, *std::move(folded_full));
  }
  sqlite::Transaction reading = TRY(sqlite::begin_unless_open(conn));
  // Checking every hit also reads everything afresh: the plain way, that the kept one must match.
  if (checking == Checking::Every) memo.reset();
  // One memo serves the whole search, even should the library change meanwhile.
  SearchMemo* kept = TRY(fresh_memo(*this, lasting));
  CandidateKey key{filters.folder, req.after,    req.before,       req.favorite,
                   req.collection, filters.kind, filters.category, std::string(filters.order)};
  // Without filters, the candidates in date order are the kept items themselves; with them, the
  // list read for the same filters is kept until the library changes.
  bool unfiltered = !filters.folder && !req.after && !req.before && !req.favorite && !req.collection && !filters.kind &&
                    !filters.category;
  bool from_items =
      unfiltered && (req.sort == SortOrder::Newest || req.sort == SortOrder::Oldest) && checking == Checking::AsNeeded;
  Allowed allowed;
  if (from_items) {
    TRY(load(conn, *kept));
    allowed.place = &kept->place;
  } else {
    if (kept->key != key) {
      kept->key.reset();
      kept->candidates = TRY(candidates(conn, req, filters, blank));
      std::vector<int64_t> candidate_ids;
      candidate_ids.reserve(kept->candidates.size());
      for (const Candidate& c : kept->candidates) candidate_ids.push_back(c.id);
      kept->allowed = IdSet{};
      kept->allowed.build(candidate_ids);
      kept->key = std::move(key);
    }
    allowed.set = &kept->allowed;
  }
  std::vector<std::string> words = query_words(req.query);
  // The lookups take only the items the filters take; without filters, every present item, which
  // they need not ask about one by one.
  const Allowed* filtered = from_items ? nullptr : &allowed;

  uint64_t front =
      req.offset + std::min<uint64_t>(filters.page_size, std::numeric_limits<uint64_t>::max() - req.offset);
  text_hits::Hits plain;
  if (req.mode != SearchMode::Visual)
    plain = TRY(text_hits::matching_ids(conn, req.query, TextForm::Plain, HitOrder::Cheaper, *kept, filtered));
  const std::vector<int64_t>& exact = plain.ids;
  // The tag and visual hits are the same for both rankings below.
  std::vector<int64_t> tagged;
  if (req.mode != SearchMode::Visual) tagged = TRY(ranking::tag_hits(conn, *kept, allowed, words));
  ranking::VisualHits pictured;
  if (req.mode != SearchMode::Text && !visual.empty()) {
    // A filtered list in date order is the kept items in that order, those the filters take: its
    // pictures are found by slot too, rather than by scoring every record for every candidate.
    bool dated = req.sort == SortOrder::Newest || req.sort == SortOrder::Oldest;
    if (!from_items && !(dated && checking == Checking::AsNeeded)) {
      pictured = ranking::visual_hits(kept->candidates, visual);
    } else {
      TRY(load(conn, *kept));
      pictured = ranking::visual_hits(
          *kept, req.sort == SortOrder::Oldest ? ranking::ItemOrder::OldestFirst : ranking::ItemOrder::NewestFirst,
          visual, from_items ? nullptr : &allowed);
    }
  }
  // Every table of the search comes from one arena, freed at once when the search ends.
  std::pmr::monotonic_buffer_resource arena(kArenaStart);
  std::pmr::unordered_map<int64_t, bool> word_checks(&arena);
  std::pmr::unordered_map<int64_t, SearchItem> shown(&arena);
  // Near matches are weak evidence and change no strong entry (nor whether pictures alone are
  // damped): when the page holds only strong items without them, they cannot change it, and the
  // folded-text lookup is left out. Otherwise the page is ranked again with them. Strong items
  // come only from tag and checked text hits: with fewer of those than the page holds, the first
  // ranking could not have been the answer.
  bool too_few_strong = tagged.size() + std::min(exact.size(), ranking::kVerifiedRange) < front;
  for (Near near_step : {Near::Skipped, Near::Gathered}) {
    if (near_step == Near::Skipped && (checking == Checking::Every || req.mode == SearchMode::Visual || too_few_strong))
      continue;
    ranking::Evidence table(&arena);
    ranking::Verifier verifier{conn,
                               words,
                               req.query,
                               word_checks,
                               std::pmr::unordered_map<int64_t, ranking::Unchecked>(&arena),
                               std::pmr::vector<int64_t>(&arena),
                               this,
                               &shown};
    if (req.mode != SearchMode::Visual) {
      ranking::tag_evidence(tagged, table);
      TRY(ranking::text_evidence(exact, allowed, checking, verifier, table));
      if (near_step == Near::Gathered) {
        std::optional<std::vector<int64_t>> read_ahead;
        if (looking) {
          // Ranking checks the text hits that fill the page first: that is done while the
          // folded-text lookup runs on, rather than after waiting for it.
          TRY(ranking::check_ahead(verifier, table, static_cast<size_t>(front), req.offset == 0));
          read_ahead = look_ahead::take(*looking, conn);
        }
        std::vector<int64_t> near = TRY(text_hits::matching_ids(conn, req.query, TextForm::Folded, HitOrder::Cheaper,
                                                                *kept, filtered, std::move(read_ahead)))
                                        .ids;
        TRY(ranking::near_evidence(near, allowed, checking, verifier, table));
      }
    }
    if (req.mode != SearchMode::Text && !visual.empty())
      ranking::visual_evidence(pictured, TRY(ranking::damped(req.mode, verifier, table)), verifier, table);
    Ranked order = TRY(ranking::ranked_front(table, req.mode, front, verifier, req.offset));
    bool all_strong = order.size() == front && std::all_of(order.begin(), order.end(), [](const auto& e) {
                        return ranking::strong(e.second.label);
                      });
    if (near_step == Near::Skipped && all_strong && looking) look_ahead::cancel(*looking);
    if (near_step == Near::Gathered || all_strong)
      return SearchAnswer{TRY(result_page(*this, order, req, filters.page_size, words, shown)), plain.capped};
  }
  return SearchAnswer{};
}

// The read-ahead at start: the look-ahead's connection and thread, and what searches keep.
Result<void> Database::warm_searches(std::stop_token stop) {
  if (sqlite::in_transaction(conn)) return {};
  if (!ahead && !root.empty()) ahead = look_ahead::make(root);
  SearchMemo* kept = TRY(fresh_memo(*this, Lasting::Yes));
  TRY(load(conn, *kept, stop));
  if (kept->loaded) (void)tagged_items(*kept);
  return {};
}

}  // namespace tavrine
