/*
 * Wraps SQLite's C handles in owning types and turns its result codes into error values. Database
 * opens the connection and prepares each Statement, which takes bound values, is stepped row by
 * row and is finalized on destruction. Transaction brackets work on one Database and rolls back
 * unless commit() was called. Errors from binding are held in the statement until step(), so binds
 * can be chained without checks in between.
 */
#include "sandbox/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace lorwick::sandbox {

namespace {

// SQLite leaves the handle null when it cannot allocate one, and then there is no connection to
// ask for a message.
support::Error sqliteError(sqlite3* db, std::string_view what) {
  std::string msg = "sqlite: ";
  msg += what;
  msg += ": ";
  msg += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return support::Error(std::move(msg));
}

}  // namespace

// The source gives up its handle, so that the statement is finalized exactly once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      bindError_(std::exchange(other.bindError_, std::nullopt)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    bindError_ = std::exchange(other.bindError_, std::nullopt);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Keeps the first failure; a later bind that succeeds does not clear it, and step() then refuses
  // to run the statement.
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

Statement& Statement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bindError_) bindError_ = rc;
  return *this;
}

Statement& Statement::bindOptional(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bindNull(index);
}

Result<bool> Statement::step() {
  if (bindError_) {
    return support::fail(std::string("sqlite: bind parameter: ") + sqlite3_errstr(*bindError_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return support::fail(sqliteError(db_, "step"));
}

Status Statement::run() {
  for (;;) {
    // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::int64_t Statement::columnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::columnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // Asked for after sqlite3_column_text, which may convert the value: the size then counts the
  // UTF-8 bytes. Using it also keeps text with embedded zero bytes whole.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path, int busyTimeoutMs) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because a failed open usually still yields a
  // handle that must be closed.
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) {
    return support::fail(sqliteError(raw, "open " + path));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busyTimeoutMs);
  // SQLite keeps this setting per connection, so it has to be made on every open.
  if (auto st = db->exec("PRAGMA foreign_keys = ON;"); !st) return std::unexpected(st.error());
  return db;
}

Database::~Database() {
  // The v2 close waits for statements not yet finalized instead of failing because of them.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Database::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("sqlite: exec: ") + (err != nullptr ? err : sqlite3_errstr(rc));
    // The message belongs to SQLite and is freed only after it was copied into msg.
    sqlite3_free(err);
    return support::fail(std::move(msg));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in `sql`; the null last argument drops the position of any
  // text behind it.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return support::fail(sqliteError(db_, "prepare"));
  return Statement(stmt, db_);
}

std::int64_t Database::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

std::string Database::lastError() const {
  return sqlite3_errmsg(db_);
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, after the busy
  // timeout, and not at the first write halfway through.
  if (auto st = db.exec("BEGIN IMMEDIATE;"); !st) return std::unexpected(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK;");
}

Status Transaction::commit() {
  // Cleared first so that the destructor does not roll back again. It also means commit() may be
  // called only once per transaction.
  Database* db = std::exchange(db_, nullptr);
  if (auto st = db->exec("COMMIT;"); !st) {
    (void)db->exec("ROLLBACK;");
    return st;
  }
  return {};
}

}  // namespace lorwick::sandbox
