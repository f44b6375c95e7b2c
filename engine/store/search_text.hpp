#pragma once
// The full-text stage of search, for the room's search units only: the ids of the present items
// whose plain or folded text holds a query, newest first (see Database::text_ids).

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/search_memo.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::text_hits {

// At most this many ids come back from one lookup.
inline constexpr size_t kTextIdLimit = 5000;

// The present items whose text in `form` holds every token of the query, newest first, at most
// kTextIdLimit of them, put in date order as `order` says. The memo's date order serves when it
// is cheaper than reading the rows.
Result<std::vector<int64_t>> matching_ids(sqlite::Connection& conn, std::string_view query, TextForm form,
                                          Database::HitOrder order, SearchMemo& memo);

}  // namespace tavrine::text_hits
