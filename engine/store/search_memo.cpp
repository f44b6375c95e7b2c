// The search memo: read once, then kept in step with the library through its change log.

#include "engine/store/search_memo.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "engine/store/db.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

// Catching up costs a read of each changed row and one pass over the kept items; past this share
// of the library, reading everything again is as cheap and simpler.
constexpr size_t kCatchUpShare = 8;
constexpr size_t kCatchUpFloor = 4096;

// The dense-or-sparse rule of IdSet and Places: a table indexed by id when the ids fill enough of
// their range.
bool dense_range(const std::vector<int64_t>& ids, int64_t& hi) {
  int64_t lo = 0;
  hi = -1;
  for (int64_t id : ids) {
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  return lo >= 0 && static_cast<uint64_t>(hi) <= 8 * static_cast<uint64_t>(ids.size()) + 65536;
}

// An item's tags as the tag search reads them: joined by spaces and lower-cased.
Result<std::string> joined_tags(std::string_view stored) {
  json::Value value = TRY(json::parse(stored));
  std::vector<std::string> tags = TRY(json::read_strings(json::Reader{true}, value));
  std::string joined;
  for (size_t k = 0; k < tags.size(); ++k) {
    if (k) joined += ' ';
    joined += tags[k];
  }
  return unicode::to_lower(joined);
}

bool newer(const DatedItem& a, const DatedItem& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.id > b.id; }

void place_items(SearchMemo& memo) {
  std::vector<int64_t> ids;
  ids.reserve(memo.newest.size());
  for (const DatedItem& item : memo.newest) ids.push_back(item.id);
  memo.place = Places{};
  memo.place.build(ids);
  memo.by_slot.reset();
}

// Re-reads the rows of the changed items into a loaded memo.
Result<void> take_in(sqlite::Connection& conn, SearchMemo& memo, std::vector<int64_t> changed) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  auto is_changed = [&](int64_t id) { return std::binary_search(changed.begin(), changed.end(), id); };

  std::string list = "[";
  for (size_t k = 0; k < changed.size(); ++k) {
    if (k) list += ',';
    list += std::to_string(changed[k]);
  }
  list += ']';
  std::vector<DatedItem> fresh;
  memo.tag_order.reset();
  for (int64_t id : changed) memo.tagged.erase(id);
  // The changed ids drive the loop: each is one lookup by row id.
  sqlite::Statement rows =
      TRY(sqlite::cached(conn,
                         "SELECT images.id,mtime,vector_slot,tags FROM json_each(?1) AS changed CROSS JOIN images ON "
                         "images.id=changed.value WHERE present=1"));
  rows.bind(1, list);
  while (TRY(rows.step())) {
    int64_t id = rows.i64(0);
    fresh.push_back(DatedItem{rows.i64(1), id, rows.opt_i64(2)});
    if (std::string_view tags = rows.text_view(3); tags != "[]") memo.tagged.emplace(id, joined_tags(tags));
  }

  std::erase_if(memo.newest, [&](const DatedItem& item) { return is_changed(item.id); });
  std::sort(fresh.begin(), fresh.end(), newer);
  size_t kept = memo.newest.size();
  memo.newest.insert(memo.newest.end(), fresh.begin(), fresh.end());
  std::inplace_merge(memo.newest.begin(), memo.newest.begin() + static_cast<std::ptrdiff_t>(kept), memo.newest.end(),
                     newer);
  place_items(memo);
  return {};
}

}  // namespace

void IdSet::build(const std::vector<int64_t>& ids) {
  int64_t hi = -1;
  dense = dense_range(ids, hi);
  if (dense) {
    bits.assign(static_cast<size_t>(hi + 1), false);
    for (int64_t id : ids) bits[static_cast<size_t>(id)] = true;
  } else {
    sparse.reserve(ids.size());
    sparse.insert(ids.begin(), ids.end());
  }
}

void Places::build(const std::vector<int64_t>& ids) {
  int64_t hi = -1;
  is_dense = dense_range(ids, hi);
  if (is_dense) dense.assign(static_cast<size_t>(hi + 1), kNone);
  for (size_t k = 0; k < ids.size(); ++k) {
    if (is_dense)
      dense[static_cast<size_t>(ids[k])] = static_cast<uint32_t>(k);
    else
      sparse.emplace(ids[k], static_cast<uint32_t>(k));
  }
}

size_t SearchMemo::bytes() const {
  size_t n = newest.capacity() * sizeof(DatedItem) + place.dense.capacity() * sizeof(uint32_t) +
             place.sparse.size() * 32 + candidates.capacity() * sizeof(Candidate) + allowed.bits.capacity() / 8 +
             allowed.sparse.size() * 32;
  if (by_slot && *by_slot) n += ((*by_slot)->first.capacity() + (*by_slot)->places.capacity()) * sizeof(uint32_t);
  for (const auto& [id, tags] : tagged) n += 48 + (tags ? tags->capacity() : 0);
  if (tag_order) n += tag_order->capacity() * sizeof(tag_order->front());
  return n;
}

void SearchMemoDeleter::operator()(SearchMemo* memo) const { delete memo; }

size_t Database::memo_bytes() const { return memo ? memo->bytes() : 0; }

Lasting lasting_for(const Database& db) { return sqlite::in_transaction(db.conn) ? Lasting::OneCall : Lasting::Yes; }

Result<SearchMemo*> fresh_memo(Database& db, Lasting lasting) {
  int64_t version =
      TRY(sqlite::query_row(db.conn, "PRAGMA data_version", [](const sqlite::Statement& st) { return st.i64(0); }));
  int64_t changes = sqlite3_total_changes64(db.conn.handle);
  SearchMemo* memo = db.memo.get();
  bool lasting_memo = memo && memo->lasting == Lasting::Yes && lasting == Lasting::Yes;
  if (lasting_memo && memo->version == version && memo->changes == changes) return memo;

  if (lasting_memo && memo->loaded) {
    // The log and the rows it names are read as of one moment.
    sqlite::Transaction reading = TRY(sqlite::begin_unless_open(db.conn));
    std::vector<int64_t> changed;
    int64_t first = -1, last = memo->logged;
    sqlite::Statement log = TRY(sqlite::cached(db.conn, "SELECT seq,id FROM item_changes WHERE seq>?1 ORDER BY seq"));
    log.bind(1, memo->logged);
    size_t most = std::max(kCatchUpFloor, memo->newest.size() / kCatchUpShare);
    while (changed.size() <= most && TRY(log.step())) {
      if (first < 0) first = log.i64(0);
      last = log.i64(0);
      changed.push_back(log.i64(1));
    }
    // The log numbers its entries without gaps; one that begins later was trimmed past this memo.
    bool known = changed.empty() || (first == memo->logged + 1 && changed.size() <= most);
    if (known) {
      if (!changed.empty()) {
        TRY(take_in(db.conn, *memo, std::move(changed)));
        memo->logged = last;
        // A filtered candidate list may have gained or lost any of them; the unfiltered one is
        // made again from the items.
        memo->key.reset();
      }
      memo->version = version;
      memo->changes = changes;
      return memo;
    }
  }
  db.memo.reset(new SearchMemo);
  db.memo->version = version;
  db.memo->changes = changes;
  db.memo->lasting = lasting;
  return db.memo.get();
}

Result<void> load(sqlite::Connection& conn, SearchMemo& memo, std::stop_token stop) {
  if (memo.loaded) return {};
  // The last log entry and the items are read as of one moment.
  sqlite::Transaction reading = TRY(sqlite::begin_unless_open(conn));
  memo.logged = TRY(sqlite::query_row(conn, "SELECT ifnull(max(seq),0) FROM item_changes",
                                      [](const sqlite::Statement& st) { return st.i64(0); }));
  sqlite::Statement walk = TRY(
      sqlite::cached(conn, "SELECT id,mtime,vector_slot,tags FROM images WHERE present=1 ORDER BY mtime DESC,id DESC"));
  for (size_t row = 0; TRY(walk.step()); ++row) {
    if (row % 4096 == 0 && stop.stop_requested()) {
      memo.newest.clear();
      memo.tagged.clear();
      return {};
    }
    int64_t id = walk.i64(0);
    memo.newest.push_back(DatedItem{walk.i64(1), id, walk.opt_i64(2)});
    if (std::string_view tags = walk.text_view(3); tags != "[]") memo.tagged.emplace(id, joined_tags(tags));
  }
  place_items(memo);
  memo.tag_order.reset();
  memo.loaded = true;
  return {};
}

namespace {

std::vector<std::pair<int64_t, const Result<std::string>*>> order_tagged(const SearchMemo& memo) {
  std::vector<std::pair<uint32_t, int64_t>> order;  // (place, id)
  order.reserve(memo.tagged.size());
  for (const auto& [id, tags] : memo.tagged) order.emplace_back(memo.place.at(id), id);
  std::sort(order.begin(), order.end());
  std::vector<std::pair<int64_t, const Result<std::string>*>> out;
  out.reserve(order.size());
  for (const auto& [place, id] : order) out.emplace_back(id, &memo.tagged.at(id));
  return out;
}

}  // namespace

const SlotPlaces* slot_places(SearchMemo& memo) {
  if (!memo.by_slot) {
    std::vector<int64_t> slots;
    slots.reserve(memo.newest.size());
    for (const DatedItem& item : memo.newest)
      if (item.slot) slots.push_back(*item.slot);
    int64_t hi = -1;
    if (!dense_range(slots, hi)) {
      memo.by_slot.emplace();
    } else {
      SlotPlaces table;
      table.first.assign(static_cast<size_t>(hi + 2), 0);
      for (int64_t slot : slots) ++table.first[static_cast<size_t>(slot) + 1];
      for (size_t s = 1; s < table.first.size(); ++s) table.first[s] += table.first[s - 1];
      table.places.resize(slots.size());
      std::vector<uint32_t> next(table.first.begin(), table.first.end() - 1);
      for (size_t k = 0; k < memo.newest.size(); ++k)
        if (const auto& slot = memo.newest[k].slot)
          table.places[next[static_cast<size_t>(*slot)]++] = static_cast<uint32_t>(k);
      memo.by_slot.emplace(std::move(table));
    }
  }
  return *memo.by_slot ? &**memo.by_slot : nullptr;
}

const std::vector<std::pair<int64_t, const Result<std::string>*>>& tagged_items(SearchMemo& memo) {
  if (!memo.tag_order) memo.tag_order = order_tagged(memo);
  return *memo.tag_order;
}

}  // namespace tavrine
