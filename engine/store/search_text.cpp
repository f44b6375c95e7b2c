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

// The first `n` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, at);
}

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

// A phrase of this many characters or fewer is looked up whole. A longer word is looked up by its
// beginning and then found in the text of each hit: the index matches a phrase by every trigram
// in it, and a pasted line of thousands (a row of box-drawing characters, each trigram the same)
// took seconds.
constexpr size_t kPhraseCharacters = 16;

// A query as the full-text tables read it: its words of three or more characters as one MATCH
// expression of quoted phrases, its short ones as LIKE patterns on the text column, and its words
// too long for a phrase as texts each hit must hold.
struct TextLookup {
  FullText full;                        // its match is empty when every token is short
  std::vector<std::string> patterns;    // one per short token
  std::string likes;                    // " AND lower(images.<column>) LIKE ? ESCAPE '\'" per pattern
  std::vector<std::string> long_words;  // in the text form, found in each hit's text
  std::string column;                   // the column of the text form
  bool folded = false;                  // whether that column is the folded text, lower-cased already

  void bind_patterns(sqlite::Statement& st, int first) const {
    for (const std::string& p : patterns) st.bind(first++, p);
  }
  // Whether a full-text hit needs a look at its row besides.
  bool checks_rows() const { return !patterns.empty() || !long_words.empty(); }
};

// The query's words (`query_words`) in the text form, at most kTokenCap of them. Tokens of three
// or more characters go to the trigram index as quoted phrases, where every character, operators
// and wildcards included, is literal. Shorter ones cannot use trigrams and become LIKE patterns
// with their wildcards escaped. None when the query has no word: punctuation alone, such as a
// separator line, looks nothing up.
std::optional<TextLookup> text_lookup(std::string_view query, TextForm form) {
  bool folded = form == TextForm::Folded;
  std::vector<std::string> tokens = query_words(query);
  if (tokens.size() > kTokenCap) tokens.resize(kTokenCap);
  if (tokens.empty()) return std::nullopt;
  for (std::string& token : tokens) {
    if (folded) token = fold(token);
    // SQLite reads FTS5 queries and LIKE patterns as C strings: a NUL would cut a quoted phrase
    // short (a syntax error) or a pattern (a wider match). Recognised text holds no NUL, so the
    // replacement character, which matches the same nothing, takes its place.
    for (size_t at = token.find('\0'); at != std::string::npos; at = token.find('\0', at))
      token.replace(at, 1, "\uFFFD");
  }

  TextLookup lookup;
  for (std::string_view token : tokens) {
    if (size_t length = unicode::count_code_points(token); length >= 3) {
      std::string_view phrase = token;
      if (length > kPhraseCharacters) {
        lookup.long_words.emplace_back(token);
        phrase = first_characters(token, kPhraseCharacters);
      }
      std::string& match = lookup.full.match;
      if (!match.empty()) match += " AND ";
      match += '"';
      for (char c : phrase) {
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
  lookup.column = folded ? "folded" : "text";
  lookup.folded = folded;
  const std::string& column = lookup.column;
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

// Whether a hit is a present item that also holds the query's short tokens and its long words;
// its mtime when so.
struct ShortTokenCheck {
  sqlite::Statement check;
  const TextLookup& lookup;
  std::string lower;

  Result<std::optional<int64_t>> mtime_of(int64_t id) {
    check.reset();
    check.bind(1, id);
    lookup.bind_patterns(check, 2);
    if (!TRY(check.step())) return std::optional<int64_t>{};
    if (!lookup.long_words.empty()) {
      std::string_view text = check.text_view(1);
      if (!lookup.folded) {
        bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        lower = ascii ? unicode::ascii_lower(text) : unicode::to_lower(text);
        text = lower;
      }
      for (const std::string& word : lookup.long_words)
        if (text.find(word) == std::string_view::npos) return std::optional<int64_t>{};
    }
    return std::optional<int64_t>{check.i64(0)};
  }
};

Result<ShortTokenCheck> short_token_check(sqlite::Connection& conn, const TextLookup& lookup) {
  std::string text = lookup.long_words.empty() ? "" : "," + lookup.column;
  sqlite::Statement check =
      TRY(sqlite::cached(conn, "SELECT mtime" + text + " FROM images WHERE id=?1 AND present=1" + lookup.likes));
  return ShortTokenCheck{std::move(check), lookup, {}};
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
    if (lookup.checks_rows() && !TRY(holds.mtime_of(id))) continue;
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
  if (order == Database::HitOrder::Cheaper && !lookup->checks_rows() && (memo.loaded || hits.size() > kLookupHits)) {
    TRY(load(conn, memo));
    return ids_by_place(hits, memo.place, allowed);
  }
  // A hit must also hold the query's short words.
  ShortTokenCheck holds = TRY(short_token_check(conn, *lookup));
  if (order == Database::HitOrder::Cheaper) order = TRY(cheapest_order(conn, hits.size()));
  // The join matches only phrases: long words are found in each hit's text, one by one.
  if (order == Database::HitOrder::Join && !lookup->long_words.empty()) order = Database::HitOrder::Lookup;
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
