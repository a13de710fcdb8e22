#include "tools/catalogue.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tools/arguments.h"
#include "tools/reading.h"
#include "tools/schema_check.h"
#include "tools/search.h"
#include "tools/translation.h"
#include "tools/writing.h"

namespace lorwick::tools {

namespace {

template <class R>
using Handler = support::Task<protocol::ToolResult> (*)(const client::Client&,
                                                        support::Context::Ptr, R);

// Wraps a parse failure in a task so that both paths of the lambda in makeTool return the same
// type. The text is taken by value because the frame may outlive the Result it came from.
support::Task<protocol::ToolResult> refused(std::string text) {
  co_return protocol::ToolResult::error(std::move(text));
}

template <class R>
protocol::ToolDef makeTool(std::string_view name, std::string_view description, bool readOnly,
                           const client::Client& c, Handler<R> handler) {
  json::Value schema = inputSchema<R>();
  auto check = std::make_shared<const SchemaCheck>(SchemaCheck::prepare(schema));
  const client::Client* client = &c;
  protocol::ToolHandler run = [check, client, handler](const support::Context::Ptr& ctx,
                                                       const json::Value& arguments) {
    // The arguments are read at the call, and the handler holds what it
    // needs by value: the task keeps no reference to the caller's JSON.
    support::Result<R> in = parseArguments<R>(*check, arguments);
    if (!in) return refused(in.error().message());
    // An HTTP caller's calls carry that caller's Client, with its key, in
    // their context (which the task holds, and with it the Client).
    return handler(client::clientFor(*ctx, *client), ctx, std::move(*in));
  };
  return protocol::ToolDef{std::string(name), std::string(description), readOnly, std::move(schema),
                           std::move(run)};
}

}  // namespace

std::vector<protocol::ToolDef> buildCatalogue(const client::Client& c) {
  std::vector<protocol::ToolDef> tools;
  // The boolean is the read-only hint: true for the tools that search, fetch or list, false for
  // the four that create, append, update or complete. To add a tool, give its record a fields()
  // table and add an entry here.
  tools.push_back(makeTool<searchIn>(
      "search_notes",
      "Search the lorwick knowledge base before answering or starting work. Chinese and English "
      "both work; matching is substring-based (MySQL ngram). Returns a prompt-ready Markdown "
      "digest by default.",
      true, c, searchNotes));
  tools.push_back(makeTool<getNoteIn>(
      "get_note",
      "Fetch one note in full, with its id, revision and trust level. Your own drafts are "
      "readable with an API key; other people's drafts are invisible.",
      true, c, getNote));
  tools.push_back(makeTool<listIn>(
      "list_my_notes",
      "List the notes of the account the API key belongs to (drafts by default), newest first, "
      "with revision numbers so you can pick one to extend.",
      true, c, listMyNotes));
  tools.push_back(makeTool<revisionsIn>(
      "get_revisions",
      "List the revision history of a note (rev, editor, time, note). Use it to understand what "
      "changed before re-writing, or to pick a rev to roll back to (rollback itself is a human "
      "action).",
      true, c, getRevisions));
  // Only "title" and "markdown" are required by createIn; a missing one is a fault for the schema
  // check, before createDraft is called.
  tools.push_back(makeTool<createIn>(
      "create_draft",
      "Create a new note. It always lands in the draft box at trust level \"ai written\" -- "
      "publishing is a human decision, so never claim a note is public. Prefer one note per "
      "topic and sectioned Markdown (## headings) so later edits can append a section instead of "
      "rewriting everything.",
      false, c, createDraft));
  tools.push_back(makeTool<appendIn>(
      "append_section",
      "Append text to an existing note, either at the end or under an existing ## heading "
      "(anchor). This is the safe edit when two writers touch one note: it never rewrites what "
      "is already there. Retries automatically if the revision moved.",
      false, c, appendSection));
  // updateIn carries optional lists, so updateDraft can tell an omitted "tags" from an empty one.
  tools.push_back(makeTool<updateIn>(
      "update_draft",
      "Replace a note's title/body. Send the revision you started from (or omit it and the tool "
      "will read the current one first); if someone else wrote in the meantime you get a 409 and "
      "must re-read, merge and retry rather than overwrite.",
      false, c, updateDraft));
  tools.push_back(makeTool<tasksIn>(
      "list_translation_tasks",
      "Check this at the start of a session: notes your account published that still need a "
      "translation (the platform queues them, it has no translation engine of its own). Each "
      "task carries the original's id, title, revision and the target language.",
      true, c, listTranslationTasks));
  // "task" is an integer member, so the id has to arrive as a JSON number; the string "12" does
  // not decode.
  tools.push_back(makeTool<completeIn>(
      "complete_translation",
      "Hand back a finished translation. Read the original first, translate its markdown "
      "yourself, then send it here: the result arrives as a DRAFT that a human publishes (agents "
      "never publish). Pass source_rev -- the revision you translated -- so readers can be told "
      "if the original has moved on since.",
      false, c, completeTranslation));
  return tools;
}

}  // namespace lorwick::tools
