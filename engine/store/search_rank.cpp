// The ranking stage of search: tag, text, partial, near and visual evidence in one table, fused
// by reciprocal rank. Text hits stand in with the best entry they could have until the order
// comes near them, when their text is checked (word by word, or for a near match).

#include "engine/store/search_rank.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <ranges>

#include "engine/store/text_match.hpp"

namespace tavrine::ranking {

namespace {

// Added to a rank counted from 0, so at weight 1 the first hit scores 1/60 and the one at rank 60
// scores 1/120. kTagScore equals the first of these: a tag hit weighs as much as the best text
// hit.
constexpr float kFusion = 60.0f;
constexpr float kTagScore = 1.0f / 60.0f;
constexpr float kTextWeight = 1.0f;
constexpr float kPartialWeight = 0.4f;
constexpr float kNearWeight = 0.5f;
constexpr size_t kNearRange = 500;
constexpr float kVisualBand = 0.06f;
constexpr size_t kVisualRange = 200;
constexpr float kVisualDamping = 0.25f;
// The tag search looks at this many of the newest tagged items that pass the filters.
constexpr size_t kTaggedLimit = 5000;

float rank_score(float weight, size_t rank) { return weight / (static_cast<float>(rank) + kFusion); }

// A key whose integer order is the IEEE total order of the float.
int32_t total_key(float f) {
  // For a negative float the arithmetic shift gives all ones and the unsigned shift then
  // 0x7FFFFFFF, so the XOR flips every bit but the sign and larger magnitudes sort lower: -1.0f,
  // 0xBF800000, becomes 0xC07FFFFF. Floats with a clear sign bit keep their bits.
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Similarity by vector slot; the later pair wins when a slot repeats. A missing slot reads NaN.
struct SlotScores {
  std::vector<float> dense;
  std::unordered_map<uint64_t, float> sparse;

  explicit SlotScores(std::span<const VisualScore> scores) {
    uint64_t hi = 0;
    for (const auto& [slot, sim] : scores) hi = std::max(hi, slot);
    // A table is used while the highest slot stays near the number of scores: 1000 scores allow
    // slots up to 67536. With no scores both containers stay empty, and `at` finds nothing.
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
    // A table that was chosen has at least one entry, so an empty one means the scores, if there
    // are any, are in the map.
    if (!dense.empty()) return s < dense.size() ? dense[static_cast<size_t>(s)] : none;
    auto it = sparse.find(s);
    return it == sparse.end() ? none : it->second;
  }
};

// Words match anywhere as substrings, also inside a longer tag. An empty word list would match
// everything, which is why `tag_hits` returns before it gets here.
bool contains_all(std::string_view haystack, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string_view::npos; });
}

// The visual hits among `candidates` in the order given (see `visual_hits`): at most kVisualRange.
template <class Items>
VisualHits hits_of(const Items& candidates, std::span<const VisualScore> visual, const Allowed* allowed = nullptr) {
  SlotScores scores(visual);
  std::vector<std::pair<int64_t, float>> hits;
  for (const auto& c : candidates) {
    if (!c.slot || (allowed && !allowed->contains(c.id))) continue;
    float sim = scores.at(*c.slot);
    // Also drops a similarity that is not a number, which has no place in the order below.
    if (!(sim >= kVisualFloor)) continue;
    hits.emplace_back(c.id, sim);
  }
  // The sort must be stable: equal similarities keep the order in which the candidates were
  // offered, newest or oldest first.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!hits.empty()) {
    // The cut is relative to the best hit: with a best of 0.30, hits below 0.24 go. As the list is
    // sorted descending, everything from the first such hit on can be erased.
    float lowest = hits.front().second - kVisualBand;
    hits.erase(std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.second < lowest; }), hits.end());
  }
  if (hits.size() > kVisualRange) hits.resize(kVisualRange);
  return hits;
}

}  // namespace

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

// Both counts as strong because `visual_evidence` gives it only to entries that were Tag or Text
// before.
bool strong(Label l) { return l == Label::Tag || l == Label::Text || l == Label::Both; }

// Settles one provisional entry, rewriting it in place when its text does not bear it out. False
// means that nothing is left of the entry and the caller must drop it, which happens only to near
// hits; an id with nothing pending is already settled and gives true.
Result<bool> Verifier::check(int64_t id, Entry& entry) {
  auto it = unchecked.find(id);
  if (it == unchecked.end()) return true;
  // Copied, since the erase below ends the life of the map's element.
  Unchecked hit = it->second;
  unchecked.erase(it);
  auto seen = word_checks.find(id);
  // A word verdict already known spares reading the row, and then nothing is put into `shown`
  // either. Near verdicts are not kept, so a near hit reads its row here.
  if (hit.check == Label::Near || seen == word_checks.end()) {
    // The text is matched where the statement holds it, not copied out first. A hit about to be
    // shown is read whole, and its item made from the same row.
    bool keep = keeping && shown && items_of;
    sqlite::Statement row =
        TRY(sqlite::cached(conn, keep ? Database::kItemRow : "SELECT text FROM images WHERE id=?1"));
    row.bind(1, id);
    if (!TRY(row.step())) return fail("Query returned no rows");
    std::string_view text = row.text_view(keep ? Database::kItemRowText : 0);
    bool passed = hit.check == Label::Near ? near_match(query, text) : word_match(words, text);
    if (passed && keep) shown->insert_or_assign(id, items_of->item_from_row(row, words));
    if (hit.check == Label::Near) {
      if (passed) return true;
      if (!hit.visual) return false;
      // A failed near match loses its near share and keeps what the visual hit would have scored
      // alone. With both at rank 0, 0.5/60 + 1/60 falls to 1/60, or to 0.25/60 when damped.
      entry = Entry{hit.visual_alone, Label::Visual};
      return true;
    }
    seen = word_checks.emplace(id, passed).first;
  }
  if (seen->second) return true;
  // A failed word match keeps its rank but drops to the partial weight: at rank 0 from 1/60 to
  // 0.4/60. A visual share is added back undamped, since the item still has partial evidence
  // beside it.
  entry = Entry{rank_score(kPartialWeight, hit.rank), Label::Partial};
  if (hit.visual) {
    entry.score += *hit.visual;
    entry.label = Label::Visual;
  }
  return true;
}

Result<std::vector<int64_t>> tag_hits(sqlite::Connection& conn, SearchMemo& memo, const Allowed& allowed,
                                      const std::vector<std::string>& words) {
  std::vector<int64_t> hits;
  // Punctuation alone is no word, and finds no tags.
  if (words.empty()) return hits;
  TRY(load(conn, memo));
  size_t looked = 0;
  for (const auto& [id, tags] : tagged_items(memo)) {
    if (!allowed.contains(id)) continue;
    // Only items that pass the filters are counted, and the walk stops at the 5001st of them.
    if (looked++ == kTaggedLimit) break;
    // Tags that could not be read fail the whole lookup, but only when the walk reaches an item
    // that passes the filters.
    if (!*tags) return fail(tags->error());
    if (contains_all(**tags, words)) hits.push_back(id);
  }
  return hits;
}

void tag_evidence(const std::vector<int64_t>& tagged, Evidence& table) {
  // Assigned, not added: an entry the id already had is replaced. Every tag hit gets the same
  // score, whatever its date.
  for (int64_t id : tagged) table[id] = Entry{kTagScore, Label::Tag};
}

Result<void> text_evidence(const std::vector<int64_t>& exact, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table) {
  // Thousands of hits go in at once: room made ahead spares growing the tables step by step.
  table.reserve(table.size() + exact.size());
  verifier.unchecked.reserve(verifier.unchecked.size() + std::min(exact.size(), kVerifiedRange));
  verifier.order.reserve(std::min(exact.size(), kVerifiedRange));
  // The rank is the position in the whole list, filtered-out hits included: if the hit at 0 is not
  // allowed, the one at 1 still scores 1/61. The verified range likewise counts positions, not
  // hits that pass.
  for (size_t m = 0; m < exact.size(); ++m) {
    int64_t id = exact[m];
    if (!allowed.contains(id)) continue;
    if (m < kVerifiedRange) {
      Entry& entry = table[id];
      entry = Entry{rank_score(kTextWeight, m), Label::Text};
      verifier.unchecked[id] = Unchecked{Label::Text, m, std::nullopt, 0};
      verifier.order.push_back(id);
      // The answer can be ignored: a failed word match turns partial and is never dropped.
      if (checking == Database::Checking::Every) TRY(verifier.check(id, entry));
    } else {
      // Hits past the verified range are never checked, so they enter as partial at once, with
      // nothing pending.
      table[id] = Entry{rank_score(kPartialWeight, m), Label::Partial};
    }
  }
  return {};
}

// Checks the first `count` text hits still pending, in rank order; settled ones do not use up the
// count. Near hits are not in `order` and stay pending. With `keep`, rows read here may also be
// made into items in `shown`.
Result<void> check_ahead(Verifier& verifier, Evidence& table, size_t count, bool keep) {
  verifier.keeping = keep;
  size_t checked = 0;
  for (int64_t id : verifier.order) {
    if (checked == count) break;
    if (!verifier.unchecked.contains(id)) continue;
    TRY(verifier.check(id, table.at(id)));
    ++checked;
  }
  verifier.keeping = false;
  return {};
}

// Tells whether at least three tag or confirmed text hits exist. Settled entries are counted
// first, then pending text hits are checked in rank order only until the third is found. It has to
// run before `visual_evidence`, which relabels such entries Both, and they would not be counted
// here.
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

Result<void> near_evidence(const std::vector<int64_t>& near, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table) {
  std::vector<int64_t> tried;
  for (int64_t id : near) {
    if (tried.size() == kNearRange) break;
    // Near hits only fill in for ids with no entry yet, so the other evidence must be in the table
    // first. Unlike text hits, they are ranked among those that remain after this choice.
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

VisualHits visual_hits(std::span<const Candidate> candidates, std::span<const VisualScore> visual) {
  return hits_of(candidates, visual);
}

VisualHits visual_hits(std::span<const DatedItem> newest, ItemOrder order, std::span<const VisualScore> visual,
                       const Allowed* allowed) {
  // Walking the date order backwards makes ties favour the oldest item.
  if (order == ItemOrder::OldestFirst) return hits_of(std::views::reverse(newest), visual, allowed);
  return hits_of(newest, visual, allowed);
}

// Gives the hits the walk over all items would give, but goes from the scores to the items through
// the slot table, so items without a scored slot are not visited.
VisualHits visual_hits(SearchMemo& memo, ItemOrder order, std::span<const VisualScore> visual, const Allowed* allowed) {
  const SlotPlaces* table = slot_places(memo);
  if (!table) return visual_hits(memo.newest, order, visual, allowed);
  struct Hit {
    float sim;
    uint32_t place;
  };
  std::vector<Hit> found;
  // `first` has one entry more than there are slots, so `first[slot + 1]` below is valid for the
  // last slot too.
  size_t slots = table->first.size() - 1;
  for (size_t k = 0; k < visual.size(); ++k) {
    const auto& [slot, sim] = visual[k];
    // Slots must strictly ascend. A repeated slot would offer its items twice here, whereas the
    // walk lets the later score win, so any other order is left to the walk.
    if (k > 0 && slot <= visual[k - 1].first) return visual_hits(memo.newest, order, visual, allowed);
    // Also drops a similarity that is not a number, as the walk does.
    if (!(sim >= kVisualFloor) || slot >= slots) continue;
    for (uint32_t at = table->first[static_cast<size_t>(slot)]; at < table->first[static_cast<size_t>(slot) + 1];
         ++at) {
      uint32_t place = table->places[at];
      if (!allowed || allowed->contains(memo.newest[place].id)) found.push_back(Hit{sim, place});
    }
  }
  if (found.empty()) return {};
  // The walk's order: by similarity, ties in the order the items are offered.
  float lowest =
      std::max_element(found.begin(), found.end(), [](const Hit& a, const Hit& b) { return a.sim < b.sim; })->sim -
      kVisualBand;
  std::erase_if(found, [&](const Hit& h) { return h.sim < lowest; });
  bool newest_first = order == ItemOrder::NewestFirst;
  auto before = [&](const Hit& a, const Hit& b) {
    if (a.sim != b.sim) return a.sim > b.sim;
    return newest_first ? a.place < b.place : a.place > b.place;
  };
  size_t kept = std::min(found.size(), kVisualRange);
  // Only the hits that are kept need sorting. Places are positions in `newest`, so a lower place
  // is a newer item and settles a tie.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(), before);
  VisualHits hits;
  hits.reserve(kept);
  for (size_t k = 0; k < kept; ++k) hits.emplace_back(memo.newest[found[k].place].id, found[k].sim);
  return hits;
}

void visual_evidence(const VisualHits& hits, bool damp, Verifier& verifier, Evidence& table) {
  for (size_t i = 0; i < hits.size(); ++i) {
    float s = rank_score(1.0f, i);
    auto it = table.find(hits[i].first);
    if (auto hit = verifier.unchecked.find(hits[i].first); hit != verifier.unchecked.end()) {
      // A pending hit remembers its visual share, so that `Verifier::check` can rebuild the entry
      // if the text fails: `visual` goes beside a partial score, `visual_alone` replaces a near
      // one.
      hit->second.visual = s;
      hit->second.visual_alone = damp ? s * kVisualDamping : s;
    }
    if (it != table.end()) {
      // Shares add up undamped: first in text and first in visual gives 2/60. Damping touches only
      // items without other evidence, where a first visual hit drops to 0.25/60, below a first
      // partial hit's 0.4/60.
      it->second.score += s;
      it->second.label =
          it->second.label == Label::Tag || it->second.label == Label::Text ? Label::Both : Label::Visual;
    } else {
      table.emplace(hits[i].first, Entry{damp ? s * kVisualDamping : s, Label::Visual});
    }
  }
}

// Takes entries off a heap best first and checks a pending one only when it reaches the top. A
// check never raises an entry, so one that is settled and still on top is truly next, and text
// further down is never read. The result is shorter than `count` when the entries run out.
Result<Ranked> ranked_front(const Evidence& table, SearchMode mode, uint64_t count, Verifier& verifier,
                            uint64_t shown_from) {
  bool strong_first = mode != SearchMode::Visual;
  auto before = [&](const auto& a, const auto& b) {
    if (strong_first && strong(a.second.label) != strong(b.second.label)) return strong(a.second.label);
    // Equal scores fall back to the smaller id, so the order does not depend on how the table is
    // iterated.
    int32_t ka = total_key(a.second.score), kb = total_key(b.second.score);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  };
  auto behind = [&](const auto& a, const auto& b) { return before(b, a); };
  // The heap holds copies: what the checks rewrite here does not reach `table`.
  std::vector<std::pair<int64_t, Entry>> heap(table.begin(), table.end());
  std::make_heap(heap.begin(), heap.end(), behind);
  std::vector<std::pair<int64_t, Entry>> out;
  while (out.size() < count && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), behind);
    auto& best = heap.back();
    if (verifier.unchecked.contains(best.first)) {
      // If the hit holds, it lands at position `out.size()`; its item is worth making only from
      // `shown_from` on.
      verifier.keeping = out.size() >= shown_from;
      // The check rewrites the last element in place, and the push sifts it back to where its new
      // score and label belong.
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

}  // namespace tavrine::ranking
