// The tool catalogue: the nine tools with their names, descriptions,
// read-only hints and input schemas, each bound to its handler and to the one
// Client of the process (or to the caller's own, when a call's context
// carries one: client::CallerClient). Each schema is built and prepared for
// checking once, here; a call's arguments are then read, checked and decoded
// into the tool's argument record before its handler runs, and every failure
// on the way comes back as an error result.
//
// A handler returns a coroutine task: the arguments are checked and decoded
// when the handler is called, the tool runs when the task is awaited, and
// every service exchange inside it is awaited, never waited for by a thread.
//
// Thread safety: buildCatalogue/registerTools are for start-up. The tool
// definitions they produce are immutable and their handlers may be called
// and their tasks run concurrently, on any threads. The Client must outlive
// them and every task they return.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/server.h"

namespace lorwick::tools {

// The nine tool definitions, in catalogue order.
std::vector<protocol::ToolDef> buildCatalogue(const client::Client& c);

// Adds the nine tools to `server`, in catalogue order, made when a client
// first asks for them; with `offered`, only the tools it names (see
// selection.h), so that the others are unknown to the list and to calls.
void registerTools(protocol::Server& server, const client::Client& c,
                   std::optional<std::vector<std::string>> offered = std::nullopt);

}  // namespace lorwick::tools
