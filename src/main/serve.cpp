#include "main/serve.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/client.h"
#include "main/version.h"
#include "protocol/server.h"
#include "support/event_loop.h"
#include "support/platform.h"
#include "tools/catalogue.h"

namespace lorwick::app {

void releaseAfterBurst(support::EventLoop& loop, client::Client& client) {
  loop.releaseMemory();
  client.releaseMemory();
  support::platform::releaseFreeMemory();
}

std::unique_ptr<support::EventLoop> serviceLoop(const std::shared_ptr<support::Logger>& logger) {
  try {
    return std::make_unique<support::EventLoop>();
  } catch (const std::runtime_error& e) {
    logger->error("lorwick-mcp stopped", {{"err", e.what()}});
    return nullptr;
  }
}

std::string clientBase(const Config& config) {
  // The base already has no trailing "/"; trimming again keeps the Client's
  // own invariant independent of how the configuration was made.
  std::string base = config.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

int serve(const Config& config, const std::shared_ptr<support::Logger>& logger) {
  // The session and the HTTP engine share one loop, run by this thread while
  // the session lasts; it outlives both.
  std::unique_ptr<support::EventLoop> loop = serviceLoop(logger);
  if (!loop) return 1;
  protocol::Server server(protocol::serverIdentity(kBuildVersion), protocol::kInstructions, logger);
  client::Client client(clientBase(config), config.apiKey, config.timeout, *loop);

  tools::registerTools(server, client, config.tools);

  protocol::StdioOptions options;
  options.inFd = 0;
  options.outFd = 1;
  options.loop = loop.get();
  support::EventLoop& shared = *loop;
  options.memory = [&shared, &client](protocol::MemoryMoment moment) {
    switch (moment) {
      case protocol::MemoryMoment::kBurstEnded:
        // What a burst of calls took goes back to the system rather than
        // waiting for a burst that may never come again.
        releaseAfterBurst(shared, client);
        break;
      case protocol::MemoryMoment::kEndingWithCalls:
        support::platform::expectBurstOfFrees();
        break;
    }
  };

  // The session ends only when the client goes away or the stream breaks, so
  // the run's context is never cancelled from here.
  const support::Status result = server.run(support::Context::background(), std::move(options));
  if (!result) {
    logger->error("lorwick-mcp stopped", {{"err", result.error().message()}});
    return 1;
  }
  return 0;
}

}  // namespace lorwick::app
