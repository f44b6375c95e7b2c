// Search: filtering the library by the request, gathering tag, full-text, near and visual
// evidence, and fusing it by reciprocal rank into one ordered page. Every stage is bounded (token,
// row and verification caps), and user text reaches SQL only as bound parameters: FTS5 phrases
// are quoted with their quotes doubled and LIKE patterns escape their wildcards.

#include "engine/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "engine/db.hpp"
#include "engine/json.hpp"
#include "engine/unicode.hpp"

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

// Ids that pass the request's filters. Row ids are dense in practice, so a bitmap answers most
// lookups; a sparse id range falls back to a hash set.
struct IdSet {
  std::vector<bool> bits;
  std::unordered_set<int64_t> sparse;
  bool dense = true;

  void build(const std::vector<int64_t>& ids) {
    int64_t lo = 0, hi = -1;
    for (int64_t id : ids) {
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
    dense = lo >= 0 && static_cast<uint64_t>(hi) <= 8 * static_cast<uint64_t>(ids.size()) + 65536;
    if (dense) {
      bits.assign(static_cast<size_t>(hi + 1), false);
      for (int64_t id : ids) bits[static_cast<size_t>(id)] = true;
    } else {
      sparse.reserve(ids.size());
      sparse.insert(ids.begin(), ids.end());
    }
  }
  bool contains(int64_t id) const {
    if (!dense) return sparse.contains(id);
    return id >= 0 && static_cast<uint64_t>(id) < bits.size() && bits[static_cast<size_t>(id)];
  }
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

struct Candidate {
  int64_t id;
  std::optional<int64_t> slot;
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

// At most this many ids come back from one text lookup.
constexpr size_t kTextIdLimit = 5000;
// Up to this many full-text hits are looked up one by one.
constexpr size_t kLookupHits = 2000;
Result<std::vector<int64_t>> Database::text_ids(std::string_view query, bool folded, HitOrder order) {
  std::string q = folded ? fold(query) : unicode::to_lower(query);
  // SQLite reads FTS5 queries and LIKE patterns as C strings: a NUL would cut a quoted phrase
  // short (a syntax error) or a pattern (a wider match). Recognised text holds no NUL, so the
  // replacement character, which matches the same nothing, takes its place.
  for (size_t at = q.find('\0'); at != std::string::npos; at = q.find('\0', at)) q.replace(at, 1, "\uFFFD");
  std::vector<std::string_view> tokens = split(
      q, [](char32_t c) { return unicode::is_white_space(c); }, false);
  if (tokens.size() > kTokenCap) tokens.resize(kTokenCap);
  if (tokens.empty()) return std::vector<int64_t>{};

  // Tokens of three or more characters go to the trigram index as quoted phrases, where every
  // character, operators and wildcards included, is literal. Shorter ones cannot use trigrams and
  // become LIKE patterns with their wildcards escaped.
  std::string match;
  std::vector<std::string> patterns;
  for (std::string_view token : tokens) {
    if (unicode::count_code_points(token) >= 3) {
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
      patterns.push_back(std::move(pattern));
    }
  }

  std::string table = folded ? "folded_fts" : "image_fts";
  std::string column = folded ? "folded" : "text";
  std::string likes;
  for (size_t k = 0; k < patterns.size(); ++k) likes += " AND lower(images." + column + ") LIKE ? ESCAPE '\\'";
  auto bind_patterns = [&](sqlite::Statement& st, int first) {
    for (const std::string& p : patterns) st.bind(first++, p);
  };
  std::vector<int64_t> ids;

  if (match.empty()) {
    sqlite::Statement st = TRY(sqlite::cached(
        conn, "SELECT id FROM images WHERE present=1" + likes + " ORDER BY mtime DESC,id DESC LIMIT 5000"));
    bind_patterns(st, 1);
    while (TRY(st.step())) ids.push_back(st.i64(0));
    return ids;
  }

  // Joining every full-text hit to its row and sorting them all costs about as much per hit as
  // walking some sixteen items of the browse index newest first; the walk stops once the limit is
  // reached, after about limit x items / hits steps. So many hits are intersected with the walk,
  // few are joined. Both give the items in the same order.
  std::vector<int64_t> hits;
  {
    sqlite::Statement st =
        TRY(sqlite::cached(conn, "SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?1 ORDER BY rowid"));
    st.bind(1, match);
    while (TRY(st.step())) hits.push_back(st.i64(0));
  }
  // A hit must also hold the query's short words.
  sqlite::Statement check = TRY(sqlite::cached(conn, "SELECT mtime FROM images WHERE id=?1 AND present=1" + likes));
  auto holds = [&](int64_t id) -> Result<std::optional<int64_t>> {
    check.reset();
    check.bind(1, id);
    bind_patterns(check, 2);
    if (!TRY(check.step())) return std::optional<int64_t>{};
    return std::optional<int64_t>{check.i64(0)};
  };

  if (order == HitOrder::Cheaper) {
    // A few hits are cheaper to look up than to match a second time in a join.
    if (hits.size() <= kLookupHits) {
      order = HitOrder::Lookup;
    } else {
      int64_t items = TRY(sqlite::query_row(conn, "SELECT ifnull(max(id),0) FROM images",
                                            [](const sqlite::Statement& st) { return st.i64(0); }));
      double h = static_cast<double>(hits.size());
      order =
          h * h * 16 > static_cast<double>(kTextIdLimit) * static_cast<double>(items) ? HitOrder::Walk : HitOrder::Join;
    }
  }

  if (order == HitOrder::Lookup) {
    std::vector<std::pair<int64_t, int64_t>> found;  // (mtime, id), sorted newest first
    for (int64_t id : hits)
      if (auto mtime = TRY(holds(id))) found.emplace_back(*mtime, id);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    if (found.size() > kTextIdLimit) found.resize(kTextIdLimit);
    for (const auto& entry : found) ids.push_back(entry.second);
    return ids;
  }

  if (order == HitOrder::Join) {
    // CROSS JOIN keeps the full-text table as the outer loop: with the browse index, the planner
    // would otherwise walk every item and probe the full-text table once for each.
    sqlite::Statement st = TRY(sqlite::cached(
        conn, "SELECT images.id FROM " + table + " CROSS JOIN images ON images.id=" + table + ".rowid WHERE " + table +
                  " MATCH ? AND present=1" + likes + " ORDER BY mtime DESC,id DESC LIMIT 5000"));
    st.bind(1, match);
    bind_patterns(st, 2);
    while (TRY(st.step())) ids.push_back(st.i64(0));
    return ids;
  }

  sqlite::Statement walk =
      TRY(sqlite::cached(conn, "SELECT id FROM images WHERE present=1 ORDER BY mtime DESC,id DESC"));
  while (ids.size() < kTextIdLimit && TRY(walk.step())) {
    int64_t id = walk.i64(0);
    if (!std::binary_search(hits.begin(), hits.end(), id)) continue;
    if (!patterns.empty() && !TRY(holds(id))) continue;
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<SearchItem>> Database::search(const SearchRequest& req, std::span<const VisualScore> visual) {
  const std::string& mode = req.mode;
  if (mode != "all" && mode != "text" && mode != "visual") return fail("Unknown search mode");

  std::optional<std::string> folder;
  if (req.folder) {
    std::string f = unicode::lossy(*req.folder);
    while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    folder = std::move(f);
  }
  std::string_view order = "mtime DESC,id DESC";
  if (req.sort == "name")
    order = "lower(path) ASC,id ASC";
  else if (req.sort == "size")
    order = "size DESC,id DESC";
  else if (req.sort == "oldest")
    order = "mtime ASC,id ASC";
  std::optional<std::string> kind;
  if (req.kind && (*req.kind == "screenshot" || *req.kind == "capture" || *req.kind == "photo" ||
                   *req.kind == "image" || *req.kind == "pdf")) {
    kind = req.kind;
  }
  std::optional<std::string> category;
  if (req.category && !req.category->empty()) category = req.category;
  uint64_t page_size = std::clamp<uint64_t>(req.limit, 1, kMaxPage);
  bool blank = unicode::trim(req.query).empty();

  std::vector<Candidate> candidates;
  {
    sqlite::Statement s = TRY(sqlite::cached(conn, std::string(kCandidates) + std::string(order)));
    s.bind_all(folder, req.after, req.before, req.favorite, req.collection, kind, category);
    uint64_t row = 0;
    while (TRY(s.step())) {
      // A listing needs only its page; stop reading once it is complete.
      if (blank && row++ < req.offset) continue;
      candidates.push_back(Candidate{s.i64(0), s.opt_i64(1)});
      if (blank && candidates.size() == page_size) break;
    }
  }

  std::vector<SearchItem> out;
  if (blank) {
    for (const Candidate& c : candidates) {
      SearchItem item = TRY(this->item(c.id));
      item.regions.clear();
      item.text.clear();
      out.push_back(std::move(item));
    }
    return out;
  }

  std::vector<int64_t> candidate_ids;
  candidate_ids.reserve(candidates.size());
  for (const Candidate& c : candidates) candidate_ids.push_back(c.id);
  IdSet allowed;
  allowed.build(candidate_ids);
  std::unordered_map<int64_t, Entry> table;
  std::vector<std::string> words = query_words(req.query);

  if (mode != "visual") {
    std::vector<int64_t> exact = TRY(text_ids(req.query, false));
    std::vector<int64_t> near = TRY(text_ids(req.query, true));

    {
      sqlite::Statement s = TRY(sqlite::cached(
          conn, "SELECT id,tags FROM images WHERE present=1 AND tags!='[]' ORDER BY mtime DESC LIMIT 5000"));
      while (TRY(s.step())) {
        int64_t id = s.i64(0);
        json::Value value = TRY(json::parse(s.text_view(1)));
        std::vector<std::string> tags = TRY(json::read_strings(json::Reader{true}, value));
        std::string joined;
        for (size_t k = 0; k < tags.size(); ++k) {
          if (k) joined += ' ';
          joined += tags[k];
        }
        if (allowed.contains(id) && contains_all(unicode::to_lower(joined), words)) {
          table[id] = Entry{kTagScore, Label::Tag};
        }
      }
    }

    for (size_t m = 0; m < exact.size(); ++m) {
      int64_t id = exact[m];
      if (!allowed.contains(id)) continue;
      if (m < kVerifiedRange) {
        std::string text = TRY(plain_text(conn, id));
        table[id] = word_match(words, text) ? Entry{rank_score(kTextWeight, m), Label::Text}
                                            : Entry{rank_score(kPartialWeight, m), Label::Partial};
      } else {
        table[id] = Entry{rank_score(kPartialWeight, m), Label::Partial};
      }
    }

    std::vector<int64_t> tried;
    for (int64_t id : near) {
      if (tried.size() == kNearRange) break;
      if (allowed.contains(id) && !table.contains(id)) tried.push_back(id);
    }
    for (size_t l = 0; l < tried.size(); ++l) {
      std::string text = TRY(plain_text(conn, tried[l]));
      if (near_match(req.query, text)) table[tried[l]] = Entry{rank_score(kNearWeight, l), Label::Near};
    }
  }

  if (mode != "text" && !visual.empty()) {
    SlotScores scores(visual);
    std::vector<std::pair<int64_t, float>> hits;
    for (const Candidate& c : candidates) {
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
    size_t evidence = static_cast<size_t>(std::count_if(table.begin(), table.end(), [](const auto& e) {
      return e.second.label == Label::Tag || e.second.label == Label::Text;
    }));
    bool damp = mode == "all" && evidence > 2;
    for (size_t i = 0; i < hits.size() && i < kVisualRange; ++i) {
      float s = rank_score(1.0f, i);
      auto it = table.find(hits[i].first);
      if (it != table.end()) {
        it->second.score += s;
        it->second.label =
            it->second.label == Label::Tag || it->second.label == Label::Text ? Label::Both : Label::Visual;
      } else {
        table.emplace(hits[i].first, Entry{damp ? s * kVisualDamping : s, Label::Visual});
      }
    }
  }

  std::vector<std::pair<int64_t, Entry>> ranked(table.begin(), table.end());
  bool strong_first = mode != "visual";
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (strong_first && strong(a.second.label) != strong(b.second.label)) return strong(a.second.label);
    int32_t ka = total_key(a.second.score), kb = total_key(b.second.score);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });

  for (uint64_t k = req.offset; k < ranked.size() && out.size() < page_size; ++k) {
    const auto& [id, entry] = ranked[static_cast<size_t>(k)];
    SearchItem item = TRY(this->item(id));
    item.match_type = label_name(entry.label);
    item.score = entry.score;
    item.text.clear();
    if (entry.label == Label::Visual) {
      item.regions.clear();
    } else {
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

}  // namespace tavrine
