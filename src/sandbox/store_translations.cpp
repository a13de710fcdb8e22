// Translations: publishing a note (which queues its translations), the
// queue of translation tasks, completing a task, and the language versions
// of a note.
#include "sandbox/store.h"

#include <fmt/format.h>

#include <utility>

#include "sandbox/markdown.h"
#include "sandbox/store_internal.h"

namespace lorwick::sandbox {

using namespace store_detail;

namespace {

// The language versions of `n` that `viewer` may see: the original first,
// then its translations in the order they were made.
Outcome<std::vector<TranslationRef>> loadTranslations(Database& db, const Note& n,
                                                      std::optional<std::int64_t> viewer) {
  // Any member of the family leads to the same list: if note 12 translates note 5, both ids give
  // root 5.
  std::int64_t root = n.translationOf != 0 ? n.translationOf : n.id;
  // `id != ?1` is 0 for the original alone, which puts it first. The loop depends on that, since
  // it must know the original's rev before it can judge a translation.
  SANDBOX_TRY(
      stmt, db.prepare("SELECT id, lang, title, translation_of, source_rev, status, owner_id, rev "
                       "FROM notes WHERE id = ?1 OR translation_of = ?1 "
                       "ORDER BY (id != ?1), id"));
  stmt.bind(1, root);
  std::vector<TranslationRef> out;
  std::int64_t rootRev = 0;
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    std::int64_t id = stmt.columnInt(0);
    bool isTranslation = !stmt.columnIsNull(3);
    // Taken before the visibility test, so translations are compared with the original's real rev
    // even when the viewer may not see the original.
    if (id == root) rootRev = stmt.columnInt(7);
    bool visible = stmt.columnText(5) == kPublished || (viewer && *viewer == stmt.columnInt(6));
    // The note being shown stays in its own list even if this viewer would not see it; the caller
    // has already decided to show it.
    if (!visible && id != n.id) continue;
    TranslationRef ref;
    ref.id = id;
    ref.lang = stmt.columnText(1);
    ref.title = stmt.columnText(2);
    // A translation made from rev 3 is stale once the original is at rev 5; one made from rev 5 is
    // not. An original is never stale.
    ref.stale = isTranslation && stmt.columnInt(4) < rootRev;
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

namespace store_detail {

// Fills in the list of language versions on a note the caller has already loaded. `viewer` decides
// which other versions are named, so it should be the account the result is meant for.
Outcome<Note> withTranslations(Database& db, Note n, std::optional<std::int64_t> viewer) {
  auto refs = loadTranslations(db, n, viewer);
  if (!refs) return std::unexpected(refs.error());
  n.translations = std::move(*refs);
  return n;
}

}  // namespace store_detail

// Publishes a note and queues a translation task for each of the owner's languages that lacks a
// current version. The status change and the tasks are committed together. Publishing again is
// allowed: it adds no second task where one is open, but queues new ones for translations that
// have fallen behind. The note's rev stays as it is.
Outcome<PublishResult> Store::publish(std::int64_t noteId) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto loaded = loadNote(*db_, noteId);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(fault(404, "not_found", fmt::format("no note {}", noteId)));
  Note n = std::move(**loaded);
  SANDBOX_TRY(up, db_->prepare("UPDATE notes SET status = 'published' WHERE id = ?1"));
  up.bind(1, noteId);
  SANDBOX_CHECK(up.run());
  n.status = std::string(kPublished);

  PublishResult result;
  // Only originals queue tasks. A published translation would otherwise ask for translations of
  // itself, and `loadTranslations` follows just one step back to the root.
  if (n.translationOf == 0) {
    SANDBOX_TRY(ownerStmt, db_->prepare(std::string(kAccountSelect) + "WHERE id = ?1"));
    ownerStmt.bind(1, n.ownerId);
    SANDBOX_TRY(found, ownerStmt.step());
    std::vector<std::string> targets;
    // If the owner's row is not found, the list stays empty and the note is published without
    // tasks.
    if (found) targets = accountFromRow(ownerStmt).translationLangs;
    for (const auto& lang : targets) {
      // The note's own language needs no translation; case is ignored, so "DE" and "de" count as
      // the same.
      if (asciiLower(lang) == asciiLower(n.lang)) continue;
      // An open task only needs the newer revision; an up-to-date
      // translation (draft or published) needs nothing.
      SANDBOX_TRY(refresh,
                  db_->prepare("UPDATE translation_tasks SET note_rev = ?1 "
                               "WHERE note_id = ?2 AND target_lang = ?3 AND status = 'open'"));
      refresh.bind(1, n.rev).bind(2, n.id).bind(3, lang);
      SANDBOX_CHECK(refresh.run());
      // A changed row means an open task was there and now names the current rev. It is not
      // counted in `tasksQueued`, which reports new tasks only.
      if (db_->changes() > 0) continue;
      // With the note at rev 4, a translation made from rev 4 is enough, while one made from rev 3
      // leads to a new task. Its completion makes another draft and leaves the older translation
      // as it is.
      SANDBOX_TRY(current, db_->prepare("SELECT 1 FROM notes WHERE translation_of = ?1 "
                                        "AND lower(lang) = lower(?2) AND source_rev >= ?3"));
      current.bind(1, n.id).bind(2, lang).bind(3, n.rev);
      SANDBOX_TRY(upToDate, current.step());
      if (upToDate) continue;
      SANDBOX_TRY(ins,
                  db_->prepare("INSERT INTO translation_tasks (note_id, target_lang, "
                               "note_rev, status, created_at) VALUES (?1, ?2, ?3, 'open', ?4)"));
      ins.bind(1, n.id).bind(2, lang).bind(3, n.rev).bind(4, nowText());
      SANDBOX_CHECK(ins.run());
      ++result.tasksQueued;
    }
  }
  // No viewer is passed, so the other versions listed are the published ones; the owner's drafts
  // are left out.
  auto full = withTranslations(*db_, std::move(n), std::nullopt);
  if (!full) return std::unexpected(full.error());
  SANDBOX_CHECK(tx.commit());
  result.note = std::move(*full);
  return result;
}

// Lists the open tasks on an account's notes, oldest first. The count covers all of them, even
// those beyond `limit`, and is read in the same transaction as the list so the two agree.
Outcome<TaskList> Store::tasks(const Account& by, int limit) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  SANDBOX_TRY(count, db_->prepare("SELECT COUNT(*) FROM translation_tasks t "
                                  "JOIN notes n ON n.id = t.note_id "
                                  "WHERE n.owner_id = ?1 AND t.status = 'open'"));
  count.bind(1, by.id);
  SANDBOX_TRY(countRow, count.step());
  TaskList out;
  out.count = countRow ? count.columnInt(0) : 0;
  // Gives the note's current rev, not the `note_rev` stored with the task: the translator works
  // from the text as it is now, and `complete` checks the rev sent back against that same column.
  SANDBOX_TRY(stmt, db_->prepare("SELECT t.id, t.note_id, n.title, n.rev, n.lang, t.target_lang, "
                                 "n.slug FROM translation_tasks t JOIN notes n ON n.id = t.note_id "
                                 "WHERE n.owner_id = ?1 AND t.status = 'open' "
                                 "ORDER BY t.id LIMIT ?2"));
  stmt.bind(1, by.id).bind(2, static_cast<std::int64_t>(limit));
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    out.tasks.push_back({stmt.columnInt(0), stmt.columnInt(1), stmt.columnText(2),
                         stmt.columnInt(3), stmt.columnText(4), stmt.columnText(5),
                         stmt.columnText(6)});
  }
  SANDBOX_CHECK(tx.commit());
  return out;
}

// Turns an open task into a draft translation owned by the account and closes the task. The draft
// is a note of its own, starting at rev 1, and has to be published separately.
Outcome<Completion> Store::complete(const Account& by, std::int64_t taskId,
                                    const TranslationInput& in) {
  if (auto f = checkMarkdown(in.markdown, "markdown")) return std::unexpected(*f);
  if (!in.title.empty()) {
    if (auto f = checkTitle(in.title)) return std::unexpected(*f);
  }
  if (auto f = checkAgentName(in.agentName)) return std::unexpected(*f);
  // Zero is let through because it stands for "not given" and is replaced below by the original's
  // current rev.
  if (in.sourceRev < 0) return std::unexpected(badRequest("source_rev must not be negative"));

  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  SANDBOX_TRY(taskStmt, db_->prepare("SELECT t.note_id, t.target_lang, t.status, t.result_note_id, "
                                     "n.owner_id FROM translation_tasks t "
                                     "JOIN notes n ON n.id = t.note_id WHERE t.id = ?1"));
  taskStmt.bind(1, taskId);
  SANDBOX_TRY(found, taskStmt.step());
  // A task of another account gets the same answer as a missing one, so its existence is not
  // revealed.
  if (!found || taskStmt.columnInt(4) != by.id) {
    return std::unexpected(fault(404, "not_found",
                                 fmt::format("no translation task {} for this account", taskId),
                                 "list the waiting tasks with list_translation_tasks"));
  }
  std::int64_t originalId = taskStmt.columnInt(0);
  std::string targetLang = taskStmt.columnText(1);
  if (taskStmt.columnText(2) != "open") {
    return std::unexpected(
        fault(410, "task_done",
              fmt::format("translation task {} was already completed as draft {}", taskId,
                          taskStmt.columnInt(3)),
              "list the waiting tasks with list_translation_tasks"));
  }
  auto loaded = loadNote(*db_, originalId);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(internal(support::Error("task without its note")));
  const Note& original = **loaded;
  // With the original at rev 6, a `source_rev` of 0 becomes 6, 4 is kept as an older base, and 7
  // is refused below because no such revision exists yet.
  std::int64_t sourceRev = in.sourceRev > 0 ? in.sourceRev : original.rev;
  if (sourceRev > original.rev) {
    return std::unexpected(
        badRequest(fmt::format("source_rev {} is newer than note {}'s current rev {}", sourceRev,
                               originalId, original.rev),
                   "pass the rev you read with get_note"));
  }

  Note n;
  n.ownerId = by.id;
  n.title = in.title.empty() ? original.title : in.title;
  n.slug = makeSlug(n.title);
  n.lang = targetLang;
  n.status = std::string(kDraft);
  n.trustLevel = std::string(kTrustLevels[0]);
  // Tags and sources are copied from the original as it is now, even when the text was translated
  // from an earlier rev. Later changes to the original do not reach the draft.
  n.tags = original.tags;
  n.sources = original.sources;
  n.markdown = in.markdown;
  n.summary = makeSummary(in.markdown);
  n.agentName = in.agentName;
  n.translationOf = originalId;
  // This number is what later decides staleness, so it must name the revision actually translated.
  n.sourceRev = sourceRev;
  n.updatedAt = nowText();
  std::string what =
      fmt::format("translation of note {} (rev {}) into {}", originalId, sourceRev, targetLang);
  // The draft comes first because the task row needs its id. Both writes share the transaction, so
  // a task marked done points to a stored draft.
  SANDBOX_TRY(draftId, insertNote(*db_, n, "agent", what));
  SANDBOX_TRY(done, db_->prepare("UPDATE translation_tasks SET status = 'done', "
                                 "result_note_id = ?1 WHERE id = ?2"));
  done.bind(1, draftId).bind(2, taskId);
  SANDBOX_CHECK(done.run());
  auto draft = loadNote(*db_, draftId);
  if (!draft) return std::unexpected(draft.error());
  auto full = withTranslations(*db_, std::move(**draft), by.id);
  if (!full) return std::unexpected(full.error());
  SANDBOX_CHECK(tx.commit());

  Completion out;
  out.message = fmt::format("Draft {} holds the {} translation of note {} (rev {}).", draftId,
                            targetLang, originalId, sourceRev);
  // An older base is accepted, but the agent is told: translating rev 4 of a note at rev 6 gives a
  // draft that is stale from the start.
  if (sourceRev < original.rev) {
    out.message += fmt::format(" Note {} is already at rev {}, so the translation shows as stale.",
                               originalId, original.rev);
  }
  out.note = std::move(*full);
  return out;
}

}  // namespace lorwick::sandbox
