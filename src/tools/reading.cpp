/*
 * Turns service replies about notes into Markdown text for the agent. The two handlers that take a
 * note reference resolve it with parseNoteID first, so a bad reference is answered before any
 * request goes out; the list handler builds a query instead. The JSON reply is decoded into a
 * record, which is read only after a failed exchange has been turned into an error result by
 * toolError. A single note then goes through renderNotePage, while revisions and note lists become
 * tables built row by row, with a plain sentence in place of an empty table.
 */
#include "tools/reading.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "support/text.h"
#include "tools/outcome.h"

namespace lorwick::tools {

namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";  // space, U+00B7 middle dot, space

// A language tag as shown: the tag unchanged, or "-" when it is blank.
std::string_view shownLang(const std::string& lang) {
  return support::isBlank(lang) ? std::string_view("-") : std::string_view(lang);
}

// The separator goes in front of every item but the first, so an empty list gives an empty string
// and a single item comes back bare.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string renderNotePage(const client::noteDTO& n, std::string_view base) {
  // Built by appending: this page is every get_note's answer.
  std::string page;
  // The 160 bytes are a starting allowance for the lines around title and body, not a limit: long
  // tag or source lists just make the string grow.
  page.reserve(160 + n.Title.size() + n.Markdown.size());
  // Always ends the line it writes to, so it can also finish a line begun by plain appends, as the
  // language call does for the facts line.
  auto line = [&](std::string_view label, std::string_view value) {
    page += label;
    page += value;
    page += '\n';
  };
  // The separators with the labels around them, each appended in one go.
  static_assert(kDot == " \xC2\xB7 ");
  page += std::string_view("# ");
  page += n.Title;
  page += std::string_view("\n\n- id ");
  support::appendInt(page, n.ID);
  page += std::string_view(" \xC2\xB7 rev ");
  support::appendInt(page, n.Rev);
  page += kDot;
  page += n.Status;
  page += std::string_view(" \xC2\xB7 trust: ");
  page += n.TrustLevel;
  line(" \xC2\xB7 language: ", shownLang(n.Lang));
  if (!n.Tags.empty()) line("- tags: ", joined(n.Tags, ", "));
  if (!n.Sources.empty()) line("- sources: ", joined(n.Sources, "; "));
  if (!n.AgentName.empty()) line("- written by: ", n.AgentName);
  // With one entry or none, neither the languages nor the translates line is written. Entries en
  // (this note) and de (stale) give "- languages: en (this one), de STALE".
  if (n.Translations.size() > 1) {
    std::vector<std::string> labels;
    for (const client::translationEntry& t : n.Translations) {
      std::string label = t.Lang;
      if (t.ID == n.ID) label += " (this one)";
      if (t.Stale) label += " STALE";
      labels.push_back(std::move(label));
    }
    line("- languages: ", joined(labels, ", "));
    page += std::string_view("- translates: ");
    support::appendInt(page, n.TranslationOf);
    page += '\n';
  }
  if (!n.UpdatedAt.empty()) line("- updated: ", n.UpdatedAt);
  // The comparison is exact, so every other status, an empty one included, gets the draft notice.
  // Note 42 with slug my-note is shown as base followed by "/n/42-my-note".
  if (n.Status == "published") {
    page += std::string_view("- public URL: ");
    page += base;
    page += std::string_view("/n/");
    support::appendInt(page, n.ID);
    page += '-';
    // The slug is passed as the label with an empty value, just to get the closing line feed.
    line(n.Slug, "");
  } else {
    page += std::string_view("- draft: only the owner can read this (write back with rev ");
    support::appendInt(page, n.Rev);
    page += std::string_view(")\n");
  }
  page += '\n';
  page += n.Markdown;
  return page;
}

support::Task<protocol::ToolResult> getNote(const client::Client& c, support::Context::Ptr ctx,
                                            getNoteIn in) {
  support::Result<std::int64_t> id = parseNoteID(in.Note);
  if (!id) co_return toolError(id.error());
  client::noteEnvelope env;
  client::Outcome out = co_await c.GetJSON(ctx, notePath(*id), env);
  if (!out.ok()) co_return toolError(*out.error);
  co_return protocol::ToolResult::text(renderNotePage(env.Note, c.base()));
}

support::Task<protocol::ToolResult> getRevisions(const client::Client& c, support::Context::Ptr ctx,
                                                 revisionsIn in) {
  support::Result<std::int64_t> id = parseNoteID(in.Note);
  if (!id) co_return toolError(id.error());
  client::revisionsReply reply;
  client::Outcome out = co_await c.GetJSON(ctx, notePath(*id, "/revisions"), reply);
  if (!out.ok()) co_return toolError(*out.error);
  if (reply.Revisions.empty()) co_return protocol::ToolResult::text("No revisions recorded yet.");

  std::string text = fmt::format(
      "Revision history of note {}:\n\n| rev | by | when | note |\n|---|---|---|---|\n", *id);
  for (const client::revisionEntry& r : reply.Revisions) {
    // Editor ann with agent bot is shown as "ann (bot)"; without an agent name the editor stands
    // alone.
    std::string by = r.Editor;
    if (!r.AgentName.empty()) by += fmt::format(" ({})", r.AgentName);
    // The revision note passes through escCell because a "|" or a line feed in it would break the
    // table row.
    text += fmt::format("| {} | {} | {} | {} |\n", r.Rev, by, r.CreatedAt, escCell(r.Note));
  }
  co_return protocol::ToolResult::text(std::move(text));
}

support::Task<protocol::ToolResult> listMyNotes(const client::Client& c, support::Context::Ptr ctx,
                                                listIn in) {
  // The chosen status is used in the query and again in both answer texts, so the agent sees which
  // filter applied even when it gave none.
  const std::string status = in.Status.empty() ? std::string("draft") : in.Status;
  // Zero and negative limits become 20. No upper bound is applied here: 5000 is sent as 5000.
  const std::int64_t limit = in.Limit >= 1 ? in.Limit : 20;
  std::vector<std::pair<std::string, std::string>> query{{"status", status},
                                                         {"limit", std::to_string(limit)}};
  if (!in.Query.empty()) query.emplace_back("q", in.Query);

  client::listReply reply;
  client::Outcome out =
      co_await c.GetJSON(ctx, "/api/v1/notes?" + client::encodeQuery(std::move(query)), reply);
  if (!out.ok()) co_return toolError(*out.error);
  if (reply.Notes.empty()) {
    co_return protocol::ToolResult::text(fmt::format("No {} notes for this account.", status));
  }

  std::string text = fmt::format(
      "{} {} note(s):\n\n| id | rev | status | trust | lang | title | updated |\n"
      "|---|---|---|---|---|---|---|\n",
      reply.Notes.size(), status);
  for (const client::noteDTO& n : reply.Notes) {
    text += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", n.ID, n.Rev, n.Status,
                        n.TrustLevel, shownLang(n.Lang), escCell(n.Title), n.UpdatedAt);
  }
  text += "\nUse get_note with an id to read one in full.\n";
  co_return protocol::ToolResult::text(std::move(text));
}

}  // namespace lorwick::tools
