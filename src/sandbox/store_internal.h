// Private to the store: what the files of the Store share. The store's
// operations are split by topic, each file holding its own queries:
//
//   store.cpp               the schema, opening the database, and how rows and
//                           faults are made
//   store_checks.cpp        the checks on what a write may hold
//   store_accounts.cpp      accounts and their API keys
//   store_notes.cpp         notes and their revisions: reading, writing, vouching
//   store_search.cpp        search, and the listing of an account's own notes
//   store_translations.cpp  publishing, the translation queue, and the language
//                           versions of a note
//
// The queries declared here run inside the calling operation's transaction,
// with the store's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sqlite.h"
#include "sandbox/store.h"
#include "support/error.h"

namespace lorwick::sandbox::store_detail {

// The limits on what a write may hold.
inline constexpr std::size_t kMaxTitleRunes = 200;
inline constexpr std::size_t kMaxMarkdownBytes = 1 << 20;
inline constexpr std::size_t kMaxTags = 20;
inline constexpr std::size_t kMaxTagBytes = 64;
inline constexpr std::size_t kMaxSources = 50;
inline constexpr std::size_t kMaxSourceBytes = 2048;
inline constexpr std::size_t kMaxAgentNameBytes = 100;

inline constexpr const char* kNoteSelect =
    "SELECT n.id, n.owner_id, a.uname, n.slug, n.title, n.lang, n.status, n.trust_level, n.rev, "
    "n.tags, n.sources, n.markdown, n.summary, n.agent_name, n.translation_of, n.source_rev, "
    "n.views, n.created_at, n.updated_at FROM notes n JOIN accounts a ON a.id = n.owner_id ";

inline constexpr const char* kAccountSelect =
    "SELECT id, uname, ui_lang, translation_langs, created_at FROM accounts ";

// Unwraps a support::Result inside a function that returns an Outcome: a
// storage failure becomes the "internal" fault.
#define SANDBOX_TRY(var, expr)                                               \
  auto var##Result_ = (expr);                                                \
  if (!var##Result_) return std::unexpected(internal(var##Result_.error())); \
  auto& var = *var##Result_
#define SANDBOX_CHECK(expr)                                          \
  do {                                                               \
    auto status_ = (expr);                                           \
    if (!status_) return std::unexpected(internal(status_.error())); \
  } while (false)

// --- Faults and rows (store.cpp) ---

Fault internal(const support::Error& e);
Fault fault(int status, std::string code, std::string message, std::string hint = {});
Fault badRequest(std::string message, std::string hint = {});
Fault noteNotFound(std::int64_t id);
std::string encodeList(const std::vector<std::string>& items);
std::string asciiLower(std::string_view s);
// Rows of kNoteSelect and kAccountSelect.
Note noteFromRow(const Statement& s);
Account accountFromRow(const Statement& s);

// --- Checks shared by every way a note or an account is written (store_checks.cpp) ---

std::optional<Fault> checkTitle(std::string_view title);
std::optional<Fault> checkMarkdown(std::string_view markdown, std::string_view field);
std::optional<Fault> checkLang(std::string_view lang);
std::optional<Fault> checkAgentName(std::string_view name);
// Trims the entries, drops duplicates, and refuses blank or oversized ones.
Outcome<std::vector<std::string>> cleanList(const std::vector<std::string>& items,
                                            std::string_view field, std::size_t maxItems,
                                            std::size_t maxBytes);

// --- Queries (store_notes.cpp, store_translations.cpp) ---

Outcome<std::optional<Note>> loadNote(Database& db, std::int64_t id);
// Inserts a note with its first revision and returns its id.
Result<std::int64_t> insertNote(Database& db, const Note& n, std::string_view editorKind,
                                std::string_view what);
// `n` with the language versions that `viewer` may see.
Outcome<Note> withTranslations(Database& db, Note n, std::optional<std::int64_t> viewer);

}  // namespace lorwick::sandbox::store_detail
