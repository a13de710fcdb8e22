// Finding notes: the search over every note a viewer may see, and the listing
// of an account's own notes.
#include "sandbox/store.h"

#include <string>

#include "sandbox/store_internal.h"

namespace lorwick::sandbox {

using namespace store_detail;

// Finds notes by text and filters and returns them as full `Note` values, up to the caller's
// limit. The search spans accounts and decides visibility inside its SQL, while the listing is
// bound to one owner and also reports how many notes match in total. Both build on `kNoteSelect`
// and turn rows into notes with `noteFromRow`, under the store's mutex. Each ordering ends with
// the id, so notes with equal keys keep a fixed order.
Outcome<std::vector<Note>> Store::search(const SearchQuery& query) {
  // The order is one of four fixed clauses; only values are bound.
  const char* order = " ORDER BY casefold_contains(n.title, ?1) DESC, n.updated_at DESC, n.id DESC";
  switch (query.sort) {
    // Keeps the default above: a title match yields 1 and sorts before a match in the body alone,
    // which yields 0.
    case SortOrder::kRelevance:
      break;
    case SortOrder::kRecent:
      order = " ORDER BY n.updated_at DESC, n.id DESC";
      break;
    case SortOrder::kRating:
      order =
          " ORDER BY CASE n.trust_level WHEN 'proven' THEN 3 WHEN 'verified' THEN 2 ELSE 1 END "
          "DESC, n.updated_at DESC, n.id DESC";
      break;
    case SortOrder::kViews:
      order = " ORDER BY n.views DESC, n.updated_at DESC, n.id DESC";
      break;
  }
  // An empty tag or trust level switches its filter off. Tags are compared whole, so "go" does not
  // find "golang". With no viewer `?3` is NULL and equals no owner: scope 1 then finds nothing and
  // scope 2 only published notes.
  std::string sql = std::string(kNoteSelect) +
                    "WHERE (casefold_contains(n.title, ?1) OR casefold_contains(n.markdown, ?1)) "
                    "AND CASE ?2 WHEN 0 THEN n.status = 'published' "
                    "WHEN 1 THEN n.owner_id = ?3 "
                    "ELSE (n.status = 'published' OR n.owner_id = ?3) END "
                    "AND (?4 = '' OR EXISTS (SELECT 1 FROM json_each(n.tags) WHERE value = ?4)) "
                    "AND (?5 = '' OR n.trust_level = ?5)" +
                    order + " LIMIT ?6";
  std::int64_t scope = query.scope == Scope::kPublic ? 0 : query.scope == Scope::kMine ? 1 : 2;
  std::lock_guard lock(mu_);
  SANDBOX_TRY(stmt, db_->prepare(sql));
  stmt.bind(1, query.q).bind(2, scope).bindOptional(3, query.viewer);
  stmt.bind(4, query.tag).bind(5, query.trust).bind(6, static_cast<std::int64_t>(query.limit));
  std::vector<Note> out;
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    out.push_back(noteFromRow(stmt));
  }
  return out;
}

Outcome<NoteList> Store::list(const ListQuery& query) {
  // Shared by the count and the page, so both filter alike; parameters 1 to 3 must be bound the
  // same way for each.
  constexpr const char* kWhere =
      "WHERE n.owner_id = ?1 AND (?2 = 'all' OR n.status = ?2) AND casefold_contains(n.title, ?3) ";
  std::lock_guard lock(mu_);
  // Keeps the total and the page on one state of the database.
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  SANDBOX_TRY(count, db_->prepare(std::string("SELECT COUNT(*) FROM notes n ") + kWhere));
  count.bind(1, query.owner).bind(2, query.status).bind(3, query.q);
  SANDBOX_TRY(countRow, count.step());
  NoteList out;
  // The total ignores the limit: 30 matches with a limit of 10 give a total of 30 and 10 notes.
  out.total = countRow ? count.columnInt(0) : 0;
  SANDBOX_TRY(stmt, db_->prepare(std::string(kNoteSelect) + kWhere +
                                 "ORDER BY n.updated_at DESC, n.id DESC LIMIT ?4"));
  stmt.bind(1, query.owner).bind(2, query.status).bind(3, query.q);
  stmt.bind(4, static_cast<std::int64_t>(query.limit));
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    out.notes.push_back(noteFromRow(stmt));
  }
  SANDBOX_CHECK(tx.commit());
  return out;
}

}  // namespace lorwick::sandbox
