// Serve mode: the protocol server with the nine tools on the standard streams.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "main/config.h"
#include "main/http_config.h"
#include "support/event_loop.h"
#include "support/log.h"

namespace lorwick::app {

// Runs one MCP session on standard input and output and returns the exit
// status: 0 after a clean end of input, 1 when the session ended with an
// error (logged as "lorwick-mcp stopped").
int serve(const Config& config, const std::shared_ptr<support::Logger>& logger);

// The loop a serving mode runs on; null, with "lorwick-mcp stopped" logged,
// when the system gives none.
std::unique_ptr<support::EventLoop> serviceLoop(const std::shared_ptr<support::Logger>& logger);

// The knowledge base's root as the Client takes it: without trailing "/".
std::string clientBase(const Config& config);

// What the program gives back once a burst of calls has ended and nothing is
// pending: the room the loop's and the engine's tables grew to, then the C
// library's free memory, to the system. The one place that decides it; a
// transport says when. On the loop thread, which is `client`'s.
void releaseAfterBurst(support::EventLoop& loop, client::Client& client);

// Serves MCP over HTTP (LORWICK_HTTP) until a stop request (SIGTERM, SIGINT)
// has been drained: exit status 0; 1 when the service cannot start. A build
// without the HTTP transport says so and returns 1.
int serveHttp(const Config& config, const HttpSettings& settings,
              const std::shared_ptr<support::Logger>& logger);

}  // namespace lorwick::app
