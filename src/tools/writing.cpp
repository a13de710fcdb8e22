/*
 * Creates and changes notes through JSON requests, each answered with the note's new state. Every
 * handler checks its required texts first, then builds a body holding just the fields that were
 * given. The two that change an existing note also need a base revision: the caller's if it is at
 * least 1, otherwise the one just read from the service. The reported revision comes from the
 * reply to the write, so it can serve as the base of the next edit.
 */
#include "tools/writing.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "client/records.h"
#include "support/text.h"
#include "tools/outcome.h"

namespace lorwick::tools {

namespace {

json::Value stringArray(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

support::Task<protocol::ToolResult> createDraft(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                createIn in) {
  if (support::isBlank(in.Title) || support::isBlank(in.Markdown)) {
    co_return protocol::ToolResult::error("create_draft needs both a title and a markdown body");
  }
  json::Value body = json::Value::object();
  body.set("title", in.Title);
  body.set("markdown", in.Markdown);
  // An empty list is left out here, unlike in updateDraft, where a list that is present but empty
  // is sent.
  if (!in.Tags.empty()) body.set("tags", stringArray(in.Tags));
  if (!in.Sources.empty()) body.set("sources", stringArray(in.Sources));
  if (!in.Lang.empty()) body.set("lang", in.Lang);
  if (!in.AgentName.empty()) body.set("agent_name", in.AgentName);

  client::noteEnvelope env;
  client::Outcome out = co_await c.SendJSON(ctx, "POST", "/api/v1/notes", body, nullptr, env);
  if (!out.ok()) co_return toolError(*out.error);
  const client::noteDTO& n = env.Note;
  co_return protocol::ToolResult::text(fmt::format(
      "Created draft {} (rev {}, trust {}, language {}).\n"
      "Record the id and rev: later edits need them.\n"
      "It is NOT public -- a human publishes it from the web UI after review; do not claim "
      "otherwise.",
      n.ID, n.Rev, n.TrustLevel, n.Lang));
}

support::Task<protocol::ToolResult> appendSection(const client::Client& c,
                                                  support::Context::Ptr ctx,
                                                  appendIn in) {
  support::Result<std::int64_t> id = parseNoteID(in.Note);
  if (!id) co_return toolError(id.error());
  if (support::isBlank(in.Markdown)) {
    co_return protocol::ToolResult::error("append_section needs markdown to append");
  }

  // A caller who passes a revision saves the extra read. Otherwise the current one is fetched,
  // because the body always carries a revision; an edit made by someone else between this read and
  // the PATCH leaves that number out of date.
  std::int64_t base = in.Rev;
  if (base < 1) {
    client::noteEnvelope current;
    client::Outcome read = co_await c.GetJSON(ctx, notePath(*id), current);
    if (!read.ok()) co_return toolError(*read.error);
    base = current.Note.Rev;
  }

  json::Value body = json::Value::object();
  body.set("mode", "append");
  body.set("markdown", in.Markdown);
  body.set("rev", base);
  if (!in.Anchor.empty()) body.set("anchor", in.Anchor);

  client::noteEnvelope env;
  client::Outcome out = co_await c.SendJSON(ctx, "PATCH", notePath(*id), body, nullptr, env);
  if (!out.ok()) co_return toolError(*out.error);
  // Only the wording depends on the anchor here; the position itself was requested through the
  // body's "anchor" field.
  const std::string place = in.Anchor.empty() ? std::string("at the end") : "under " + in.Anchor;
  co_return protocol::ToolResult::text(
      fmt::format("Appended to note {} {}; it is now rev {}.", env.Note.ID, place, env.Note.Rev));
}

support::Task<protocol::ToolResult> updateDraft(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                updateIn in) {
  support::Result<std::int64_t> id = parseNoteID(in.Note);
  if (!id) co_return toolError(id.error());
  if (support::isBlank(in.Markdown)) {
    co_return protocol::ToolResult::error("update_draft needs the complete new body");
  }

  // The read comes first even when rev and title are given: it proves the
  // note exists and is visible before anything is written.
  client::noteEnvelope current;
  client::Outcome read = co_await c.GetJSON(ctx, notePath(*id), current);
  if (!read.ok()) co_return toolError(*read.error);

  // The caller's revision wins over the one just read. If the agent worked from rev 7 and the note
  // is now at rev 9, 7 is sent, so the service can notice the conflict; sending 9 would hide the
  // edits in between.
  const std::int64_t base = in.Rev >= 1 ? in.Rev : current.Note.Rev;
  json::Value body = json::Value::object();
  // A blank title keeps the current one, which is why the earlier read is needed even when a
  // revision was given.
  body.set("title", support::isBlank(in.Title) ? current.Note.Title : in.Title);
  body.set("markdown", in.Markdown);
  body.set("rev", base);
  // Tests whether a list was given, not whether it has entries: an absent list is left out of the
  // body, while an empty one is sent as [].
  if (in.Tags) body.set("tags", stringArray(*in.Tags));
  if (in.Sources) body.set("sources", stringArray(*in.Sources));
  if (!in.Lang.empty()) body.set("lang", in.Lang);
  if (!in.AgentName.empty()) body.set("agent_name", in.AgentName);
  // The header repeats the body's revision, so both must come from base. It is a named local
  // because SendJSON gets its address and the object has to outlive the awaited exchange.
  const client::Headers headers{{"If-Match", std::to_string(base)}};

  client::noteEnvelope env;
  client::Outcome out = co_await c.SendJSON(ctx, "PUT", notePath(*id), body, &headers, env);
  if (!out.ok()) co_return toolError(*out.error);
  co_return protocol::ToolResult::text(fmt::format(
      "Updated note {}; it is now rev {} (based on rev {}).", env.Note.ID, env.Note.Rev, base));
}

}  // namespace lorwick::tools
