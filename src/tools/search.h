// The search_notes handler: one search request to the knowledge base, the
// service's Markdown digest returned verbatim, or any other format's JSON
// payload indented for reading.
//
// Thread safety: stateless; calls may run concurrently (the Client is shared
// and safe for concurrent use).
#pragma once

#include "client/client.h"
#include "protocol/server.h"
#include "tools/arguments.h"

namespace lorwick::tools {

protocol::ToolResult searchNotes(const client::Client& c, const support::Context::Ptr& ctx,
                                 const searchIn& in);

}  // namespace lorwick::tools
