/*
 * Wraps SQLite handles in owning types, so that connections close, statements are finalized or
 * reused, and open transactions roll back when their guards are dropped. A cached statement leaves
 * its connection's map while in use and goes back through its destructor, so the map holds idle
 * statements only. The way back is a raw pointer to the connection, which must therefore stay in
 * place until such a statement is dropped. Failures travel as results carrying SQLite's message
 * and a kind that sets a full disk apart.
 */
#include "engine/store/sqlite.hpp"

#include <mutex>

namespace tavrine::sqlite {

Connection::Connection(Connection&& o) noexcept : handle(o.handle), cache(std::move(o.cache)) {
  o.handle = nullptr;
  // A moved-from map may still hold entries, and the source's destructor would finalize statements
  // that now belong here.
  o.cache.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    handle = o.handle;
    cache = std::move(o.cache);
    o.handle = nullptr;
    o.cache.clear();
  }
  return *this;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  cache.clear();
  if (handle) sqlite3_close_v2(handle);
  handle = nullptr;
}

namespace {

// The kind of an SQLite result code: a full disk is the one the callers act on.
ErrorKind kind_of(int rc) { return (rc & 0xff) == SQLITE_FULL ? ErrorKind::NoSpace : ErrorKind::Other; }

}  // namespace

Error error_of(sqlite3* db) {
  // SQLite leaves the handle null when it cannot allocate even the connection object, so there is
  // no message to ask for.
  if (!db) return Error{"out of memory", {}};
  return Error{sqlite3_errmsg(db), {}, {}, kind_of(sqlite3_extended_errcode(db))};
}

Result<Connection> open(const std::string& path, int flags) {
  // The path is passed as a C string, which would end at the NUL and name a different file.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  // SQLite counts every allocation of the process under one global mutex unless told not to;
  // searches use two connections on two threads at once, and their allocations would queue on it.
  // Nothing here reads the counts. The setting is refused, harmlessly, once SQLite is in use.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  Connection c;
  int rc = sqlite3_open_v2(path.c_str(), &c.handle, flags, nullptr);
  // A failed open usually still yields a handle: the message is read from it before the destructor
  // of `c` closes it.
  if (rc != SQLITE_OK) return fail(error_of(c.handle));
  sqlite3_extended_result_codes(c.handle, 1);
  return c;
}

Result<void> exec(Connection& c, std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(c.handle, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed; without one, the text for the result code stands
    // in.
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(kind_of(rc), std::move(m));
  }
  return {};
}

int64_t changes(const Connection& c) { return sqlite3_changes64(c.handle); }
int64_t last_insert_rowid(const Connection& c) { return sqlite3_last_insert_rowid(c.handle); }
bool in_transaction(const Connection& c) { return sqlite3_get_autocommit(c.handle) == 0; }

Statement::Statement(Statement&& o) noexcept : stmt(o.stmt), owner(o.owner), entry(std::move(o.entry)) {
  o.stmt = nullptr;
  o.owner = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    stmt = o.stmt;
    owner = o.owner;
    entry = std::move(o.entry);
    o.stmt = nullptr;
    o.owner = nullptr;
  }
  return *this;
}

// The reset ends the statement's hold on the database and the unbinding keeps old parameters from
// the next user. With two nested uses of one SQL text, the first to be dropped takes the cache
// slot and the other is finalized.
Statement::~Statement() {
  if (!stmt) return;
  if (owner && !entry.empty()) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entry.mapped() = stmt;
    auto back = owner->cache.insert(std::move(entry));
    if (!back.inserted) sqlite3_finalize(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  stmt = nullptr;
}

void Statement::bind(int index, int64_t v) { sqlite3_bind_int64(stmt, index, v); }
void Statement::bind(int index, double v) { sqlite3_bind_double(stmt, index, v); }
void Statement::bind(int index, std::string_view v) {
  // SQLite takes its own copy, so the view need not outlive this call. A view with a null data
  // pointer binds NULL, not empty text.
  sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int index, Null) { sqlite3_bind_null(stmt, index); }
void Statement::bind(int index, Blob v) { sqlite3_bind_blob64(stmt, index, v.data, v.size, SQLITE_TRANSIENT); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(sqlite3_db_handle(stmt));
  sqlite3_reset(stmt);
  return fail(std::move(e));
}

Result<void> Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt); }

std::string Statement::text(int col) const { return std::string(text_view(col)); }

// The view lasts only until the next step, reset or conversion of the column. The text is fetched
// before its length, so that the length counts UTF-8 bytes. NULL and empty text both come back
// empty; `opt_text` tells them apart.
std::string_view Statement::text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<int64_t> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

Result<Statement> prepare(Connection& c, std::string_view sql) {
  Statement s;
  int rc = sqlite3_prepare_v2(c.handle, sql.data(), static_cast<int>(sql.size()), &s.stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error_of(c.handle));
  return s;
}

Result<Statement> cached(Connection& c, std::string_view sql) {
  Statement s;
  if (auto it = c.cache.find(sql); it != c.cache.end()) {
    s.entry = c.cache.extract(it);
    s.stmt = s.entry.mapped();
  } else {
    int rc = sqlite3_prepare_v3(c.handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s.stmt,
                                nullptr);
    if (rc != SQLITE_OK) return fail(error_of(c.handle));
    // The entry that takes it back, made once for the life of the statement.
    StatementCache spare;
    // A map node can only be had by extracting it from a map, hence the temporary one.
    spare.emplace(std::string(sql), nullptr);
    s.entry = spare.extract(spare.begin());
  }
  s.owner = &c;
  return s;
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (!conn) return;
  // SQLite may have rolled back by itself after a serious error, and then there is nothing left to
  // undo.
  if (in_transaction(*conn)) sqlite3_exec(conn->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  conn = nullptr;
}

Result<void> Transaction::commit() {
  Connection* c = conn;
  if (!c) return fail("transaction already finished");
  auto r = exec(*c, "COMMIT");
  if (!r) {
    // A failed commit, such as on a busy database, can leave the transaction open.
    rollback();
    return r;
  }
  conn = nullptr;
  return {};
}

Result<Transaction> begin(Connection& c) {
  TRY(exec(c, "BEGIN DEFERRED"));
  return Transaction(&c);
}

Result<Transaction> begin_unless_open(Connection& c) {
  // The outer transaction stays in charge: dropping this guard does nothing, and calling `commit`
  // on it gives an error.
  if (in_transaction(c)) return Transaction{};
  return begin(c);
}

}  // namespace tavrine::sqlite
