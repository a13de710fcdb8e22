/*
 * Covers both ends of the translation queue: one handler lists waiting tasks, the other posts a
 * finished text for one of them. The task id printed in the table's first column is the value the
 * second handler requires, and the closing text of the list tells the agent which tools to call in
 * between. Both turn a failed exchange into an error result before they read the reply.
 */
#include "tools/translation.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "client/records.h"
#include "support/text.h"
#include "tools/outcome.h"

namespace lorwick::tools {

support::Task<protocol::ToolResult> listTranslationTasks(const client::Client& c,
                                                         support::Context::Ptr ctx,
                                                         tasksIn in) {
  std::vector<std::pair<std::string, std::string>> query;
  // Without a positive limit no parameter is sent, so the number of tasks returned is left to the
  // service.
  if (in.Limit > 0) query.emplace_back("limit", std::to_string(in.Limit));

  client::taskListReply reply;
  client::Outcome out = co_await c.GetJSON(
      ctx, "/api/v1/translation_tasks?" + client::encodeQuery(std::move(query)), reply);
  if (!out.ok()) co_return toolError(*out.error);
  // The heading below prints this same count, whereas the rows come from reply.Tasks; nothing here
  // compares the two.
  if (reply.Count == 0) {
    co_return protocol::ToolResult::text(
        "No translations are waiting. The platform queues one when a note is published and the "
        "account has asked for other languages (Settings -> automatic translations).");
  }

  std::string text = fmt::format(
      "{} translation task(s):\n\n| task | note | rev | from | to | title |\n"
      "|---|---|---|---|---|---|\n",
      reply.Count);
  for (const client::taskEntry& t : reply.Tasks) {
    // A blank source language is shown as "-" so that the column is not empty.
    const std::string_view from =
        support::isBlank(t.SourceLang) ? std::string_view("-") : std::string_view(t.SourceLang);
    text += fmt::format("| {} | {} | {} | {} | {} | {} |\n", t.ID, t.NoteID, t.NoteRev, from,
                        t.TargetLang, escCell(t.Title));
  }
  text +=
      "\nFor each one: get_note the original, translate its markdown into the target language "
      "yourself, then complete_translation with source_rev set to the revision you read. The "
      "result is a draft -- a human publishes it.\n";
  co_return protocol::ToolResult::text(std::move(text));
}

support::Task<protocol::ToolResult> completeTranslation(const client::Client& c,
                                                        support::Context::Ptr ctx,
                                                        completeIn in) {
  // Both argument checks run before any request, so a call without a task id or text never reaches
  // the service.
  if (in.Task <= 0) {
    co_return protocol::ToolResult::error(
        "complete_translation needs the task id from list_translation_tasks");
  }
  if (support::isBlank(in.Markdown)) {
    co_return protocol::ToolResult::error("complete_translation needs the translated markdown");
  }

  json::Value body = json::Value::object();
  body.set("markdown", in.Markdown);
  // Optional fields are left out of the body rather than sent empty or as zero, so the service can
  // tell "not given" from a value.
  if (!in.Title.empty()) body.set("title", in.Title);
  if (in.SourceRev > 0) body.set("source_rev", in.SourceRev);
  if (!in.AgentName.empty()) body.set("agent_name", in.AgentName);

  client::completionReply reply;
  client::Outcome out = co_await c.SendJSON(
      ctx, "POST", fmt::format("/api/v1/translation_tasks/{}/complete", in.Task), body, nullptr,
      reply);
  if (!out.ok()) co_return toolError(*out.error);
  // The service's own message is preferred; the draft id is used only when that message is empty.
  // The reminder that follows is added in either case.
  std::string text =
      reply.Message.empty() ? fmt::format("Draft {} created.", reply.Note.ID) : reply.Message;
  text += "\nIt is NOT public: a human reviews and publishes it.";
  co_return protocol::ToolResult::text(std::move(text));
}

}  // namespace lorwick::tools
