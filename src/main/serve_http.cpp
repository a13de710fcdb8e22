// HTTP mode: the protocol server with the nine tools behind the MCP endpoint
// of the HTTP service, on one event loop with the knowledge base's client.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/client.h"
#include "main/serve.h"
#include "main/version.h"
#include "protocol/server.h"
#include "support/event_loop.h"
#include "support/platform.h"
#include "tools/catalogue.h"
#include "transport/http_server.h"
#include "transport/mcp_endpoint.h"

namespace lorwick::app {

namespace {

using Clock = support::EventLoop::Clock;

// Descriptors kept back from connections for everything else: the
// knowledge base's connections, the loop's own, the log.
constexpr std::size_t kReservedDescriptors = 256;
// After the drain's deadline, how long answers have to reach their clients.
constexpr auto kLastAnswers = std::chrono::seconds(2);
// How often a drain looks whether everything has been answered.
constexpr auto kDrainTick = std::chrono::milliseconds(20);

// The shutdown: /readyz fails, no new call is taken, the calls in flight
// finish (cancelled once `timeout` has passed), and the loop stops once
// every answer has gone out.
class Drain {
 public:
  Drain(support::EventLoop& loop, transport::Endpoint& ep, transport::HttpServer& server,
        std::chrono::nanoseconds timeout, std::shared_ptr<support::Logger> logger)
      : loop_(loop), ep_(ep), server_(server), timeout_(timeout), logger_(std::move(logger)) {}

  void start() {
    if (started_) return;
    started_ = true;
    logger_->info("http service draining", {{"calls", std::to_string(ep_.inFlight())}});
    ep_.drain();
    server_.closeAfterAnswers();
    cancelAt_ = Clock::now() + timeout_;
    check();
  }

 private:
  void check() {
    const auto now = Clock::now();
    if (ep_.inFlight() == 0 && server_.answering() == 0) {
      loop_.stop();
      return;
    }
    if (!cancelled_ && now >= cancelAt_) {
      cancelled_ = true;
      ep_.cancelAll(support::Error("the server is shutting down"));
    }
    if (cancelled_ && now >= cancelAt_ + kLastAnswers) {
      loop_.stop();
      return;
    }
    loop_.addTimer(now + kDrainTick, [this] { check(); });
  }

  support::EventLoop& loop_;
  transport::Endpoint& ep_;
  transport::HttpServer& server_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<support::Logger> logger_;
  bool started_ = false;
  bool cancelled_ = false;
  Clock::time_point cancelAt_{};
};

}  // namespace

int serveHttp(const Config& config, const HttpSettings& settings,
              const std::shared_ptr<support::Logger>& logger) {
  const HttpConfig& http = settings.config;
  for (const std::string& w : settings.warnings) logger->warn("setting ignored", {{"reason", w}});
  std::unique_ptr<support::EventLoop> loop = serviceLoop(logger);
  if (!loop) return 1;
  protocol::Server server(protocol::serverIdentity(kBuildVersion), protocol::kInstructions, logger);
  // The pool: its connections serve every caller, each request under the
  // caller's own key (a view of it); its own key is none. It keeps as many
  // connections to the service as calls may be in flight at once: over
  // HTTP/1.1 a connection carries one call at a time, and a call beyond the
  // pool's size opens a connection of its own and closes it after, which at
  // a few hundred calls in flight costs more than the calls themselves.
  client::EngineOptions engine;
  engine.timeout = config.timeout;
  engine.maxConnections = std::max(engine.maxConnections, static_cast<long>(http.maxCalls));
  client::Client pool(clientBase(config), "", std::make_unique<client::HttpEngine>(engine, *loop));
  tools::registerTools(server, pool, config.tools);
  if (config.hasKey) {
    logger->warn(
        "LORWICK_KEY is not used over HTTP: each request is sent with its own bearer token");
  }

  transport::EndpointOptions eo;
  eo.hosts.loopback = http.loopback;
  eo.hosts.hosts = http.allowedHosts;
  eo.hosts.origins = http.allowedOrigins;
  eo.maxCalls = http.maxCalls;
  eo.maxCallsPerKey = http.maxCallsPerKey;
  eo.secret = http.secret;
  if (eo.secret.empty()) {
    // Sessions then hold on this process only.
    std::string random(32, '\0');
    if (!support::platform::randomBytes(random.data(), random.size())) {
      logger->error("lorwick-mcp stopped",
                    {{"err", "the system gives no random bytes for a secret"}});
      return 1;
    }
    eo.secret = std::move(random);
  } else if (eo.secret.size() < 32) {
    logger->warn(
        "LORWICK_HTTP_SECRET is short: 32 characters or more make session ids unforgeable");
  }
  transport::Endpoint endpoint(
      server.handler(), *loop, std::move(eo),
      [&pool](std::string key) {
        return std::make_shared<client::CallerClient>(pool, std::move(key));
      },
      logger);

  // What a burst of calls took goes back to the system once it has ended,
  // as on standard input and output.
  support::EventLoop& shared = *loop;
  endpoint.onIdle([&endpoint, &shared, &pool] {
    if (endpoint.peakInFlight() >= protocol::kBurstCalls) releaseAfterBurst(shared, pool);
    endpoint.forgetBurst();
  });

  transport::HttpServerOptions so;
  so.address = http.address;
  so.port = http.port;
  so.maxBodyBytes = http.maxBodyBytes;
  so.maxHeaderBytes = http.maxHeaderBytes;
  so.headerTimeout = http.headerTimeout;
  so.bodyTimeout = http.bodyTimeout;
  so.idleTimeout = http.idleTimeout;
  const std::size_t files = support::platform::raiseOpenFileLimit();
  const std::size_t room =
      files > kReservedDescriptors * 2 ? files - kReservedDescriptors : files / 2;
  so.maxConnections = static_cast<unsigned>(std::min(http.maxConnections, room));
  if (so.maxConnections < http.maxConnections) {
    logger->warn(
        "fewer connections than LORWICK_HTTP_MAX_CONNECTIONS: the system allows fewer open files",
        {{"connections", std::to_string(so.maxConnections)}});
  }
  so.accessLog = std::make_shared<support::Logger>(support::Level::kInfo);
  so.logger = logger;
  auto started = transport::HttpServer::start(
      *loop, so,
      [&endpoint](const std::shared_ptr<transport::Exchange>& ex) { endpoint.serve(ex); });
  if (!started) {
    logger->error("lorwick-mcp stopped", {{"err", started.error().message()}});
    return 1;
  }
  std::unique_ptr<transport::HttpServer> httpServer = std::move(*started);
  Drain drain(*loop, endpoint, *httpServer, config.timeout, logger);
  // A stop request comes on a thread of the platform's; it is handed to the
  // loop for as long as the loop is there.
  struct StopTarget {
    std::mutex mu;
    support::EventLoop* loop = nullptr;
  };
  auto target = std::make_shared<StopTarget>();
  target->loop = loop.get();
  const bool stoppable = support::platform::onStopRequest([target, &drain] {
    std::lock_guard lock(target->mu);
    if (target->loop != nullptr) target->loop->post([&drain] { drain.start(); });
  });
  if (!stoppable) logger->warn("no stop request can reach the service: it ends only when killed");
  // Announced once a stop request can reach the service.
  const std::string where = http.address.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", http.address, httpServer->port())
                                : fmt::format("{}:{}", http.address, httpServer->port());
  if (!http.loopback) {
    logger->warn("serving HTTP on an address other machines can reach", {{"addr", where}});
  }
  logger->info("http service listening", {{"addr", where}});

  loop->run();
  {
    std::lock_guard lock(target->mu);
    target->loop = nullptr;
  }
  httpServer.reset();
  logger->info("http service stopped");
  return 0;
}

}  // namespace lorwick::app
