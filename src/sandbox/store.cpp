// The store's database: its schema and opening it, and what every operation
// shares: how rows become notes and accounts, the faults the store answers
// with, and the time as the store writes it. The operations live by topic in
// the other store_*.cpp files (see store_internal.h).
#include "sandbox/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "sandbox/markdown.h"
#include "sandbox/store_internal.h"
#include "support/json.h"
#include "support/log.h"

namespace lorwick::sandbox {

using namespace store_detail;

namespace {

namespace json = support::json;

// Store::open connects to the database, sets its journal mode, applies this schema, registers the
// search function and only then builds the Store that owns the connection. After that, operations
// turn joined rows into Note and Account values through the row readers here, with list columns
// held as JSON text that encodeList writes and decodeList reads. Storage errors and refusals both
// become Fault values, which the operations return instead of throwing. In the schema, the partial
// unique index permits one open task per note and language while leaving finished tasks
// unrestricted.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  uname TEXT NOT NULL UNIQUE,
  ui_lang TEXT NOT NULL,
  translation_langs TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS api_keys (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (account_id, name)
);
CREATE TABLE IF NOT EXISTS notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL REFERENCES accounts(id),
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  lang TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft', 'published')),
  trust_level TEXT NOT NULL CHECK (trust_level IN ('ai', 'verified', 'proven')),
  rev INTEGER NOT NULL,
  tags TEXT NOT NULL,
  sources TEXT NOT NULL,
  markdown TEXT NOT NULL,
  summary TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  translation_of INTEGER REFERENCES notes(id),
  source_rev INTEGER NOT NULL DEFAULT 0,
  views INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_by_owner ON notes(owner_id, updated_at);
CREATE INDEX IF NOT EXISTS notes_by_original ON notes(translation_of);
CREATE TABLE IF NOT EXISTS revisions (
  note_id INTEGER NOT NULL REFERENCES notes(id),
  rev INTEGER NOT NULL,
  editor_kind TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  note TEXT NOT NULL,
  title TEXT NOT NULL,
  markdown TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (note_id, rev)
);
CREATE TABLE IF NOT EXISTS translation_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id INTEGER NOT NULL REFERENCES notes(id),
  target_lang TEXT NOT NULL,
  note_rev INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('open', 'done')),
  result_note_id INTEGER REFERENCES notes(id),
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS one_open_task_per_language
  ON translation_tasks(note_id, target_lang) WHERE status = 'open';
PRAGMA user_version = 1;
)sql";

// Text that does not parse, or is not an array, gives an empty list rather than a fault, and
// elements that are not strings are skipped: ["a",3,"b"] yields a and b.
std::vector<std::string> decodeList(const std::string& text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->isArray()) return out;
  for (const auto& item : v->asArray()) {
    if (item.isString()) out.push_back(item.asString());
  }
  return out;
}

// casefold_contains(haystack, needle): the search's case-insensitive
// substring test, available to SQL.
void casefoldContains(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text call must come before the byte count: it may convert the value to UTF-8, and the
  // count then describes that converted form. SQL NULL has a null pointer and becomes an empty
  // view, because a string_view must not be built from a null pointer with a length.
  auto text = [](sqlite3_value* v) {
    const auto* p = sqlite3_value_text(v);
    int n = sqlite3_value_bytes(v);
    return p == nullptr
               ? std::string_view{}
               : std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  sqlite3_result_int(ctx, containsFold(text(argv[0]), text(argv[1])) ? 1 : 0);
}

}  // namespace

namespace store_detail {

// SANDBOX_TRY and SANDBOX_CHECK end here, so each storage error they catch is logged once before
// it leaves the operation as a 500.
Fault internal(const support::Error& e) {
  support::defaultLogger()->error("sandbox storage failure", {{"error", e.message()}});
  return Fault{500, "internal", "the sandbox's storage failed: " + e.message(), {}, {}};
}

// The last member, the current note, stays empty here; a revision conflict has to fill it in
// separately.
Fault fault(int status, std::string code, std::string message, std::string hint) {
  return Fault{status, std::move(code), std::move(message), std::move(hint), {}};
}

Fault badRequest(std::string message, std::string hint) {
  return fault(400, "bad_request", std::move(message), std::move(hint));
}

// One wording covers both a missing note and another account's draft, so the answer does not
// reveal which ids exist.
Fault noteNotFound(std::int64_t id) {
  return fault(404, "not_found", fmt::format("note {} does not exist or is not visible to you", id),
               "other accounts' drafts are invisible; find notes with search_notes or "
               "list_my_notes");
}

std::string encodeList(const std::vector<std::string>& items) {
  json::Value arr = json::Value::array();
  for (const auto& s : items) arr.push(json::Value(s));
  return json::write(arr);
}

// Only the bytes A to Z change, for example Q (81) becomes 81 - 65 + 97 = 113, which is q. Bytes
// of multi-byte UTF-8 characters lie outside that range and pass through intact, whatever the
// locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Columns are read by position, so these numbers must follow the column order of kNoteSelect;
// adding or moving a column there means renumbering here. The translations member is left empty,
// since it needs a query of its own.
Note noteFromRow(const Statement& s) {
  Note n;
  n.id = s.columnInt(0);
  n.ownerId = s.columnInt(1);
  n.ownerName = s.columnText(2);
  n.slug = s.columnText(3);
  n.title = s.columnText(4);
  n.lang = s.columnText(5);
  n.status = s.columnText(6);
  n.trustLevel = s.columnText(7);
  n.rev = s.columnInt(8);
  n.tags = decodeList(s.columnText(9));
  n.sources = decodeList(s.columnText(10));
  n.markdown = s.columnText(11);
  n.summary = s.columnText(12);
  n.agentName = s.columnText(13);
  // NULL marks an original in the table, while the Note uses 0 for the same thing.
  n.translationOf = s.columnIsNull(14) ? 0 : s.columnInt(14);
  n.sourceRev = s.columnInt(15);
  n.views = s.columnInt(16);
  n.createdAt = s.columnText(17);
  n.updatedAt = s.columnText(18);
  return n;
}

// Reads columns 0 to 4 in the order of kAccountSelect. A query may append columns after these, as
// authenticate does, but must not put any before them.
Account accountFromRow(const Statement& s) {
  Account a;
  a.id = s.columnInt(0);
  a.uname = s.columnText(1);
  a.uiLang = s.columnText(2);
  a.translationLangs = decodeList(s.columnText(3));
  a.createdAt = s.columnText(4);
  return a;
}

}  // namespace store_detail

// The fixed-width UTC form makes text order equal time order, which lets SQL sort and index these
// columns as plain text. The result is 20 characters, so the 32-byte buffer leaves room for the
// terminator that strftime needs.
std::string nowText() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

support::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto db = Database::open(path.empty() ? ":memory:" : path);
  if (!db) return std::unexpected(db.error());
  // Write-ahead logging lets readers in other processes go on while the
  // server writes; an in-memory database simply keeps its own journal mode.
  if (auto st = (*db)->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"); !st) {
    return std::unexpected(st.error());
  }
  // Runs on every open: the IF NOT EXISTS clauses leave tables and rows from an earlier run as
  // they are.
  if (auto st = (*db)->exec(kSchema); !st) return std::unexpected(st.error());
  // SQLite keeps such functions per connection, not in the file, so each open must register it
  // again before a query can use the name. The 2 fixes the argument count, which is why the
  // callback can read argv[0] and argv[1] without checking it. The function must keep depending on
  // its arguments alone to honour the deterministic flag.
  int rc = sqlite3_create_function_v2((*db)->handle(), "casefold_contains", 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &casefoldContains, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return support::fail("sqlite: register casefold_contains: " + (*db)->lastError());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
Store::~Store() = default;

}  // namespace lorwick::sandbox
