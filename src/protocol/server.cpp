/*
 * Holds the protocol service and serves one session of it over stdio. Tools go straight into the
 * handler before run(), which logs the session's start and end around the transport and returns
 * the transport's status unchanged. syncTool() turns a plain function into the coroutine handler
 * that a tool needs.
 */
#include "protocol/server.h"

#include "protocol/server_handler.h"

namespace lorwick::protocol {

namespace {

// Takes fn and ctx by value so that the coroutine frame owns them; arguments stays a reference,
// which the caller must keep alive until the task ends.
support::Task<ToolResult> runSync(
    std::shared_ptr<std::function<ToolResult(const Context::Ptr&, const json::Value&)>> fn,
    Context::Ptr ctx, const json::Value& arguments) {
  co_return (*fn)(ctx, arguments);
}

}  // namespace

ToolHandler syncTool(std::function<ToolResult(const Context::Ptr&, const json::Value&)> fn) {
  auto shared =
      std::make_shared<std::function<ToolResult(const Context::Ptr&, const json::Value&)>>(
          std::move(fn));
  return [shared](const Context::Ptr& ctx, const json::Value& arguments) {
    return runSync(shared, ctx, arguments);
  };
}

struct Server::Impl {
  Impl(Identity identity, std::string instructions, std::shared_ptr<support::Logger> log)
      : logger(log), handler(std::move(identity), std::move(instructions), std::move(log)) {}

  // Must stay declared before handler: the constructor copies log here and then moves it into
  // handler, so the reverse order would leave this pointer null.
  std::shared_ptr<support::Logger> logger;
  ServerHandler handler;
};

Server::Server(Identity identity, std::string instructions, std::shared_ptr<support::Logger> logger)
    : impl_(std::make_unique<Impl>(std::move(identity), std::move(instructions),
                                   std::move(logger))) {}

Server::~Server() = default;

void Server::addTool(ToolDef tool) {
  impl_->handler.addTool(std::move(tool));
}

void Server::addTools(std::function<std::vector<ToolDef>()> make) {
  impl_->handler.addTools(std::move(make));
}

Handler& Server::handler() {
  return impl_->handler;
}

support::Status Server::run(const Context::Ptr& ctx, StdioOptions options) {
  using support::Level;
  ServerHandler& h = impl_->handler;
  h.log(Level::kInfo, "server run start");
  h.log(Level::kInfo, "server connecting");
  // One process serves one session over one pair of streams, so the session
  // has no id to tell it from others.
  h.log(Level::kInfo, "server session connected", {{"session_id", ""}});

  // Replaces any logger the caller put in the options.
  options.logger = impl_->logger;
  support::Status status;
  {
    // The inner block destroys the transport before the session is logged as disconnected.
    StdioTransport transport(h, std::move(options));
    status = transport.run(ctx);
  }

  h.log(Level::kInfo, "server session disconnected", {{"session_id", ""}});
  if (status) {
    h.log(Level::kInfo, "server session ended");
  } else {
    h.log(Level::kError, "server session ended with error", {{"error", status.error().message()}});
  }
  return status;
}

}  // namespace lorwick::protocol
