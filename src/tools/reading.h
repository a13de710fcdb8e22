// The reading handlers: get_note renders one note as a Markdown page,
// get_revisions a note's revision history as a table, list_my_notes the
// account's own notes as a table. Each makes exactly one GET request.
//
// Page of get_note: the heading, the facts line, then optional lines for
// tags, sources (written whenever the note has sources, with or without tags),
// the writing agent, languages, update time, and the public address or the
// draft notice, then an empty line and the body.
//
// The handlers are coroutines that await their service exchanges. They hold
// their context and argument record by value; the Client must outlive them.
//
// Thread safety: stateless; calls may run concurrently, on any threads (the
// Client is shared and safe for concurrent use). A handler resumes after each
// exchange where the Client's engine resumes it (see client/http_engine.h).
#pragma once

#include "client/client.h"
#include "client/records.h"
#include "protocol/server.h"
#include "support/task.h"
#include "tools/arguments.h"

namespace lorwick::tools {

support::Task<protocol::ToolResult> getNote(const client::Client& c,
                                            support::Context::Ptr ctx, getNoteIn in);
support::Task<protocol::ToolResult> getRevisions(const client::Client& c,
                                                 support::Context::Ptr ctx,
                                                 revisionsIn in);
support::Task<protocol::ToolResult> listMyNotes(const client::Client& c,
                                                support::Context::Ptr ctx, listIn in);

// The Markdown page of a note; `base` is the service's root URL, used in the
// public address of a published note.
std::string renderNotePage(const client::noteDTO& note, std::string_view base);

}  // namespace lorwick::tools
