#pragma once
// The one way from tests and benchmarks to a library's SQLite connection, which the application
// reaches only through Database's named functions: suites use it to set rows up directly, to read
// back what a function stored and to make the database fail; benchmarks to load a large library in
// one go and to time a bare statement beside the query that runs it.

#include "engine/store/db.hpp"
#include "engine/store/sqlite.hpp"

namespace tavrine {

struct DatabaseTestAccess {
  static sqlite::Connection& conn(Database& db) { return db.conn; }
};

namespace testing {

inline sqlite::Connection& conn(Database& db) { return DatabaseTestAccess::conn(db); }

}  // namespace testing

}  // namespace tavrine
