// Each endpoint of the API: the parameters it takes, the store operation it
// calls, and the reply it renders.
#include "sandbox/api.h"

#include <string>
#include <utility>
#include <vector>

#include "sandbox/api_internal.h"
#include "sandbox/digest.h"
#include "sandbox/markdown.h"
#include "support/text.h"

namespace lorwick::sandbox {

using namespace api_detail;

namespace {

constexpr int kDefaultSearchLimit = 10;
constexpr int kDefaultListLimit = 20;
constexpr int kMaxLimit = 100;
// The budget limits the Markdown digest and has no effect on the JSON reply.
constexpr int kDefaultBudget = 6000;
constexpr int kMaxBudget = 100000;
constexpr std::size_t kSnippetRunes = 300;

}  // namespace

namespace api_detail {

// Asks for no key, so a client can test the connection before it has an account.
ApiResponse Handler::ping() const {
  json::Value v = okObject();
  v.set("version", json::Value(options_.version));
  v.set("env", json::Value(options_.env));
  return reply(200, v);
}

// Works on the account that the request's key belongs to. Of each key, only the name, the revoked
// flag and the creation time are sent.
ApiResponse Handler::me() const {
  auto who = requireKey(store_, req_, "reading the account");
  if (!who) return fail(who.error());
  auto keys = store_.keys(who->id);
  if (!keys) return fail(keys.error());
  json::Value user = json::Value::object();
  user.set("uname", json::Value(who->uname));
  user.set("ui_lang", json::Value(who->uiLang));
  user.set("translation_langs", strings(who->translationLangs));
  json::Value list = json::Value::array();
  for (const auto& k : *keys) {
    json::Value e = json::Value::object();
    e.set("name", json::Value(k.name));
    e.set("revoked", json::Value(k.revoked));
    e.set("created_at", json::Value(k.createdAt));
    list.push(std::move(e));
  }
  json::Value v = okObject();
  v.set("user", std::move(user));
  v.set("keys", std::move(list));
  return reply(200, v);
}

// Reads and checks the parameters one after another and answers with the first fault, so the store
// is searched only with a complete, valid query. The same hits are then rendered either as a
// Markdown digest or as JSON.
ApiResponse Handler::search() const {
  SearchQuery q;
  q.q = param(req_, "q").value_or("");
  // A missing q has become an empty string by now, so absent, empty and blank are all refused
  // here.
  if (support::isBlank(q.q)) {
    return fail(badRequest("q must hold the words to search for", "e.g. /api/v1/search?q=timing"));
  }
  std::string scope = param(req_, "scope").value_or("");
  if (scope.empty() || scope == "public") {
    q.scope = Scope::kPublic;
  } else if (scope == "mine") {
    q.scope = Scope::kMine;
  } else if (scope == "all") {
    q.scope = Scope::kAll;
  } else {
    return fail(badRequest("scope must be public, mine or all, not " + support::quote(scope)));
  }
  // Public search works without a key, but a key that is sent must be valid: a malformed or
  // revoked one fails the request and does not fall back to an anonymous search. The other scopes
  // depend on an account, so they require a key.
  if (q.scope == Scope::kPublic) {
    auto who = identify(store_, req_);
    if (!who) return fail(who.error());
    q.viewer = viewerOf(*who);
  } else {
    auto who = requireKey(store_, req_, "searching scope " + scope);
    if (!who) return fail(who.error());
    q.viewer = who->id;
  }
  q.tag = param(req_, "tag").value_or("");
  q.trust = param(req_, "trust").value_or("");
  // An absent or empty trust means no filter was asked for and skips the check. The tag is passed
  // on unchecked.
  if (!q.trust.empty() && !validTrustLevel(q.trust)) {
    return fail(badRequest("trust must be ai, verified or proven, not " + support::quote(q.trust)));
  }
  std::string sort = param(req_, "sort").value_or("");
  if (sort.empty() || sort == "relevance") {
    q.sort = SortOrder::kRelevance;
  } else if (sort == "recent") {
    q.sort = SortOrder::kRecent;
  } else if (sort == "rating") {
    q.sort = SortOrder::kRating;
  } else if (sort == "views") {
    q.sort = SortOrder::kViews;
  } else {
    return fail(
        badRequest("sort must be relevance, recent, rating or views, not " + support::quote(sort)));
  }
  auto limit = countParam(req_, "limit", kDefaultSearchLimit, kMaxLimit);
  if (!limit) return fail(limit.error());
  q.limit = *limit;
  // Checked for both formats, so budget=0 is refused even when JSON is asked for.
  auto budget = countParam(req_, "budget", kDefaultBudget, kMaxBudget);
  if (!budget) return fail(budget.error());

  auto hits = store_.search(q);
  if (!hits) return fail(hits.error());

  // Case and surrounding spaces do not matter, so "MD" selects the digest. Any other value,
  // including an unknown one, gets JSON and no fault.
  std::string format = support::toLower(support::trimSpace(param(req_, "format").value_or("")));
  if (format == "md") {
    std::vector<DigestHit> digest;
    for (const auto& n : *hits) {
      // The values are matched by position, so this order must follow DigestHit. Excerpts here may
      // be longer than the JSON snippets: 600 against kSnippetRunes.
      digest.push_back({n.id, n.rev, n.title, n.lang, n.status, n.trustLevel, n.tags,
                        noteUrl(req_.host, n.id, n.slug), excerpt(n.markdown, q.q, 600)});
    }
    ApiResponse r;
    r.contentType = "text/markdown; charset=utf-8";
    // countParam refuses values below 1, so the cast to an unsigned type cannot wrap.
    r.body = renderDigest(q.q, digest, static_cast<std::size_t>(*budget));
    return r;
  }
  json::Value list = json::Value::array();
  for (const auto& n : *hits) {
    // Hits are sent without their body; the snippet, cut around the search words, stands in for
    // it.
    json::Value h = noteJson(n, req_.host, false);
    h.set("snippet", json::Value(excerpt(n.markdown, q.q, kSnippetRunes)));
    list.push(std::move(h));
  }
  json::Value v = okObject();
  v.set("query", json::Value(q.q));
  v.set("scope", json::Value(scope.empty() ? "public" : scope));
  // The number of hits in this reply, not of all the notes that match.
  v.set("count", json::Value(static_cast<std::int64_t>(hits->size())));
  v.set("hits", std::move(list));
  return reply(200, v);
}

// Lists only the notes of the key's own account; the owner is taken from the key and cannot be
// chosen by a parameter.
ApiResponse Handler::listNotes() const {
  auto who = requireKey(store_, req_, "listing the account's notes");
  if (!who) return fail(who.error());
  ListQuery q;
  q.owner = who->id;
  q.status = param(req_, "status").value_or("");
  // Without a status the list holds drafts. "all" is not a note status: it is handed to the store
  // as it stands, so the store's list() has to know the word.
  if (q.status.empty()) q.status = std::string(kDraft);
  if (q.status != kDraft && q.status != kPublished && q.status != "all") {
    return fail(
        badRequest("status must be draft, published or all, not " + support::quote(q.status)));
  }
  auto limit = countParam(req_, "limit", kDefaultListLimit, kMaxLimit);
  if (!limit) return fail(limit.error());
  q.limit = *limit;
  q.q = param(req_, "q").value_or("");
  auto found = store_.list(q);
  if (!found) return fail(found.error());
  json::Value list = json::Value::array();
  for (const auto& n : found->notes) list.push(noteJson(n, req_.host, false));
  json::Value v = okObject();
  // The store's own figure, which need not equal the length of the "notes" array below, as that is
  // subject to the limit.
  v.set("total", json::Value(found->total));
  v.set("notes", std::move(list));
  return reply(200, v);
}

// The common ending of reading, creating, appending and replacing: the whole note, body included,
// so a writer gets the new state without a second request.
ApiResponse Handler::noteReply(int status, const Note& n) const {
  json::Value v = okObject();
  v.set("note", noteJson(n, req_.host, true));
  return reply(status, v);
}

// A key is optional. Without one, viewerOf yields no viewer and the store decides what such a
// reader may see; a bad key is a fault, not an anonymous read.
ApiResponse Handler::getNote(std::int64_t id) const {
  auto who = identify(store_, req_);
  if (!who) return fail(who.error());
  auto n = store_.readNote(id, viewerOf(*who), true);
  if (!n) return fail(n.error());
  return noteReply(200, *n);
}

// Identifies the reader as getNote does, so the store can apply its rules to the history as well.
// The entries describe the revisions but do not carry their text.
ApiResponse Handler::revisions(std::int64_t id) const {
  auto who = identify(store_, req_);
  if (!who) return fail(who.error());
  auto revs = store_.revisions(id, viewerOf(*who));
  if (!revs) return fail(revs.error());
  json::Value list = json::Value::array();
  for (const auto& r : *revs) {
    json::Value e = json::Value::object();
    e.set("rev", json::Value(r.rev));
    e.set("editor_kind", json::Value(r.editorKind));
    e.set("agent_name", json::Value(r.agentName));
    e.set("note", json::Value(r.note));
    e.set("created_at", json::Value(r.createdAt));
    list.push(std::move(e));
  }
  json::Value v = okObject();
  v.set("note_id", json::Value(id));
  v.set("revisions", std::move(list));
  return reply(200, v);
}

// The key is checked before the body is decoded, so a caller without one learns nothing about
// faults in the body. An unlisted member, "status" for instance, is refused and not ignored.
ApiResponse Handler::createNote() const {
  auto who = requireKey(store_, req_, "creating a note");
  if (!who) return fail(who.error());
  auto body = decodeBody(req_.body, {{"title", Kind::kString},
                                     {"markdown", Kind::kString},
                                     {"tags", Kind::kStringList},
                                     {"sources", Kind::kStringList},
                                     {"lang", Kind::kString},
                                     {"agent_name", Kind::kString}});
  if (!body) return fail(body.error());
  NewNote in;
  auto title = body->text("title");
  auto markdown = body->text("markdown");
  // Body treats null as absent, so {"title":null} ends here. An empty text counts as present and
  // goes on to the store.
  if (!title || !markdown) return fail(badRequest("a new note needs a title and a markdown body"));
  in.title = *title;
  in.markdown = *markdown;
  // A new note has no earlier values to keep, so absent members simply become empty; replaceNote
  // has to keep the difference.
  in.tags = body->list("tags").value_or(std::vector<std::string>{});
  in.sources = body->list("sources").value_or(std::vector<std::string>{});
  in.lang = body->text("lang").value_or("");
  in.agentName = body->text("agent_name").value_or("");
  auto n = store_.create(*who, in);
  if (!n) return fail(n.error());
  return noteReply(201, *n);
}

// PATCH can only append. "mode" may be left out, but any value other than "append" is refused,
// with a hint towards PUT.
ApiResponse Handler::appendNote(std::int64_t id) const {
  auto who = requireKey(store_, req_, "changing a note");
  if (!who) return fail(who.error());
  auto body = decodeBody(req_.body, {{"mode", Kind::kString},
                                     {"markdown", Kind::kString},
                                     {"rev", Kind::kInteger},
                                     {"anchor", Kind::kString},
                                     {"agent_name", Kind::kString}});
  if (!body) return fail(body.error());
  std::string mode = body->text("mode").value_or("append");
  if (mode != "append") {
    return fail(badRequest("mode must be \"append\", not " + support::quote(mode),
                           "to rewrite a note, PUT the complete new body"));
  }
  auto markdown = body->text("markdown");
  if (!markdown) return fail(badRequest("markdown must hold the text to append"));
  // There are two layers: the outer one holds a fault, such as "rev" and If-Match disagreeing, the
  // inner one is empty when neither was given. An append may go without a revision, so the inner
  // value is passed on as it is.
  auto rev = baseRevision(req_, *body);
  if (!rev) return fail(rev.error());
  auto n = store_.append(*who, id, *rev, *markdown, body->text("anchor").value_or(""),
                         body->text("agent_name").value_or(""));
  if (!n) return fail(n.error());
  return noteReply(200, *n);
}

// Takes the complete new body and, unlike an append, insists on a base revision, because it would
// otherwise overwrite changes the caller has never read.
ApiResponse Handler::replaceNote(std::int64_t id) const {
  auto who = requireKey(store_, req_, "changing a note");
  if (!who) return fail(who.error());
  auto body = decodeBody(req_.body, {{"title", Kind::kString},
                                     {"markdown", Kind::kString},
                                     {"rev", Kind::kInteger},
                                     {"tags", Kind::kStringList},
                                     {"sources", Kind::kStringList},
                                     {"lang", Kind::kString},
                                     {"agent_name", Kind::kString}});
  if (!body) return fail(body.error());
  auto markdown = body->text("markdown");
  if (!markdown) return fail(badRequest("markdown must hold the complete new body"));
  auto rev = baseRevision(req_, *body);
  if (!rev) return fail(rev.error());
  // `!rev` above caught a fault; `!*rev` means that no revision was sent at all, which gets status
  // 428.
  if (!*rev) {
    return fail(fault(428, "rev_required", "a replacement must say which revision it is based on",
                      "send \"rev\" (or If-Match) with the rev you read"));
  }
  Replacement change;
  // These members stay optional so the store can tell "not sent" from "sent empty": "tags":[]
  // arrives as an empty list, a missing or null "tags" as no value.
  change.title = body->text("title");
  change.markdown = *markdown;
  change.tags = body->list("tags");
  change.sources = body->list("sources");
  change.lang = body->text("lang");
  change.agentName = body->text("agent_name").value_or("");
  // The double dereference passes both layers tested above: the outcome, then the optional
  // revision.
  auto n = store_.replace(*who, id, **rev, change);
  if (!n) return fail(n.error());
  return noteReply(200, *n);
}

// The whole account is handed over, not just its id, so the store can choose tasks by the
// account's other data.
ApiResponse Handler::tasks() const {
  auto who = requireKey(store_, req_, "listing translation tasks");
  if (!who) return fail(who.error());
  auto limit = countParam(req_, "limit", kDefaultListLimit, kMaxLimit);
  if (!limit) return fail(limit.error());
  auto found = store_.tasks(*who, *limit);
  if (!found) return fail(found.error());
  json::Value list = json::Value::array();
  for (const auto& t : found->tasks) {
    json::Value e = json::Value::object();
    e.set("id", json::Value(t.id));
    e.set("note_id", json::Value(t.noteId));
    e.set("title", json::Value(t.title));
    e.set("note_rev", json::Value(t.noteRev));
    e.set("source_lang", json::Value(t.sourceLang));
    e.set("target_lang", json::Value(t.targetLang));
    // The address is that of the source note, built from its id and slug, not of the task.
    e.set("url", json::Value(noteUrl(req_.host, t.noteId, t.slug)));
    list.push(std::move(e));
  }
  json::Value v = okObject();
  // Taken from the store like the total in listNotes, not counted from the array.
  v.set("count", json::Value(found->count));
  v.set("tasks", std::move(list));
  return reply(200, v);
}

// `id` names the task, not the note. The reply carries the store's message and the whole resulting
// note, with 201 as for a created one.
ApiResponse Handler::completeTask(std::int64_t id) const {
  auto who = requireKey(store_, req_, "completing a translation");
  if (!who) return fail(who.error());
  auto body = decodeBody(req_.body, {{"markdown", Kind::kString},
                                     {"title", Kind::kString},
                                     {"source_rev", Kind::kInteger},
                                     {"agent_name", Kind::kString}});
  if (!body) return fail(body.error());
  auto markdown = body->text("markdown");
  if (!markdown) return fail(badRequest("markdown must hold the translated body"));
  TranslationInput in;
  in.markdown = *markdown;
  in.title = body->text("title").value_or("");
  in.agentName = body->text("agent_name").value_or("");
  // An absent or null source_rev becomes 0, so the store cannot tell it from a 0 that was sent.
  // If-Match is not read here; baseRevision serves only the two note writes.
  in.sourceRev = body->integer("source_rev").value_or(0);
  auto done = store_.complete(*who, id, in);
  if (!done) return fail(done.error());
  json::Value v = okObject();
  v.set("message", json::Value(done->message));
  v.set("note", noteJson(done->note, req_.host, true));
  return reply(201, v);
}

// The viewer is always empty, even when the request carries a key, so an owner sees here just what
// an anonymous reader would. Failures are still JSON error bodies, though the page itself is
// Markdown.
ApiResponse Handler::publicPage(std::int64_t id) const {
  auto n = store_.readNote(id, std::nullopt, true);
  if (!n) return fail(n.error());
  ApiResponse r;
  r.contentType = "text/markdown; charset=utf-8";
  r.body = "# " + n->title + "\n\n" + n->markdown;
  return r;
}

}  // namespace api_detail

}  // namespace lorwick::sandbox
