// The writing handlers: create_draft creates a draft, append_section adds text
// to a note without touching what is there, update_draft replaces a note's
// body (and optionally title, tags, sources, language). Writes carry the
// revision they are based on so that the service can refuse a stale write;
// nothing is ever retried, so a call writes at most once.
//
// The handlers are coroutines that await their service exchanges. They hold
// their context and argument record by value; the Client must outlive them.
//
// Thread safety: stateless; calls may run concurrently, on any threads (the
// Client is shared and safe for concurrent use). A handler resumes after each
// exchange where the Client's engine resumes it (see client/http_engine.h).
#pragma once

#include "client/client.h"
#include "protocol/server.h"
#include "support/task.h"
#include "tools/arguments.h"

namespace lorwick::tools {

support::Task<protocol::ToolResult> createDraft(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                createIn in);
// Without a revision (rev below 1) the note is read first for its current
// revision.
support::Task<protocol::ToolResult> appendSection(const client::Client& c,
                                                  support::Context::Ptr ctx,
                                                  appendIn in);
// Always reads the note first (for its title and revision), then PUTs with
// "If-Match" set to the base revision.
support::Task<protocol::ToolResult> updateDraft(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                updateIn in);

}  // namespace lorwick::tools
