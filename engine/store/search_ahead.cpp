// The folded-text lookup run ahead of a search on a read-only connection of its own thread.

#include "engine/store/search_ahead.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "engine/sys/files.hpp"

namespace tavrine {

namespace {

// FTS5 keeps the layout of a table's index (its segments and a counter of the leaves ever
// written) in one record of its data table, and rewrites it in every transaction that changes
// the index, the counter grown. Two reads that find the same record read the same index.
constexpr int64_t kStructureRecord = 10;

enum class State { Idle, Queued, Running, Done };

// The structure record of the table's index as the connection reads it now; none without one.
Result<std::optional<std::string>> structure_of(sqlite::Connection& conn, const std::string& table) {
  sqlite::Statement s = TRY(sqlite::cached(conn, "SELECT block FROM " + table + "_data WHERE id=?1"));
  s.bind(1, kStructureRecord);
  if (!TRY(s.step())) return std::optional<std::string>{};
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s.stmt, 0));
  return std::optional<std::string>{
      std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(s.stmt, 0)))};
}

// What one lookup found, and the index it read.
struct Found {
  std::vector<int64_t> hits;
  std::optional<std::string> structure;
};

}  // namespace

struct LookAhead {
  sqlite::Connection conn;
  std::mutex mutex;
  std::condition_variable_any changed;
  State state = State::Idle;
  text_hits::FullText job;
  std::optional<Found> found;  // of the lookup started last, once done; none when it failed
  std::atomic<bool> cancelled = false;
  // Declared last: joined before the connection closes.
  std::jthread thread;
};

namespace {

Result<Found> look_up(LookAhead& ahead, const text_hits::FullText& full) {
  // The structure and the hits are read as of one moment.
  sqlite::Transaction reading = TRY(sqlite::begin(ahead.conn));
  Found found;
  found.structure = TRY(structure_of(ahead.conn, full.table));
  if (ahead.cancelled) return fail("The lookup was cancelled");
  found.hits = TRY(text_hits::full_text_hits(ahead.conn, full));
  return found;
}

void serve(LookAhead& ahead, std::stop_token stop) {
  std::unique_lock lock(ahead.mutex);
  while (true) {
    if (!ahead.changed.wait(lock, stop, [&] { return ahead.state == State::Queued; })) return;
    ahead.state = State::Running;
    text_hits::FullText full = ahead.job;
    lock.unlock();
    Result<Found> found = look_up(ahead, full);
    lock.lock();
    if (found)
      ahead.found = *std::move(found);
    else
      ahead.found.reset();
    ahead.state = State::Done;
    ahead.changed.notify_all();
  }
}

// Stops a running lookup early: SQLite ends the statement at its next step. An interrupt that
// arrives between two statements may be lost, and the lookup then ends in its own time.
void interrupt(LookAhead& ahead) {
  ahead.cancelled = true;
  if (ahead.state == State::Running) sqlite3_interrupt(ahead.conn.handle);
}

}  // namespace

void LookAheadDeleter::operator()(LookAhead* ahead) const {
  {
    std::lock_guard lock(ahead->mutex);
    interrupt(*ahead);
  }
  ahead->thread.request_stop();
  if (ahead->thread.joinable()) ahead->thread.join();
  delete ahead;
}

namespace look_ahead {

std::unique_ptr<LookAhead, LookAheadDeleter> make(const std::string& root) {
  auto conn =
      sqlite::open(files::join(root, "library.sqlite"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return nullptr;
  // A lookup that would have to wait for the file fails soon instead: the search then looks up
  // itself and waits as it always has, and the next search's start is not held up meanwhile.
  sqlite3_busy_timeout(conn->handle, 50);
  // The lookup reads only the folded index's pages for the query's trigrams; a quarter of the
  // search connection's cache holds those of a typical query.
  if (!sqlite::exec(*conn, "PRAGMA cache_size=-16384")) return nullptr;
  std::unique_ptr<LookAhead, LookAheadDeleter> ahead(new LookAhead);
  ahead->conn = *std::move(conn);
  try {
    ahead->thread = std::jthread([raw = ahead.get()](std::stop_token stop) { serve(*raw, stop); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return ahead;
}

void start(LookAhead& ahead, text_hits::FullText full) {
  std::unique_lock lock(ahead.mutex);
  if (ahead.state == State::Running) interrupt(ahead);
  ahead.changed.wait(lock, [&] { return ahead.state != State::Running; });
  ahead.job = std::move(full);
  ahead.found.reset();
  ahead.cancelled = false;
  ahead.state = State::Queued;
  ahead.changed.notify_all();
}

void cancel(LookAhead& ahead) {
  std::lock_guard lock(ahead.mutex);
  if (ahead.state == State::Queued || ahead.state == State::Done) ahead.state = State::Idle;
  interrupt(ahead);
}

std::optional<std::vector<int64_t>> take(LookAhead& ahead, sqlite::Connection& conn) {
  std::optional<Found> found;
  std::string table;
  {
    std::unique_lock lock(ahead.mutex);
    if (ahead.state == State::Idle) return std::nullopt;
    ahead.changed.wait(lock, [&] { return ahead.state == State::Done; });
    ahead.state = State::Idle;
    if (ahead.cancelled) return std::nullopt;
    found = std::move(ahead.found);
    table = ahead.job.table;
  }
  if (!found) return std::nullopt;
  Result<std::optional<std::string>> here = structure_of(conn, table);
  if (!here || *here != found->structure) return std::nullopt;
  return std::move(found->hits);
}

}  // namespace look_ahead

}  // namespace tavrine
