// Search: filtering the library by the request, gathering tag, full-text, near and visual
// evidence, and fusing it by reciprocal rank into one ordered page. Every stage is bounded (token,
// row and verification caps), and user text reaches SQL only as bound parameters: FTS5 phrases
// are quoted with their quotes doubled and LIKE patterns escape their wildcards.
//
// A search reads only what its page needs: what every query would read again (the candidate
// list, the date order of the present items, the tagged items) is kept in step with the library
// (engine/search_memo), text hits are checked only as they come near the page, and the
// folded-text lookup is skipped when it could add only items that rank behind a full page.

#include "engine/store/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <ranges>
#include <unordered_map>
#include <unordered_set>

#include "engine/store/db.hpp"
#include "engine/store/search_memo.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

constexpr float kFusion = 60.0f;
constexpr float kTagScore = 1.0f / 60.0f;
constexpr float kTextWeight = 1.0f;
constexpr float kPartialWeight = 0.4f;
constexpr size_t kVerifiedRange = 2000;
constexpr float kNearWeight = 0.5f;
constexpr size_t kNearRange = 500;
constexpr float kVisualFloor = 0.2f;
constexpr float kVisualBand = 0.06f;
constexpr size_t kVisualRange = 200;
constexpr float kVisualDamping = 0.25f;
constexpr size_t kTokenCap = 12;
constexpr uint64_t kMaxPage = 100;

// Text and folded ids share one statement shape: the full-text table and the column differ.
constexpr std::string_view kCandidates =
    "SELECT id,vector_slot FROM images WHERE present=1 AND (?1 IS NULL OR (substr(path,1,length(?1))=?1 AND "
    "substr(path,length(?1)+1,1) IN ('/','\\'))) AND (?2 IS NULL OR mtime>=?2) AND (?3 IS NULL OR mtime<=?3) AND "
    "(?4=0 OR favorite=1) AND (?5 IS NULL OR id IN (SELECT image_id FROM members WHERE collection_id=?5)) AND "
    "(?6 IS NULL OR kind=?6 OR (?6='screenshot' AND kind='capture')) AND (?7 IS NULL OR category=?7) ORDER BY ";

enum class Label { Tag, Text, Partial, Near, Visual, Both };

std::string_view label_name(Label l) {
  switch (l) {
    case Label::Tag:
      return "tag";
    case Label::Text:
      return "text";
    case Label::Partial:
      return "partial";
    case Label::Near:
      return "near";
    case Label::Visual:
      return "visual";
    case Label::Both:
      return "both";
  }
  return "";
}

bool strong(Label l) { return l == Label::Tag || l == Label::Text || l == Label::Both; }

struct Entry {
  float score = 0;
  Label label = Label::Visual;
};

float rank_score(float weight, size_t rank) { return weight / (static_cast<float>(rank) + kFusion); }

// A key whose integer order is the IEEE total order of the float.
int32_t total_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Splits valid UTF-8 at every character for which `is_break` holds. With `keep_empty` the pieces
// between adjacent breaks and at both ends are kept even when empty. Recognised text is mostly
// ASCII, which is walked byte by byte without decoding.
template <class Pred>
std::vector<std::string_view> split(std::string_view s, Pred is_break, bool keep_empty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  auto cut = [&](size_t at, size_t next) {
    if (keep_empty || at > start) out.push_back(s.substr(start, at - start));
    start = next;
  };
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (size_t at = 0; at < s.size(); ++at)
      if (is_break(static_cast<char32_t>(s[at]))) cut(at, at + 1);
  } else {
    size_t at = 0;
    for (char32_t c : unicode::code_points(s)) {
      size_t len = utf8_length(c);
      if (is_break(c)) cut(at, at + len);
      at += len;
    }
  }
  cut(s.size(), s.size());
  return out;
}

// Scripts written without spaces between words, where a word can only be found as a substring.
bool spaceless_script(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The items that pass a request's filters: the kept present items, or a filtered candidate list.
struct Allowed {
  const IdSet* set = nullptr;
  const Places* place = nullptr;

  bool contains(int64_t id) const { return set ? set->contains(id) : place->at(id) != Places::kNone; }
};

// Similarity by vector slot; the later pair wins when a slot repeats. A missing slot reads NaN.
struct SlotScores {
  std::vector<float> dense;
  std::unordered_map<uint64_t, float> sparse;

  explicit SlotScores(std::span<const VisualScore> scores) {
    uint64_t hi = 0;
    for (const auto& [slot, sim] : scores) hi = std::max(hi, slot);
    if (!scores.empty() && hi <= 2 * static_cast<uint64_t>(scores.size()) + 65536) {
      dense.assign(static_cast<size_t>(hi + 1), std::numeric_limits<float>::quiet_NaN());
      for (const auto& [slot, sim] : scores) dense[static_cast<size_t>(slot)] = sim;
    } else {
      for (const auto& [slot, sim] : scores) sparse[slot] = sim;
    }
  }
  float at(int64_t slot) const {
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    if (slot < 0) return none;
    auto s = static_cast<uint64_t>(slot);
    if (!dense.empty()) return s < dense.size() ? dense[static_cast<size_t>(s)] : none;
    auto it = sparse.find(s);
    return it == sparse.end() ? none : it->second;
  }
};

Result<std::string> plain_text(sqlite::Connection& conn, int64_t id) {
  return sqlite::query_row(
      conn, "SELECT text FROM images WHERE id=?1", [](const sqlite::Statement& s) { return s.text(0); }, id);
}

bool contains_all(std::string_view haystack, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string_view::npos; });
}

}  // namespace

std::string fold(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  // The single-character maps neither produce nor consume "r" or "n", so the final "rn" pass can
  // run in the same sweep over the original characters.
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    if (c == 'r' && i + 1 < lower.size() && lower[i + 1] == 'n') {
      out += 'm';
      ++i;
      continue;
    }
    switch (c) {
      case '0':
        c = 'o';
        break;
      case '1':
      case '|':
        c = 'l';
        break;
      case '5':
        c = 's';
        break;
      case '8':
        c = 'b';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

bool is_separator(char32_t c) {
  // Verification splits thousands of texts per search: answer ASCII without asking ICU. Its
  // white space is tab to carriage return and the space; everything else printable and
  // non-alphanumeric is punctuation.
  if (c < 0x80) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  }
  if ((c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || c == 0x964 || c == 0x965 || (c >= 0x2000 && c <= 0x206F) ||
      (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) {
    return true;
  }
  return unicode::is_white_space(c);
}

std::vector<std::string> query_words(std::string_view query) {
  std::string lower = unicode::to_lower(query);
  std::vector<std::string> out;
  for (std::string_view w : split(
           lower, [](char32_t c) { return unicode::is_white_space(c); }, false))
    out.emplace_back(w);
  return out;
}

bool word_match(const std::vector<std::string>& words, std::string_view text) {
  if (words.empty()) return true;
  std::string lower = unicode::to_lower(text);
  std::vector<std::string_view> tokens = split(
      lower, [](char32_t c) { return is_separator(c); }, false);
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& word = words[k];
    std::u32string chars = unicode::code_points(word);
    if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return is_separator(c) || spaceless_script(c); })) {
      if (lower.find(word) == std::string::npos) return false;
      continue;
    }
    if (tokens.empty()) return false;
    // The last word may still be being typed, so a long enough one matches as a prefix.
    bool prefix = k + 1 == words.size() && chars.size() >= 4;
    bool found = std::any_of(tokens.begin(), tokens.end(),
                             [&](std::string_view t) { return t == word || (prefix && t.starts_with(word)); });
    if (!found) return false;
  }
  return true;
}

bool near_match(std::string_view query, std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::string> words = query_words(query);
  std::vector<std::string_view> pieces;
  bool split_done = false;
  for (const std::string& word : words) {
    if (lower.find(word) != std::string::npos) continue;
    std::u32string chars = unicode::code_points(word);
    size_t n = chars.size();
    if (n < 4) return false;
    size_t allowed = n < 8 ? 1 : 2;
    if (!split_done) {
      pieces = split(
          lower, [](char32_t c) { return is_separator(c); }, true);
      split_done = true;
    }
    std::string folded = fold(word);
    bool found = false;
    for (std::string_view piece : pieces) {
      // The edit distance is at least the difference in length: skip pieces that cannot qualify
      // before folding them.
      size_t m = unicode::count_code_points(piece);
      if (m + allowed < n || m > n + allowed) continue;
      if (fold(piece) != folded) continue;
      if (edit_distance(unicode::code_points(piece), chars) <= allowed) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

namespace {

// At most this many ids come back from one text lookup.
constexpr size_t kTextIdLimit = 5000;
// Up to this many full-text hits are looked up one by one.
constexpr size_t kLookupHits = 2000;

// ---- text lookups, stage by stage ----

// A query as the full-text tables read it: its long tokens as one MATCH expression of quoted
// phrases, its short ones as LIKE patterns on the text column.
struct TextLookup {
  std::string match;                  // empty when every token is short
  std::vector<std::string> patterns;  // one per short token
  std::string table;                  // the full-text table of the text form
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
  std::vector<std::string_view> tokens = split(
      q, [](char32_t c) { return unicode::is_white_space(c); }, false);
  if (tokens.size() > kTokenCap) tokens.resize(kTokenCap);
  if (tokens.empty()) return std::nullopt;

  TextLookup lookup;
  for (std::string_view token : tokens) {
    if (unicode::count_code_points(token) >= 3) {
      if (!lookup.match.empty()) lookup.match += " AND ";
      lookup.match += '"';
      for (char c : token) {
        if (c == '"') lookup.match += '"';
        lookup.match += c;
      }
      lookup.match += '"';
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
  lookup.table = folded ? "folded_fts" : "image_fts";
  std::string column = folded ? "folded" : "text";
  for (size_t k = 0; k < lookup.patterns.size(); ++k)
    lookup.likes += " AND lower(images." + column + ") LIKE ? ESCAPE '\\'";
  return lookup;
}

// Only short tokens: the present items matching every pattern, newest first.
Result<std::vector<int64_t>> ids_by_patterns(sqlite::Connection& conn, const TextLookup& lookup) {
  std::vector<int64_t> ids;
  sqlite::Statement st = TRY(sqlite::cached(
      conn, "SELECT id FROM images WHERE present=1" + lookup.likes + " ORDER BY mtime DESC,id DESC LIMIT 5000"));
  lookup.bind_patterns(st, 1);
  while (TRY(st.step())) ids.push_back(st.i64(0));
  return ids;
}

// The row ids of every full-text hit of the long tokens, ascending.
Result<std::vector<int64_t>> full_text_hits(sqlite::Connection& conn, const TextLookup& lookup) {
  std::vector<int64_t> hits;
  sqlite::Statement st = TRY(sqlite::cached(
      conn, "SELECT rowid FROM " + lookup.table + " WHERE " + lookup.table + " MATCH ?1 ORDER BY rowid"));
  st.bind(1, lookup.match);
  while (TRY(st.step())) hits.push_back(st.i64(0));
  return hits;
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
Result<std::vector<int64_t>> ids_by_lookup(const std::vector<int64_t>& hits, ShortTokenCheck& holds) {
  std::vector<std::pair<int64_t, int64_t>> found;  // (mtime, id), sorted newest first
  for (int64_t id : hits)
    if (auto mtime = TRY(holds.mtime_of(id))) found.emplace_back(*mtime, id);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  if (found.size() > kTextIdLimit) found.resize(kTextIdLimit);
  std::vector<int64_t> ids;
  for (const auto& entry : found) ids.push_back(entry.second);
  return ids;
}

// The hits matched again, joined to their rows and sorted by the database.
Result<std::vector<int64_t>> ids_by_join(sqlite::Connection& conn, const TextLookup& lookup) {
  // CROSS JOIN keeps the full-text table as the outer loop: with the browse index, the planner
  // would otherwise walk every item and probe the full-text table once for each.
  const std::string& table = lookup.table;
  sqlite::Statement st = TRY(sqlite::cached(
      conn, "SELECT images.id FROM " + table + " CROSS JOIN images ON images.id=" + table + ".rowid WHERE " + table +
                " MATCH ? AND present=1" + lookup.likes + " ORDER BY mtime DESC,id DESC LIMIT 5000"));
  st.bind(1, lookup.match);
  lookup.bind_patterns(st, 2);
  std::vector<int64_t> ids;
  while (TRY(st.step())) ids.push_back(st.i64(0));
  return ids;
}

// The present items walked newest first, kept when they are hits, until the limit.
Result<std::vector<int64_t>> ids_by_walk(sqlite::Connection& conn, const TextLookup& lookup,
                                         const std::vector<int64_t>& hits, ShortTokenCheck& holds) {
  std::vector<int64_t> ids;
  sqlite::Statement walk =
      TRY(sqlite::cached(conn, "SELECT id FROM images WHERE present=1 ORDER BY mtime DESC,id DESC"));
  while (ids.size() < kTextIdLimit && TRY(walk.step())) {
    int64_t id = walk.i64(0);
    if (!std::binary_search(hits.begin(), hits.end(), id)) continue;
    if (!lookup.patterns.empty() && !TRY(holds.mtime_of(id))) continue;
    ids.push_back(id);
  }
  return ids;
}

// The present hits in date order, placed by the memo's order instead of by their rows.
std::vector<int64_t> ids_by_place(const std::vector<int64_t>& hits, const Places& place) {
  std::vector<std::pair<uint32_t, int64_t>> found;  // (place newest first, id)
  found.reserve(hits.size());
  for (int64_t id : hits)
    if (uint32_t p = place.at(id); p != Places::kNone) found.emplace_back(p, id);
  if (found.size() > kTextIdLimit) {
    std::nth_element(found.begin(), found.begin() + kTextIdLimit, found.end());
    found.resize(kTextIdLimit);
  }
  std::sort(found.begin(), found.end());
  std::vector<int64_t> ids;
  ids.reserve(found.size());
  for (const auto& entry : found) ids.push_back(entry.second);
  return ids;
}

Result<std::vector<int64_t>> text_ids_in(sqlite::Connection& conn, std::string_view query, TextForm form,
                                         Database::HitOrder order, SearchMemo& memo) {
  std::optional<TextLookup> lookup = text_lookup(query, form);
  if (!lookup) return std::vector<int64_t>{};
  if (lookup->match.empty()) return ids_by_patterns(conn, *lookup);

  std::vector<int64_t> hits = TRY(full_text_hits(conn, *lookup));
  // Without short words to check, the memo's date order places the hits; reading that order
  // costs about as much as one walk, so it is read for many hits and reused for any number.
  if (order == Database::HitOrder::Cheaper && lookup->patterns.empty() && (memo.loaded || hits.size() > kLookupHits)) {
    TRY(load(conn, memo));
    return ids_by_place(hits, memo.place);
  }
  // A hit must also hold the query's short words.
  ShortTokenCheck holds = TRY(short_token_check(conn, *lookup));
  if (order == Database::HitOrder::Cheaper) order = TRY(cheapest_order(conn, hits.size()));
  switch (order) {
    case Database::HitOrder::Lookup:
    case Database::HitOrder::Cheaper:
      return ids_by_lookup(hits, holds);
    case Database::HitOrder::Join:
      return ids_by_join(conn, *lookup);
    case Database::HitOrder::Walk:
      return ids_by_walk(conn, *lookup, hits, holds);
  }
  return std::vector<int64_t>{};
}

// ---- search, stage by stage ----

// The request's filters as the candidate statement binds them, and its page size.
struct Filters {
  std::optional<std::string> folder;  // without trailing separators
  std::string_view order;             // the ORDER BY of the listing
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
      break;
    case SortOrder::Name:
      f.order = "lower(path) ASC,id ASC";
      break;
    case SortOrder::Size:
      f.order = "size DESC,id DESC";
      break;
    case SortOrder::Oldest:
      f.order = "mtime ASC,id ASC";
      break;
  }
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
  sqlite::Statement s = TRY(sqlite::cached(conn, std::string(kCandidates) + std::string(f.order)));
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

using Evidence = std::unordered_map<int64_t, Entry>;

// Whether a ranking includes the near matches.
enum class Near { Skipped, Gathered };

// Allowed items whose tags, joined by spaces and lower-cased, hold every word of the query.
Result<std::vector<int64_t>> tag_hits(sqlite::Connection& conn, SearchMemo& memo, const Allowed& allowed,
                                      const std::vector<std::string>& words) {
  TRY(load(conn, memo));
  std::vector<int64_t> hits;
  const auto& order = tagged_items(memo);
  if (!order) return fail(order.error());
  for (const auto& [id, tags] : *order)
    if (allowed.contains(id) && contains_all(*tags, words)) hits.push_back(id);
  return hits;
}

// Hits whose text is not checked yet: plain-text hits (word by word) and folded-text hits (for a
// near match). Each stands in the table with the entry it gets when the check succeeds, the best
// it can turn out to be; the visual score it gained meanwhile is kept, so that its true entry can
// be made exactly as if it had been checked first.
struct Unchecked {
  Label check = Label::Text;  // Text: a word-by-word check; Near: a near-match check
  size_t rank = 0;
  std::optional<float> visual;  // the visual score added to the stand-in
  float visual_alone = 0;       // the score of a visual-only entry, damped when damping applies
};

struct Verifier {
  sqlite::Connection& conn;
  const std::vector<std::string>& words;
  std::string_view query;
  std::unordered_map<int64_t, bool>& word_checks;  // outcomes of word-by-word checks, by id
  std::unordered_map<int64_t, Unchecked> unchecked;
  std::vector<int64_t> order;  // the unchecked plain-text hits by rank

  // Checks the hit's text and gives it its true entry; entries already true are left alone.
  // False when the hit has no entry at all.
  Result<bool> check(int64_t id, Entry& entry) {
    auto it = unchecked.find(id);
    if (it == unchecked.end()) return true;
    Unchecked hit = it->second;
    unchecked.erase(it);
    if (hit.check == Label::Near) {
      if (near_match(query, TRY(plain_text(conn, id)))) return true;
      if (!hit.visual) return false;
      entry = Entry{hit.visual_alone, Label::Visual};
      return true;
    }
    auto seen = word_checks.find(id);
    if (seen == word_checks.end()) seen = word_checks.emplace(id, word_match(words, TRY(plain_text(conn, id)))).first;
    if (seen->second) return true;
    entry = Entry{rank_score(kPartialWeight, hit.rank), Label::Partial};
    if (hit.visual) {
      entry.score += *hit.visual;
      entry.label = Label::Visual;
    }
    return true;
  }
};

// Plain-text hits by rank: the first kVerifiedRange are checked word by word (Text when every word
// matches, else Partial), the rest count as Partial. With `Checking::AsNeeded` the checks wait
// until the result order needs them (see `ranked_front`).
Result<void> text_evidence(const std::vector<int64_t>& exact, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table) {
  for (size_t m = 0; m < exact.size(); ++m) {
    int64_t id = exact[m];
    if (!allowed.contains(id)) continue;
    if (m < kVerifiedRange) {
      Entry& entry = table[id];
      entry = Entry{rank_score(kTextWeight, m), Label::Text};
      verifier.unchecked[id] = Unchecked{Label::Text, m, std::nullopt, 0};
      verifier.order.push_back(id);
      if (checking == Database::Checking::Every) TRY(verifier.check(id, entry));
    } else {
      table[id] = Entry{rank_score(kPartialWeight, m), Label::Partial};
    }
  }
  return {};
}

// Whether pictures alone count for less: in "all" mode with more than two tag or text items.
// Unchecked hits are checked in rank order until the answer is known.
Result<bool> damped(SearchMode mode, Verifier& verifier, Evidence& table) {
  if (mode != SearchMode::All) return false;
  size_t evidence = static_cast<size_t>(std::count_if(table.begin(), table.end(), [&](const auto& e) {
    return (e.second.label == Label::Tag || e.second.label == Label::Text) && !verifier.unchecked.contains(e.first);
  }));
  for (int64_t id : verifier.order) {
    if (evidence > 2) break;
    if (!verifier.unchecked.contains(id)) continue;
    Entry& entry = table.at(id);
    TRY(verifier.check(id, entry));
    if (entry.label == Label::Text) ++evidence;
  }
  return evidence > 2;
}

// Folded-text hits without other evidence, up to kNearRange of them, kept when their text is a
// near match of the query. With `Checking::AsNeeded` the checks wait as the plain-text ones do.
Result<void> near_evidence(const std::vector<int64_t>& near, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table) {
  std::vector<int64_t> tried;
  for (int64_t id : near) {
    if (tried.size() == kNearRange) break;
    if (allowed.contains(id) && !table.contains(id)) tried.push_back(id);
  }
  for (size_t l = 0; l < tried.size(); ++l) {
    Entry& entry = table[tried[l]];
    entry = Entry{rank_score(kNearWeight, l), Label::Near};
    verifier.unchecked[tried[l]] = Unchecked{Label::Near, l, std::nullopt, 0};
    if (checking == Database::Checking::Every && !TRY(verifier.check(tried[l], entry))) table.erase(tried[l]);
  }
  return {};
}

// Candidates whose picture is similar enough, in a band below the best, ranked by similarity: at
// most kVisualRange of them.
template <class Items>
std::vector<std::pair<int64_t, float>> visual_hits(const Items& candidates, std::span<const VisualScore> visual) {
  SlotScores scores(visual);
  std::vector<std::pair<int64_t, float>> hits;
  for (const auto& c : candidates) {
    if (!c.slot) continue;
    float sim = scores.at(*c.slot);
    // Also drops a similarity that is not a number, which has no place in the order below.
    if (!(sim >= kVisualFloor)) continue;
    hits.emplace_back(c.id, sim);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!hits.empty()) {
    float lowest = hits.front().second - kVisualBand;
    hits.erase(std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.second < lowest; }), hits.end());
  }
  if (hits.size() > kVisualRange) hits.resize(kVisualRange);
  return hits;
}

// The visual hits ranked by similarity. Items with text or tag evidence become Both; in "all"
// mode with more than two such items the pictures alone count for less.
void visual_evidence(const std::vector<std::pair<int64_t, float>>& hits, bool damp, Verifier& verifier,
                     Evidence& table) {
  for (size_t i = 0; i < hits.size(); ++i) {
    float s = rank_score(1.0f, i);
    auto it = table.find(hits[i].first);
    if (auto hit = verifier.unchecked.find(hits[i].first); hit != verifier.unchecked.end()) {
      hit->second.visual = s;
      hit->second.visual_alone = damp ? s * kVisualDamping : s;
    }
    if (it != table.end()) {
      it->second.score += s;
      it->second.label =
          it->second.label == Label::Tag || it->second.label == Label::Text ? Label::Both : Label::Visual;
    } else {
      table.emplace(hits[i].first, Entry{damp ? s * kVisualDamping : s, Label::Visual});
    }
  }
}

// The first `count` items of the evidence in result order: strong labels first (but in visual
// mode), then by score, then by id. Unchecked hits stand in with the best entry they can have; one
// reaching the front is checked and put back with its true entry. Every item behind the front
// ranks at most as high as its stand-in, so the front is exact once it holds only true entries,
// and only the hits that come near the requested page are ever checked.
Result<std::vector<std::pair<int64_t, Entry>>> ranked_front(const Evidence& table, SearchMode mode, uint64_t count,
                                                            Verifier& verifier) {
  bool strong_first = mode != SearchMode::Visual;
  auto before = [&](const auto& a, const auto& b) {
    if (strong_first && strong(a.second.label) != strong(b.second.label)) return strong(a.second.label);
    int32_t ka = total_key(a.second.score), kb = total_key(b.second.score);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  };
  auto behind = [&](const auto& a, const auto& b) { return before(b, a); };
  std::vector<std::pair<int64_t, Entry>> heap(table.begin(), table.end());
  std::make_heap(heap.begin(), heap.end(), behind);
  std::vector<std::pair<int64_t, Entry>> out;
  while (out.size() < count && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), behind);
    auto& best = heap.back();
    if (verifier.unchecked.contains(best.first)) {
      if (TRY(verifier.check(best.first, best.second)))
        std::push_heap(heap.begin(), heap.end(), behind);
      else
        heap.pop_back();
      continue;
    }
    out.push_back(best);
    heap.pop_back();
  }
  return out;
}

// The requested page of ranked items, each with its label and score and, unless found by its
// picture alone, only the regions that hold a word of the query.
Result<std::vector<SearchItem>> result_page(Database& db, const std::vector<std::pair<int64_t, Entry>>& order,
                                            const SearchRequest& req, uint64_t page_size,
                                            const std::vector<std::string>& words) {
  std::vector<SearchItem> out;
  for (uint64_t k = req.offset; k < order.size() && out.size() < page_size; ++k) {
    const auto& [id, entry] = order[static_cast<size_t>(k)];
    bool visual_only = entry.label == Label::Visual;
    SearchItem item = TRY(db.item(id, visual_only ? Database::ItemParts::Card : Database::ItemParts::Regions));
    item.match_type = label_name(entry.label);
    item.score = entry.score;
    if (!visual_only) {
      std::erase_if(item.regions, [&](const TextRegion& r) {
        std::string lower = unicode::to_lower(r.text);
        return std::none_of(words.begin(), words.end(),
                            [&](const std::string& w) { return lower.find(w) != std::string::npos; });
      });
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<std::vector<int64_t>> Database::text_ids(std::string_view query, TextForm form, HitOrder order) {
  SearchMemo* kept = TRY(fresh_memo(*this, lasting_for(*this)));
  return text_ids_in(conn, query, form, order, *kept);
}

Result<std::vector<SearchItem>> Database::search(const SearchRequest& req, std::span<const VisualScore> visual,
                                                 Checking checking) {
  if (req.mode == SearchMode::Unknown) return fail("Unknown search mode");
  Filters filters = filters_of(req);
  bool blank = unicode::trim(req.query).empty();
  if (blank) return listing(*this, TRY(candidates(conn, req, filters, blank)));

  // One read transaction for the whole search: every statement sees the same library, and the
  // thousands of row reads below skip taking and releasing the file's read lock one by one. A
  // transaction the caller holds already serves as well.
  Lasting lasting = lasting_for(*this);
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

  uint64_t front =
      req.offset + std::min<uint64_t>(filters.page_size, std::numeric_limits<uint64_t>::max() - req.offset);
  std::vector<int64_t> exact;
  if (req.mode != SearchMode::Visual)
    exact = TRY(text_ids_in(conn, req.query, TextForm::Plain, HitOrder::Cheaper, *kept));
  // The tag and visual hits are the same for both rankings below.
  std::vector<int64_t> tagged;
  if (req.mode != SearchMode::Visual) tagged = TRY(tag_hits(conn, *kept, allowed, words));
  std::vector<std::pair<int64_t, float>> pictured;
  if (req.mode != SearchMode::Text && !visual.empty()) {
    if (!from_items)
      pictured = visual_hits(kept->candidates, visual);
    else if (req.sort == SortOrder::Oldest)
      pictured = visual_hits(std::views::reverse(kept->newest), visual);
    else
      pictured = visual_hits(kept->newest, visual);
  }
  std::unordered_map<int64_t, bool> word_checks;
  // Near matches are weak evidence and change no strong entry (nor whether pictures alone are
  // damped): when the page holds only strong items without them, they cannot change it, and the
  // folded-text lookup is left out. Otherwise the page is ranked again with them. Strong items
  // come only from tag and checked text hits: with fewer of those than the page holds, the first
  // ranking could not have been the answer.
  bool too_few_strong = tagged.size() + std::min(exact.size(), kVerifiedRange) < front;
  for (Near near_step : {Near::Skipped, Near::Gathered}) {
    if (near_step == Near::Skipped && (checking == Checking::Every || req.mode == SearchMode::Visual || too_few_strong))
      continue;
    Evidence table;
    Verifier verifier{conn, words, req.query, word_checks, {}, {}};
    if (req.mode != SearchMode::Visual) {
      for (int64_t id : tagged) table[id] = Entry{kTagScore, Label::Tag};
      TRY(text_evidence(exact, allowed, checking, verifier, table));
      if (near_step == Near::Gathered) {
        std::vector<int64_t> near = TRY(text_ids_in(conn, req.query, TextForm::Folded, HitOrder::Cheaper, *kept));
        TRY(near_evidence(near, allowed, checking, verifier, table));
      }
    }
    if (req.mode != SearchMode::Text && !visual.empty())
      visual_evidence(pictured, TRY(damped(req.mode, verifier, table)), verifier, table);
    std::vector<std::pair<int64_t, Entry>> order = TRY(ranked_front(table, req.mode, front, verifier));
    bool all_strong = order.size() == front &&
                      std::all_of(order.begin(), order.end(), [](const auto& e) { return strong(e.second.label); });
    if (near_step == Near::Gathered || all_strong) return result_page(*this, order, req, filters.page_size, words);
  }
  return std::vector<SearchItem>{};
}

}  // namespace tavrine
