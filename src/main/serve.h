// Serve mode: the protocol server with the nine tools on the standard streams.
#pragma once

#include <memory>

#include "main/config.h"
#include "support/log.h"

namespace lorwick::app {

// Runs one MCP session on standard input and output and returns the exit
// status: 0 after a clean end of input, 1 when the session ended with an
// error (logged as "lorwick-mcp stopped").
int serve(const Config& config, const std::shared_ptr<support::Logger>& logger);

}  // namespace lorwick::app
