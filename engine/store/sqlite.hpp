#pragma once
// A thin layer over SQLite: connections, prepared and cached statements with bound parameters,
// batches, and a transaction guard that rolls back unless committed. User text reaches SQL only
// through bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::sqlite {

// Hashes SQL texts however they are held, so that a cached statement is found without copying its
// text.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};
using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>>;

struct Connection {
  sqlite3* handle = nullptr;
  // Idle prepared statements by SQL text; a statement in use is taken out (its entry moves with
  // it, so that a search's hundreds of uses allocate nothing), and nested use of the same text
  // prepares a second one instead of sharing.
  StatementCache cache;

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// SQLite's message for the connection's last failure.
Error error_of(sqlite3* db);

Result<Connection> open(const std::string& path, int flags);

// Runs one or more statements separated by semicolons.
Result<void> exec(Connection& c, std::string_view sql);

int64_t changes(const Connection& c);
int64_t last_insert_rowid(const Connection& c);
bool in_transaction(const Connection& c);

struct Null {};
struct Blob {
  const void* data;
  size_t size;
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Connection* owner = nullptr;      // set when the statement goes back to owner's cache
  StatementCache::node_type entry;  // its cache entry while in use; empty for a prepared one

  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void bind(int index, int64_t v);
  void bind(int index, int v) { bind(index, static_cast<int64_t>(v)); }
  void bind(int index, uint32_t v) { bind(index, static_cast<int64_t>(v)); }
  void bind(int index, bool v) { bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  void bind(int index, double v);
  void bind(int index, std::string_view v);
  void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
  void bind(int index, const char* v) { bind(index, std::string_view(v)); }
  void bind(int index, Null);
  void bind(int index, Blob v);
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v)
      bind(index, *v);
    else
      bind(index, Null{});
  }
  template <class... A>
  void bind_all(const A&... args) {
    int i = 1;
    (bind(i++, args), ...);
  }

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Result<void> run();
  void reset();

  int64_t i64(int col) const { return sqlite3_column_int64(stmt, col); }
  double f64(int col) const { return sqlite3_column_double(stmt, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }
  std::string text(int col) const;
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
};

// A statement prepared anew; finalized when dropped.
Result<Statement> prepare(Connection& c, std::string_view sql);
// A statement from the connection's cache; reset, unbound and returned to the cache when dropped.
Result<Statement> cached(Connection& c, std::string_view sql);

// Runs one statement with the given parameters; returns the number of changed rows.
template <class... A>
Result<int64_t> execute(Connection& c, std::string_view sql, const A&... args) {
  Statement s = TRY(cached(c, sql));
  s.bind_all(args...);
  TRY(s.run());
  return changes(c);
}

// Runs a query expected to give a row and maps its first row; no row is "Query returned no rows".
template <class F, class... A>
auto query_row(Connection& c, std::string_view sql, F&& map, const A&... args)
    -> Result<decltype(map(std::declval<const Statement&>()))> {
  Statement s = TRY(cached(c, sql));
  s.bind_all(args...);
  bool row = TRY(s.step());
  if (!row) return fail("Query returned no rows");
  return map(static_cast<const Statement&>(s));
}

// Maps every row of a query.
template <class F, class... A>
auto query_all(Connection& c, std::string_view sql, F&& map, const A&... args)
    -> Result<std::vector<decltype(map(std::declval<const Statement&>()))>> {
  Statement s = TRY(cached(c, sql));
  s.bind_all(args...);
  std::vector<decltype(map(std::declval<const Statement&>()))> out;
  while (TRY(s.step())) out.push_back(map(static_cast<const Statement&>(s)));
  return out;
}

// A deferred transaction that rolls back when dropped before commit.
struct Transaction {
  Connection* conn = nullptr;

  Transaction() = default;
  explicit Transaction(Connection* c) : conn(c) {}
  Transaction(Transaction&& o) noexcept : conn(o.conn) { o.conn = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back explicitly; the guard is then spent.
  void rollback();
};

Result<Transaction> begin(Connection& c);
// A transaction of its own, or a spent guard when the connection is in one already: what is read
// under it sees one state of the library either way.
Result<Transaction> begin_unless_open(Connection& c);

}  // namespace tavrine::sqlite
