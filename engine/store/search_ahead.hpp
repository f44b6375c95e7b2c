#pragma once
// The folded-text lookup of a search, run ahead on a second, read-only connection by a thread of
// its own while the search does its plain-text lookup: each costs about one full-text match, and
// a search that needs both then waits for the slower of them instead of their sum. For the room's
// search units only.
//
// The two connections read the library each in a transaction of its own, and another connection
// may commit between the two: the lookup's hits serve only when both read the same full-text
// index, which the index's structure record proves (see `look_ahead::take`). Otherwise, or when
// the lookup failed, the search looks up itself, so its answer is the one it would give alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/search_text.hpp"
#include "engine/store/sqlite.hpp"

namespace tavrine {

namespace look_ahead {

// The look-ahead of the library in `root`: its connection opened now, its thread started. None
// when either cannot be had; searches then do both lookups themselves.
std::unique_ptr<LookAhead, LookAheadDeleter> make(const std::string& root);

// Starts the lookup of `full` (a lookup still running for an earlier search is stopped first).
void start(LookAhead& ahead, text_hits::FullText full);

// The search will not use the lookup started last: it stops, sooner than it would end.
void cancel(LookAhead& ahead);

// Waits for the lookup started last and gives its hits (as `text_hits::full_text_hits` gives
// them) when it read the same full-text index as `conn` reads in its open transaction; none when
// it did not, failed, was cancelled or never started.
std::optional<std::vector<int64_t>> take(LookAhead& ahead, sqlite::Connection& conn);

}  // namespace look_ahead

}  // namespace tavrine
