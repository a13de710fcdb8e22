// Notes and their revisions: reading a note as a viewer may see it, the
// agents' writes (create, append, replace) with their revision check, and a
// human vouching for a note.
#include "sandbox/store.h"

#include <fmt/format.h>

#include <utility>

#include "sandbox/markdown.h"
#include "sandbox/store_internal.h"
#include "support/text.h"

namespace lorwick::sandbox {

using namespace store_detail;

namespace {

// Reads and changes single notes for the store, keeping a numbered history row for every saved
// text. The public methods check their input where it needs no database, then take `mu_`, and
// those that can write open a transaction, load the note, apply the change and commit last, so an
// early error return leaves before the commit. Agents' changes run through `noteForWrite`, which
// settles ownership and the base revision, and then `saveRevision`, which updates the note and
// adds its history row. The visibility rule here serves both reads and writes: a draft exists only
// for its owner, and an absent viewer sees published notes alone.
bool visibleTo(const Note& n, std::optional<std::int64_t> viewer) {
  return n.status == kPublished || (viewer && *viewer == n.ownerId);
}

// Stores the whole title and body of the revision, not a difference from the one before. It opens
// no transaction of its own: the callers run it beside their write to `notes`, so that both rows
// are committed together or not at all.
Status insertRevision(Database& db, std::int64_t noteId, std::int64_t rev,
                      std::string_view editorKind, std::string_view agentName,
                      std::string_view what, std::string_view title, std::string_view markdown,
                      std::string_view at) {
  auto stmt = db.prepare(
      "INSERT INTO revisions (note_id, rev, editor_kind, agent_name, note, title, markdown, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, noteId).bind(2, rev).bind(3, editorKind).bind(4, agentName).bind(5, what);
  stmt->bind(6, title).bind(7, markdown).bind(8, at);
  return stmt->run();
}

// Finds the note an agent wants to change and checks that this account may:
// unknown and invisible notes are "not_found", other accounts' published
// notes "forbidden", and a stale base revision "rev_conflict".
Outcome<Note> noteForWrite(Database& db, const Account& by, std::int64_t id,
                           std::optional<std::int64_t> baseRev) {
  auto loaded = loadNote(db, id);
  if (!loaded) return std::unexpected(loaded.error());
  // One answer covers both an unknown id and another account's draft, so the reply does not tell
  // the caller that such a draft exists.
  if (!*loaded || !visibleTo(**loaded, by.id)) return std::unexpected(noteNotFound(id));
  Note n = std::move(**loaded);
  // A foreign note that got past the visibility check must be published, so the 403 tells the
  // caller nothing it could not read anyway.
  if (n.ownerId != by.id) {
    return std::unexpected(fault(403, "forbidden",
                                 fmt::format("note {} belongs to another account", id),
                                 "agents may change only their own account's notes; create a "
                                 "draft of your own instead"));
  }
  // Without a base revision the check is skipped and the write applies to whatever revision is
  // current; `append` allows that, while `replace` has to name one. For example, a note at rev 5
  // and a write based on rev 3 end in a 409.
  if (baseRev && *baseRev != n.rev) {
    // `n` is copied rather than moved, because the message below still reads `n.rev`. The current
    // note travels with the fault, so the caller can redo its change without another read.
    auto current = withTranslations(db, n, by.id);
    if (!current) return std::unexpected(current.error());
    Fault f = fault(409, "rev_conflict",
                    fmt::format("note {} is at rev {}, but the write was based on rev {}", id,
                                n.rev, *baseRev));
    f.current = std::move(*current);
    return std::unexpected(std::move(f));
  }
  return n;
}

// Stores a changed note as its next revision. An agent's change resets the
// trust level: a human vouched for the text as it was, not for the new one.
Outcome<Note> saveRevision(Database& db, const Account& by, Note n, std::string_view what) {
  // One time stamp serves the note's `updated_at` and the revision's `created_at`, so the two rows
  // agree exactly.
  std::string at = nowText();
  // Kept before `n.rev` is raised, because the UPDATE needs both numbers: from rev 4 it writes 5
  // into the row that still says 4.
  std::int64_t base = n.rev;
  n.rev = base + 1;
  n.updatedAt = at;
  // The summary is derived from the body, so it is rebuilt on each save; a caller changes only
  // `markdown`.
  n.summary = makeSummary(n.markdown);
  n.trustLevel = std::string(kTrustLevels[0]);
  // Status, views, `translation_of` and `source_rev` are left out on purpose of the column list's
  // scope: a published note stays published when edited, and an edited translation still counts as
  // made from the same revision of its original. Raising the rev of an original, on the other
  // hand, makes its existing translations show as stale.
  SANDBOX_TRY(stmt, db.prepare("UPDATE notes SET slug = ?1, title = ?2, lang = ?3, rev = ?4, "
                               "tags = ?5, sources = ?6, markdown = ?7, summary = ?8, "
                               "agent_name = ?9, trust_level = ?10, updated_at = ?11 "
                               "WHERE id = ?12 AND rev = ?13"));
  stmt.bind(1, n.slug).bind(2, n.title).bind(3, n.lang).bind(4, n.rev);
  stmt.bind(5, encodeList(n.tags)).bind(6, encodeList(n.sources)).bind(7, n.markdown);
  stmt.bind(8, n.summary).bind(9, n.agentName).bind(10, n.trustLevel).bind(11, at);
  stmt.bind(12, n.id).bind(13, base);
  SANDBOX_CHECK(stmt.run());
  // The note was read under the same lock and transaction, so no row matching id and base rev is
  // an internal error here and not a conflict the agent could resolve.
  if (db.changes() != 1) {
    return std::unexpected(internal(support::Error("note changed under an open transaction")));
  }
  SANDBOX_CHECK(
      insertRevision(db, n.id, n.rev, "agent", n.agentName, what, n.title, n.markdown, at));
  // The result is the note as built in memory, not read back, which is why each stored field had
  // to be set on `n` above.
  return withTranslations(db, std::move(n), by.id);
}

}  // namespace

namespace store_detail {

// The result has two layers: an error means the query failed, an empty optional means there is no
// such note. Callers test both before using the note. No visibility is checked here; that is left
// to the caller.
Outcome<std::optional<Note>> loadNote(Database& db, std::int64_t id) {
  SANDBOX_TRY(stmt, db.prepare(std::string(kNoteSelect) + "WHERE n.id = ?1"));
  stmt.bind(1, id);
  SANDBOX_TRY(row, stmt.step());
  if (!row) return std::optional<Note>{};
  return std::optional<Note>(noteFromRow(stmt));
}

// Writes a new note and its first revision and returns the new id. It needs the caller's open
// transaction, since a failure after the first INSERT would otherwise leave a note without
// history. `create` and `complete` both store their drafts through it.
Result<std::int64_t> insertNote(Database& db, const Note& n, std::string_view editorKind,
                                std::string_view what) {
  // The revision is the literal 1, matching the history row below, so `n.rev` is ignored. `?14`
  // appears twice: a new note has the same creation and update time.
  auto stmt = db.prepare(
      "INSERT INTO notes (owner_id, slug, title, lang, status, trust_level, rev, tags, sources, "
      "markdown, summary, agent_name, translation_of, source_rev, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, n.ownerId).bind(2, n.slug).bind(3, n.title).bind(4, n.lang).bind(5, n.status);
  stmt->bind(6, n.trustLevel).bind(7, encodeList(n.tags)).bind(8, encodeList(n.sources));
  stmt->bind(9, n.markdown).bind(10, n.summary).bind(11, n.agentName);
  // In memory 0 means "not a translation", but the column holds NULL for that. `loadTranslations`
  // relies on the NULL to tell originals from translations.
  stmt->bindOptional(12, n.translationOf != 0 ? std::optional(n.translationOf) : std::nullopt);
  stmt->bind(13, n.sourceRev).bind(14, n.updatedAt);
  if (auto st = stmt->run(); !st) return std::unexpected(st.error());
  // Read before `insertRevision` runs, because that is another INSERT and could move the last
  // inserted id.
  std::int64_t id = db.lastInsertId();
  if (auto st = insertRevision(db, id, 1, editorKind, n.agentName, what, n.title, n.markdown,
                               n.updatedAt);
      !st) {
    return std::unexpected(st.error());
  }
  return id;
}

}  // namespace store_detail

// Loading, counting the view and listing the translations share one transaction, so the returned
// note shows a single state of the database. If the translations cannot be loaded, the method
// returns before the commit of the raised count.
Outcome<Note> Store::readNote(std::int64_t id, std::optional<std::int64_t> viewer, bool countView) {
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto loaded = loadNote(*db_, id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !visibleTo(**loaded, viewer)) return std::unexpected(noteNotFound(id));
  Note n = std::move(**loaded);
  // Counts readers other than the owner, and only on published notes. With owner 7, a read by
  // account 9 or by an anonymous viewer adds one view; a read by account 7 adds none.
  if (countView && n.status == kPublished && !(viewer && *viewer == n.ownerId)) {
    SANDBOX_TRY(stmt, db_->prepare("UPDATE notes SET views = views + 1 WHERE id = ?1"));
    stmt.bind(1, id);
    SANDBOX_CHECK(stmt.run());
    // `n` was loaded before the UPDATE, so the copy is raised by hand to match the row.
    ++n.views;
  }
  auto full = withTranslations(*db_, std::move(n), viewer);
  if (!full) return full;
  SANDBOX_CHECK(tx.commit());
  return full;
}

// Lists the history newest first, leaving out the stored titles and bodies. Access is decided
// once, on the note's present status and owner, not revision by revision.
Outcome<std::vector<Revision>> Store::revisions(std::int64_t id,
                                                std::optional<std::int64_t> viewer) {
  std::lock_guard lock(mu_);
  auto loaded = loadNote(*db_, id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !visibleTo(**loaded, viewer)) return std::unexpected(noteNotFound(id));
  SANDBOX_TRY(stmt, db_->prepare("SELECT rev, editor_kind, agent_name, note, created_at "
                                 "FROM revisions WHERE note_id = ?1 ORDER BY rev DESC"));
  stmt.bind(1, id);
  std::vector<Revision> out;
  for (;;) {
    SANDBOX_TRY(row, stmt.step());
    if (!row) break;
    out.push_back({stmt.columnInt(0), stmt.columnText(1), stmt.columnText(2), stmt.columnText(3),
                   stmt.columnText(4)});
  }
  return out;
}

// Makes a draft at the lowest trust level, whatever the caller sends. The checks run before the
// lock is taken, so bad input does not hold up other users of the store.
Outcome<Note> Store::create(const Account& by, const NewNote& in) {
  if (auto f = checkTitle(in.title)) return std::unexpected(*f);
  if (auto f = checkMarkdown(in.markdown, "markdown")) return std::unexpected(*f);
  // An empty language falls back to the account's interface language; the result is checked below
  // whichever source it came from.
  std::string lang = in.lang.empty() ? by.uiLang : in.lang;
  if (auto f = checkLang(lang)) return std::unexpected(*f);
  if (auto f = checkAgentName(in.agentName)) return std::unexpected(*f);
  auto tags = cleanList(in.tags, "tags", kMaxTags, kMaxTagBytes);
  if (!tags) return std::unexpected(tags.error());
  auto sources = cleanList(in.sources, "sources", kMaxSources, kMaxSourceBytes);
  if (!sources) return std::unexpected(sources.error());

  Note n;
  n.ownerId = by.id;
  n.slug = makeSlug(in.title);
  n.title = in.title;
  n.lang = lang;
  n.status = std::string(kDraft);
  n.trustLevel = std::string(kTrustLevels[0]);
  n.tags = std::move(*tags);
  n.sources = std::move(*sources);
  n.markdown = in.markdown;
  n.summary = makeSummary(in.markdown);
  n.agentName = in.agentName;
  n.updatedAt = nowText();

  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  SANDBOX_TRY(id, insertNote(*db_, n, "agent", "created"));
  // Read back so that the result carries the id and the other values set by the INSERT, which `n`
  // lacks. The row was written in this same transaction, so the inner optional holds a note.
  auto loaded = loadNote(*db_, id);
  if (!loaded) return std::unexpected(loaded.error());
  auto full = withTranslations(*db_, std::move(**loaded), by.id);
  if (!full) return full;
  SANDBOX_CHECK(tx.commit());
  return full;
}

// Adds a section to the body, under an anchor or at the end, and saves the result as a new
// revision. The merge is done on the text read inside the transaction, so even a call without a
// base revision builds on the current body.
Outcome<Note> Store::append(const Account& by, std::int64_t id, std::optional<std::int64_t> baseRev,
                            std::string_view text, std::string_view anchor,
                            std::string_view agentName) {
  if (auto f = checkMarkdown(text, "markdown")) return std::unexpected(*f);
  if (auto f = checkAgentName(agentName)) return std::unexpected(*f);
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto target = noteForWrite(*db_, by, id, baseRev);
  if (!target) return target;
  Note n = std::move(*target);
  auto merged = appendSection(n.markdown, text, anchor);
  // The merge's own message and hint are passed on under a code that tells the agent the anchor
  // was at fault, not the text.
  if (!merged) {
    return std::unexpected(fault(422, "anchor_not_found",
                                 fmt::format("note {}: {}", id, merged.error().message),
                                 merged.error().hint));
  }
  // The joined body gets the same check as a body written in one piece; the added text passing by
  // itself does not settle that for the whole.
  if (auto f = checkMarkdown(*merged, "the note's body")) return std::unexpected(*f);
  n.markdown = std::move(*merged);
  // An empty name keeps the agent recorded on the note, and `saveRevision` then writes that
  // earlier name into the new history row too.
  if (!agentName.empty()) n.agentName = agentName;
  std::string what = support::isBlank(anchor)
                         ? std::string("appended at the end")
                         : "appended under " + std::string(support::trimSpace(anchor));
  auto saved = saveRevision(*db_, by, std::move(n), what);
  if (!saved) return saved;
  SANDBOX_CHECK(tx.commit());
  return saved;
}

// Replaces the body outright; title, tags, sources and language change only when given. The base
// revision is required because the old body is discarded: without it, an agent could overwrite
// text it had not read.
Outcome<Note> Store::replace(const Account& by, std::int64_t id, std::int64_t baseRev,
                             const Replacement& change) {
  if (change.title) {
    if (auto f = checkTitle(*change.title)) return std::unexpected(*f);
  }
  if (auto f = checkMarkdown(change.markdown, "markdown")) return std::unexpected(*f);
  if (change.lang) {
    if (auto f = checkLang(*change.lang)) return std::unexpected(*f);
  }
  if (auto f = checkAgentName(change.agentName)) return std::unexpected(*f);
  // Cleaned before the lock is taken and compared below in cleaned form, so a list that differs
  // from the stored one only in what cleaning removes is not reported as a change.
  std::optional<std::vector<std::string>> tags;
  if (change.tags) {
    auto clean = cleanList(*change.tags, "tags", kMaxTags, kMaxTagBytes);
    if (!clean) return std::unexpected(clean.error());
    tags = std::move(*clean);
  }
  std::optional<std::vector<std::string>> sources;
  if (change.sources) {
    auto clean = cleanList(*change.sources, "sources", kMaxSources, kMaxSourceBytes);
    if (!clean) return std::unexpected(clean.error());
    sources = std::move(*clean);
  }

  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  auto target = noteForWrite(*db_, by, id, baseRev);
  if (!target) return target;
  Note n = std::move(*target);
  std::vector<std::string> changed;
  if (change.title && *change.title != n.title) {
    n.title = *change.title;
    // The slug is derived from the title and has to follow it; an unchanged title leaves the slug
    // alone.
    n.slug = makeSlug(n.title);
    changed.push_back("title");
  }
  // Compared before the assignment, as afterwards the two would always be equal.
  if (change.markdown != n.markdown) changed.push_back("body");
  n.markdown = change.markdown;
  if (tags && *tags != n.tags) {
    n.tags = std::move(*tags);
    changed.push_back("tags");
  }
  if (sources && *sources != n.sources) {
    n.sources = std::move(*sources);
    changed.push_back("sources");
  }
  if (change.lang && *change.lang != n.lang) {
    n.lang = *change.lang;
    changed.push_back("language");
  }
  if (!change.agentName.empty()) n.agentName = change.agentName;
  std::string what = "replaced";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // Joins the names as a phrase: one gives "replaced body", two "replaced title and body", three
    // "replaced title, body and tags". With three, the separators are a space at 0, a comma at 1
    // and "and" at 2.
    what += i == 0 ? " " : (i + 1 == changed.size() ? " and " : ", ");
    what += changed[i];
  }
  // A replacement that changes nothing is still saved: the rev goes up, a history row is added and
  // the trust level is reset.
  if (changed.empty()) what = "rewritten unchanged";
  auto saved = saveRevision(*db_, by, std::move(n), what);
  if (!saved) return saved;
  SANDBOX_CHECK(tx.commit());
  return saved;
}

// Records a person's judgement of the note as it stands. It makes no revision and leaves
// `updated_at` alone, so an agent's base revision stays valid; the agent's next save sets the
// level back to the lowest. It takes no account, so whether the person may do this has to be
// settled by the caller.
Outcome<Note> Store::setTrust(std::int64_t noteId, std::string_view level) {
  if (!validTrustLevel(level)) {
    return std::unexpected(
        badRequest("trust level " + support::quote(level) + " is not one of ai, verified, proven"));
  }
  std::lock_guard lock(mu_);
  SANDBOX_TRY(tx, Transaction::begin(*db_));
  SANDBOX_TRY(stmt, db_->prepare("UPDATE notes SET trust_level = ?1 WHERE id = ?2"));
  stmt.bind(1, level).bind(2, noteId);
  SANDBOX_CHECK(stmt.run());
  // SQLite counts a matched row even if its value stays the same, so 0 means the id does not
  // exist, not that the level was already set.
  if (db_->changes() == 0) {
    return std::unexpected(fault(404, "not_found", fmt::format("no note {}", noteId)));
  }
  auto loaded = loadNote(*db_, noteId);
  if (!loaded) return std::unexpected(loaded.error());
  SANDBOX_CHECK(tx.commit());
  // Unlike the other methods that return a note, this one does not fill in its translations.
  return **loaded;
}

}  // namespace lorwick::sandbox
