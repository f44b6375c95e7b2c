#pragma once
// The full-text stage of search, for the room's search units only: the ids of the present items
// whose plain or folded text holds a query, newest first (see Database::text_ids).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/search_memo.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::text_hits {

// At most this many ids come back from one lookup.
inline constexpr size_t kTextIdLimit = 5000;

// What a query asks of a full-text table: its tokens of three or more characters as one MATCH
// expression, and the table of the text form.
struct FullText {
  std::string table;
  std::string match;
};

// The full-text part of the query in `form`; none when the query has no token long enough for it.
std::optional<FullText> full_text_of(std::string_view query, TextForm form);

// The row ids of every full-text hit, ascending.
Result<std::vector<int64_t>> full_text_hits(sqlite::Connection& conn, const FullText& full);

// The ids a lookup found, and whether more items matched than it keeps.
struct Hits {
  std::vector<int64_t> ids;
  bool capped = false;
};

// The present items whose text in `form` holds every token of the query and that `allowed` takes
// (every present item without it), newest first, at most kTextIdLimit of them, put in date order
// as `order` says. The filters apply before the limit, so that a narrowed search finds its older
// matches. The memo's date order serves when it is cheaper than reading the rows. `read_hits`,
// when given, are the full-text hits of the query in `form` (`full_text_hits`), read already as of
// the library this connection reads.
Result<Hits> matching_ids(sqlite::Connection& conn, std::string_view query, TextForm form, Database::HitOrder order,
                          SearchMemo& memo, const Allowed* allowed,
                          std::optional<std::vector<int64_t>> read_hits = std::nullopt);

}  // namespace tavrine::text_hits
