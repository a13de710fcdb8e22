// A thin RAII layer over the SQLite C API for the sandbox's store: a database
// connection, prepared statements with bound parameters, and scoped
// transactions. SQL text is always a fixed literal of the program; every value
// that comes from outside travels as a bound parameter.
//
// Thread safety: a Database and its Statements belong to one thread at a time;
// the Store that owns them serialises every use under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lorwick::sandbox {

using support::Result;
using support::Status;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bindNull(int index);
  // An integer, or SQL NULL when `value` is empty.
  Statement& bindOptional(int index, std::optional<std::int64_t> value);

  // Advances to the next row: true when a row is available, false when the
  // statement has finished.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Status run();

  // Columns are numbered from 0.
  std::int64_t columnInt(int column) const;
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // The first bind failure, reported by the next step().
  std::optional<int> bindError_;
};

class Database {
 public:
  // Opens (creating when missing) the database file at `path`; ":memory:" is a
  // private in-memory database. Foreign keys are enforced, and a writer waits
  // up to `busyTimeoutMs` for another process that holds the file's lock.
  static Result<std::unique_ptr<Database>> open(const std::string& path, int busyTimeoutMs = 5000);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more fixed SQL statements (schema and pragmas only).
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  std::int64_t lastInsertId() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

  // The text of SQLite's most recent error on this connection.
  std::string lastError() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed uncommitted. Taking the
// write lock up front means a transaction never has to upgrade from reading
// to writing, where another process could make it fail with "busy".
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace lorwick::sandbox
