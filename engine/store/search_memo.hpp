#pragma once
// What searches keep between queries: the present items in date order with their vector slots,
// the tagged items, and the candidate list of the last filters. Typing a query runs one search per
// key stroke over the same library, and reading these again for each was most of a search.
//
// The memo follows the library through its change log: every insert, update or delete of an item
// row, and every change of a collection's members, adds the item's id to `item_changes` in the
// same transaction. A memo takes in the ids logged since it was read and re-reads just their rows,
// so indexing, which changes the library every few seconds, does not make the next search read
// everything again. Nothing stale is ever used: a memo that no longer knows what changed (the log
// was trimmed past it, or it was read inside a transaction that may still roll back) is read anew.

#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine {

struct Database;
namespace sqlite {
struct Connection;
}

// Ids that pass a request's filters. Row ids are dense in practice, so a bitmap answers most
// lookups; a sparse id range falls back to a hash set.
struct IdSet {
  std::vector<bool> bits;
  std::unordered_set<int64_t> sparse;
  bool dense = true;

  void build(const std::vector<int64_t>& ids);
  bool contains(int64_t id) const {
    if (!dense) return sparse.contains(id);
    return id >= 0 && static_cast<uint64_t>(id) < bits.size() && bits[static_cast<size_t>(id)];
  }
};

// The place of every id in one order, by the same dense-or-sparse rule.
struct Places {
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> dense;
  std::unordered_map<int64_t, uint32_t> sparse;
  bool is_dense = true;

  void build(const std::vector<int64_t>& ids);
  uint32_t at(int64_t id) const {
    if (!is_dense) {
      auto it = sparse.find(id);
      return it == sparse.end() ? kNone : it->second;
    }
    return id >= 0 && static_cast<uint64_t>(id) < dense.size() ? dense[static_cast<size_t>(id)] : kNone;
  }
};

// The items that pass a request's filters: the kept present items, or a filtered candidate list.
struct Allowed {
  const IdSet* set = nullptr;
  const Places* place = nullptr;

  bool contains(int64_t id) const { return set ? set->contains(id) : place->at(id) != Places::kNone; }
};

struct Candidate {
  int64_t id;
  std::optional<int64_t> slot;
};

// Inside a transaction of the caller's, what is read may still be rolled back: such a memo serves
// that one call and is never used again.
enum class Lasting { Yes, OneCall };

// The filters a candidate list was read for; none at all is `CandidateKey{}` with the order of the
// newest or oldest listing.
struct CandidateKey {
  std::optional<std::string> folder;
  std::optional<int64_t> after, before;
  bool favorite = false;
  std::optional<int64_t> collection;
  std::optional<std::string> kind, category;
  std::string order;
  bool operator==(const CandidateKey&) const = default;
};

// A present item in the date order.
struct DatedItem {
  int64_t mtime;
  int64_t id;
  std::optional<int64_t> slot;
};

// The places of the kept items by vector slot: the items of slot s are places[first[s]] up to
// places[first[s + 1]], in place order.
struct SlotPlaces {
  std::vector<uint32_t> first;
  std::vector<uint32_t> places;
};

struct SearchMemo {
  // What the memo was last brought up to date with: the file's data version and this
  // connection's change count (either moves on any write), and the last change log entry taken in.
  int64_t version = -1;
  int64_t changes = -1;
  int64_t logged = -1;
  Lasting lasting = Lasting::Yes;

  // Whether the items below have been read; a memo reads them only when a search needs them.
  bool loaded = false;
  // The present items newest first (mtime, then id, descending) and each one's place there.
  std::vector<DatedItem> newest;
  Places place;
  // The items by vector slot, once a search asked for them (see `slot_places`), until the items
  // change; none inside when the slots are too sparse for a table.
  std::optional<std::optional<SlotPlaces>> by_slot;
  // The tags of every present tagged item, joined by spaces and lower-cased, or why they could
  // not be read.
  std::unordered_map<int64_t, Result<std::string>> tagged;
  // What `tagged_items` last answered, until the tagged items change.
  std::optional<std::vector<std::pair<int64_t, const Result<std::string>*>>> tag_order;

  // The candidate list last read, the filters it was read for, and its ids.
  std::optional<CandidateKey> key;
  std::vector<Candidate> candidates;
  IdSet allowed;

  size_t bytes() const;
};

// The connection's memo, brought up to date with the library.
Result<SearchMemo*> fresh_memo(Database& db, Lasting lasting);

// Whether what is read now could still be rolled back by the caller.
Lasting lasting_for(const Database& db);

// Reads the memo's items when they are not read yet. A stop requested meanwhile leaves the memo
// unread, to be read by the search that needs it.
Result<void> load(sqlite::Connection& conn, SearchMemo& memo, std::stop_token stop = {});

// The kept items by vector slot, made when first asked for after the items changed; none when the
// slots spread too thinly for a table indexed by slot.
const SlotPlaces* slot_places(SearchMemo& memo);

// The present tagged items newest first, with their joined tags or why those could not be read.
const std::vector<std::pair<int64_t, const Result<std::string>*>>& tagged_items(SearchMemo& memo);

}  // namespace tavrine
