// The full-text stage of search: a query as FTS5 phrases and LIKE patterns (user text only ever
// bound, phrases quoted with their quotes doubled, patterns with their wildcards escaped), its hits
// put in date order by whichever way is cheapest for their number, and Database::text_ids.

#include "engine/store/search_text.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "engine/store/text_match.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace text_hits {

namespace {

constexpr size_t kTokenCap = 12;
// Up to this many full-text hits are looked up one by one.
constexpr size_t kLookupHits = 2000;

// Whether the filters take an item; without filters every present item passes.
bool takes(const Allowed* allowed, int64_t id) { return !allowed || allowed->contains(id); }

// A lookup that read one id past the limit keeps the limit and says it was cut.
Hits cut_to_limit(Hits hits) {
  if (hits.ids.size() > kTextIdLimit) {
    hits.ids.resize(kTextIdLimit);
    hits.capped = true;
  }
  return hits;
}

// A query as the full-text tables read it: its long tokens as one MATCH expression of quoted
// phrases, its short ones as LIKE patterns on the text column.
struct TextLookup {
  FullText full;                      // its match is empty when every token is short
  std::vector<std::string> patterns;  // one per short token
  std::string likes;                  // " AND lower(images.<column>) LIKE ? ESCAPE '\'" per pattern

  void bind_patterns(sqlite::Statement& st, int first) const {
    for (const std::string& p : patterns) st.bind(first++, p);
  }
};

// The query in the text form, split at white space into at most kTokenCap tokens. Tokens of three
// or more characters go to the trigram index as quoted phrases, where every character, operators
// and wildcards included, is literal. Shorter ones cannot use trigrams and become LIKE patterns
// with their wildcards escaped. None when the query has no token.
std::optional<TextLookup> text_lookup(std::string_view query, TextForm form) {
  bool folded = form == TextForm::Folded;
  std::string q = folded ? fold(query) : unicode::to_lower(query);
  // SQLite reads FTS5 queries and LIKE patterns as C strings: a NUL would cut a quoted phrase
  // short (a syntax error) or a pattern (a wider match). Recognised text holds no NUL, so the
  // replacement character, which matches the same nothing, takes its place.
  for (size_t at = q.find('\0'); at != std::string::npos; at = q.find('\0', at)) q.replace(at, 1, "\uFFFD");
  std::vector<std::string_view> tokens = white_space_pieces(q);
  if (tokens.size() > kTokenCap) tokens.resize(kTokenCap);
  if (tokens.empty()) return std::nullopt;

  TextLookup lookup;
  for (std::string_view token : tokens) {
    if (unicode::count_code_points(token) >= 3) {
      std::string& match = lookup.full.match;
      if (!match.empty()) match += " AND ";
      match += '"';
      for (char c : token) {
        if (c == '"') match += '"';
        match += c;
      }
      match += '"';
    } else {
      std::string pattern = "%";
      for (char c : token) {
        if (c == '\\')
          pattern += "\\\\";
        else if (c == '%')
          pattern += "\\%";
        else if (c == '_')
          pattern += "\\_";
        else
          pattern += c;
      }
      pattern += '%';
      lookup.patterns.push_back(std::move(pattern));
    }
  }
  lookup.full.table = folded ? "folded_fts" : "image_fts";
  std::string column = folded ? "folded" : "text";
  for (size_t k = 0; k < lookup.patterns.size(); ++k)
    lookup.likes += " AND lower(images." + column + ") LIKE ? ESCAPE '\\'";
  return lookup;
}

// Only short tokens: the present items matching every pattern, newest first. The browse index
// gives them in that order, so the walk stops once the limit is passed.
Result<Hits> ids_by_patterns(sqlite::Connection& conn, const TextLookup& lookup, const Allowed* allowed) {
  Hits out;
  sqlite::Statement st = TRY(
      sqlite::cached(conn, "SELECT id FROM images WHERE present=1" + lookup.likes + " ORDER BY mtime DESC,id DESC"));
  lookup.bind_patterns(st, 1);
  while (out.ids.size() <= kTextIdLimit && TRY(st.step()))
    if (int64_t id = st.i64(0); takes(allowed, id)) out.ids.push_back(id);
  return cut_to_limit(std::move(out));
}

// Whether a hit is a present item that also holds the query's short tokens; its mtime when so.
struct ShortTokenCheck {
  sqlite::Statement check;
  const TextLookup& lookup;

  Result<std::optional<int64_t>> mtime_of(int64_t id) {
    check.reset();
    check.bind(1, id);
    lookup.bind_patterns(check, 2);
    if (!TRY(check.step())) return std::optional<int64_t>{};
    return std::optional<int64_t>{check.i64(0)};
  }
};

Result<ShortTokenCheck> short_token_check(sqlite::Connection& conn, const TextLookup& lookup) {
  sqlite::Statement check =
      TRY(sqlite::cached(conn, "SELECT mtime FROM images WHERE id=?1 AND present=1" + lookup.likes));
  return ShortTokenCheck{std::move(check), lookup};
}

// Joining every full-text hit to its row and sorting them all costs about as much per hit as
// walking some sixteen items of the browse index newest first; the walk stops once the limit is
// reached, after about limit x items / hits steps. So many hits are intersected with the walk,
// few are joined, and a few are cheaper still to look up than to match a second time in a join.
Result<Database::HitOrder> cheapest_order(sqlite::Connection& conn, size_t hits) {
  if (hits <= kLookupHits) return Database::HitOrder::Lookup;
  int64_t items = TRY(sqlite::query_row(conn, "SELECT ifnull(max(id),0) FROM images",
                                        [](const sqlite::Statement& st) { return st.i64(0); }));
  double h = static_cast<double>(hits);
  return h * h * 16 > static_cast<double>(kTextIdLimit) * static_cast<double>(items) ? Database::HitOrder::Walk
                                                                                     : Database::HitOrder::Join;
}

// Each hit looked up by its id, then sorted newest first.
Result<Hits> ids_by_lookup(const std::vector<int64_t>& hits, ShortTokenCheck& holds, const Allowed* allowed) {
  std::vector<std::pair<int64_t, int64_t>> found;  // (mtime, id), sorted newest first
  for (int64_t id : hits) {
    if (!takes(allowed, id)) continue;
    if (auto mtime = TRY(holds.mtime_of(id))) found.emplace_back(*mtime, id);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  Hits out;
  out.capped = found.size() > kTextIdLimit;
  if (out.capped) found.resize(kTextIdLimit);
  out.ids.reserve(found.size());
  for (const auto& entry : found) out.ids.push_back(entry.second);
  return out;
}

// The hits matched again, joined to their rows and sorted by the database.
Result<Hits> ids_by_join(sqlite::Connection& conn, const TextLookup& lookup, const Allowed* allowed) {
  // CROSS JOIN keeps the full-text table as the outer loop: with the browse index, the planner
  // would otherwise walk every item and probe the full-text table once for each.
  const std::string& table = lookup.full.table;
  sqlite::Statement st = TRY(sqlite::cached(
      conn, "SELECT images.id FROM " + table + " CROSS JOIN images ON images.id=" + table + ".rowid WHERE " + table +
                " MATCH ? AND present=1" + lookup.likes + " ORDER BY mtime DESC,id DESC"));
  st.bind(1, lookup.full.match);
  lookup.bind_patterns(st, 2);
  Hits out;
  while (out.ids.size() <= kTextIdLimit && TRY(st.step()))
    if (int64_t id = st.i64(0); takes(allowed, id)) out.ids.push_back(id);
  return cut_to_limit(std::move(out));
}

// The present items walked newest first, kept when they are hits, until the limit.
Result<Hits> ids_by_walk(sqlite::Connection& conn, const TextLookup& lookup, const std::vector<int64_t>& hits,
                         ShortTokenCheck& holds, const Allowed* allowed) {
  Hits out;
  sqlite::Statement walk =
      TRY(sqlite::cached(conn, "SELECT id FROM images WHERE present=1 ORDER BY mtime DESC,id DESC"));
  while (out.ids.size() <= kTextIdLimit && TRY(walk.step())) {
    int64_t id = walk.i64(0);
    if (!std::binary_search(hits.begin(), hits.end(), id) || !takes(allowed, id)) continue;
    if (!lookup.patterns.empty() && !TRY(holds.mtime_of(id))) continue;
    out.ids.push_back(id);
  }
  return cut_to_limit(std::move(out));
}

// The present hits in date order, placed by the memo's order instead of by their rows.
Hits ids_by_place(const std::vector<int64_t>& hits, const Places& place, const Allowed* allowed) {
  std::vector<std::pair<uint32_t, int64_t>> found;  // (place newest first, id)
  found.reserve(hits.size());
  for (int64_t id : hits)
    if (uint32_t p = place.at(id); p != Places::kNone && takes(allowed, id)) found.emplace_back(p, id);
  Hits out;
  out.capped = found.size() > kTextIdLimit;
  if (out.capped) {
    std::nth_element(found.begin(), found.begin() + kTextIdLimit, found.end());
    found.resize(kTextIdLimit);
  }
  std::sort(found.begin(), found.end());
  out.ids.reserve(found.size());
  for (const auto& entry : found) out.ids.push_back(entry.second);
  return out;
}

}  // namespace

std::optional<FullText> full_text_of(std::string_view query, TextForm form) {
  std::optional<TextLookup> lookup = text_lookup(query, form);
  if (!lookup || lookup->full.match.empty()) return std::nullopt;
  return std::move(lookup->full);
}

Result<std::vector<int64_t>> full_text_hits(sqlite::Connection& conn, const FullText& full) {
  std::vector<int64_t> hits;
  sqlite::Statement st = TRY(
      sqlite::cached(conn, "SELECT rowid FROM " + full.table + " WHERE " + full.table + " MATCH ?1 ORDER BY rowid"));
  st.bind(1, full.match);
  while (TRY(st.step())) hits.push_back(st.i64(0));
  return hits;
}

Result<Hits> matching_ids(sqlite::Connection& conn, std::string_view query, TextForm form, Database::HitOrder order,
                          SearchMemo& memo, const Allowed* allowed, std::optional<std::vector<int64_t>> read_hits) {
  std::optional<TextLookup> lookup = text_lookup(query, form);
  if (!lookup) return Hits{};
  if (lookup->full.match.empty()) return ids_by_patterns(conn, *lookup, allowed);

  std::vector<int64_t> hits = read_hits ? *std::move(read_hits) : TRY(full_text_hits(conn, lookup->full));
  // Without short words to check, the memo's date order places the hits; reading that order
  // costs about as much as one walk, so it is read for many hits and reused for any number.
  if (order == Database::HitOrder::Cheaper && lookup->patterns.empty() && (memo.loaded || hits.size() > kLookupHits)) {
    TRY(load(conn, memo));
    return ids_by_place(hits, memo.place, allowed);
  }
  // A hit must also hold the query's short words.
  ShortTokenCheck holds = TRY(short_token_check(conn, *lookup));
  if (order == Database::HitOrder::Cheaper) order = TRY(cheapest_order(conn, hits.size()));
  switch (order) {
    case Database::HitOrder::Lookup:
    case Database::HitOrder::Cheaper:
      return ids_by_lookup(hits, holds, allowed);
    case Database::HitOrder::Join:
      return ids_by_join(conn, *lookup, allowed);
    case Database::HitOrder::Walk:
      return ids_by_walk(conn, *lookup, hits, holds, allowed);
  }
  return Hits{};
}

}  // namespace text_hits

Result<std::vector<int64_t>> Database::text_ids(std::string_view query, TextForm form, HitOrder order) {
  SearchMemo* kept = TRY(fresh_memo(*this, lasting_for(*this)));
  return TRY(text_hits::matching_ids(conn, query, form, order, *kept, nullptr)).ids;
}

}  // namespace tavrine
