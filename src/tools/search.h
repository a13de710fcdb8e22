// The search_notes handler: one search request to the knowledge base, the
// service's Markdown digest returned verbatim, or any other format's JSON
// payload indented for reading.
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

support::Task<protocol::ToolResult> searchNotes(const client::Client& c,
                                                support::Context::Ptr ctx,
                                                searchIn in);

}  // namespace lorwick::tools
