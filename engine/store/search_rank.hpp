#pragma once
// The ranking stage of search, for the room's search units only: tag, text, partial, near and
// visual evidence gathered into one table and fused by reciprocal rank, with text hits checked
// only as they come near the requested page.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/search_memo.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::ranking {

// Plain-text hits up to this rank are checked word by word; the rest count as partial.
inline constexpr size_t kVerifiedRange = 2000;

// What put an item among the results; "both" is text or tag evidence that is also visual.
enum class Label { Tag, Text, Partial, Near, Visual, Both };

// The name a result carries as its match type.
std::string_view label_name(Label l);

// Tag, text and both sort before the rest, except in visual mode.
bool strong(Label l);

struct Entry {
  float score = 0;
  Label label = Label::Visual;
};

// The tables of one search take their entries from the search's arena (see `Arena`): thousands
// are made, and all go together when the search ends.
using Evidence = std::pmr::unordered_map<int64_t, Entry>;
using Ranked = std::vector<std::pair<int64_t, Entry>>;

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
  std::pmr::unordered_map<int64_t, bool>& word_checks;  // outcomes of word-by-word checks, by id
  std::pmr::unordered_map<int64_t, Unchecked> unchecked;
  std::pmr::vector<int64_t> order;  // the unchecked plain-text hits by rank
  // Where the items of hits that pass their check while `keeping` go, made from the rows their
  // checks read (see `Database::kItemRow`): the result page takes them rather than reading those
  // rows again. None: nothing is kept.
  const Database* items_of = nullptr;
  std::pmr::unordered_map<int64_t, SearchItem>* shown = nullptr;
  bool keeping = false;

  // Checks the hit's text and gives it its true entry; entries already true are left alone.
  // False when the hit has no entry at all.
  Result<bool> check(int64_t id, Entry& entry);
};

// Allowed items whose tags, joined by spaces and lower-cased, hold every word of the query.
Result<std::vector<int64_t>> tag_hits(sqlite::Connection& conn, SearchMemo& memo, const Allowed& allowed,
                                      const std::vector<std::string>& words);

// The tag hits, each with the tag entry.
void tag_evidence(const std::vector<int64_t>& tagged, Evidence& table);

// Plain-text hits by rank: the first kVerifiedRange are checked word by word (Text when every word
// matches, else Partial), the rest count as Partial. With `Checking::AsNeeded` the checks wait
// until the result order needs them (see `ranked_front`).
Result<void> text_evidence(const std::vector<int64_t>& exact, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table);

// Folded-text hits without other evidence, up to a fixed number of them, kept when their text is
// a near match of the query. With `Checking::AsNeeded` the checks wait as the plain-text ones do.
Result<void> near_evidence(const std::vector<int64_t>& near, const Allowed& allowed, Database::Checking checking,
                           Verifier& verifier, Evidence& table);

// Checks the first `count` unchecked plain-text hits by rank ahead of `ranked_front`, which finds
// them checked and gives the same order: a search spends its wait for the folded-text lookup on
// them. With `keep`, their items are kept as while the page fills.
Result<void> check_ahead(Verifier& verifier, Evidence& table, size_t count, bool keep);

// Whether pictures alone count for less: in "all" mode with more than two tag or text items.
// Unchecked hits are checked in rank order until the answer is known.
Result<bool> damped(SearchMode mode, Verifier& verifier, Evidence& table);

// (item id, similarity) of the items similar enough to the query's picture, best first.
using VisualHits = std::vector<std::pair<int64_t, float>>;

// The order in which the kept present items are offered to `visual_hits`.
enum class ItemOrder { NewestFirst, OldestFirst };

// Candidates whose picture is similar enough, in a band below the best, ranked by similarity (ties
// keep the candidates' order): a bounded number of them.
VisualHits visual_hits(std::span<const Candidate> candidates, std::span<const VisualScore> visual);
// The same over the kept present items (newest first), taken in `order`.
// With `allowed`, only the items it takes, as a filtered candidate list in date order would offer
// them.
VisualHits visual_hits(std::span<const DatedItem> newest, ItemOrder order, std::span<const VisualScore> visual,
                       const Allowed* allowed = nullptr);
// The same, found from the scores through the memo's items by slot rather than by walking every
// item: scores in ascending slot order, each slot once, as the vector file gives them, go that
// way, and any others the walk above.
VisualHits visual_hits(SearchMemo& memo, ItemOrder order, std::span<const VisualScore> visual,
                       const Allowed* allowed = nullptr);

// The visual hits ranked by similarity. Items with text or tag evidence become Both; with `damp`
// the pictures alone count for less.
void visual_evidence(const VisualHits& hits, bool damp, Verifier& verifier, Evidence& table);

// The first `count` items of the evidence in result order: strong labels first (but in visual
// mode), then by score, then by id. Unchecked hits stand in with the best entry they can have; one
// reaching the front is checked and put back with its true entry. Every item behind the front
// ranks at most as high as its stand-in, so the front is exact once it holds only true entries,
// and only the hits that come near the requested page are ever checked. Hits checked once
// `shown_from` items are ranked keep their items in the verifier (see `Verifier::shown`).
Result<Ranked> ranked_front(const Evidence& table, SearchMode mode, uint64_t count, Verifier& verifier,
                            uint64_t shown_from = 0);

}  // namespace tavrine::ranking
