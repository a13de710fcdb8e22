// The protocol service's message handler: everything the server does with one
// request or notification once a transport has decoded it and the dispatcher
// started it (mode choice, handshake gate, method table, per-request checks,
// result additions). The method table and the dispatch of one message are in
// server_handler.cpp, the handshake, per-request mode and the server's
// identity in handshake.cpp, the tool list, tool calls and subscriptions in
// server_tools.cpp. A Dispatcher runs it; tests drive it directly with calls
// of their own.
//
// Thread safety: addTool() is for set-up, before the first handle(). handle()
// is a coroutine: under a dispatcher every call of it starts on the loop
// thread, and runs side by side with the others while they wait. The session
// state is the call's (Call::session()), touched only before the first wait;
// the handler itself keeps no session state. The tool table has its own lock
// and is read-only once handling has begun.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/dispatcher.h"
#include "protocol/server.h"
#include "protocol/session.h"
#include "support/log.h"

namespace lorwick::protocol {

// The revision from which clients are served per request, without a handshake.
inline constexpr std::string_view kPerRequestRevision = "2026-07-28";
// The handshake's answer when the client asks for nothing it can have.
inline constexpr std::string_view kFallbackRevision = "2025-11-25";
// Supported revisions, most preferred first.
inline constexpr std::string_view kSupportedRevisions[] = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                           "2025-03-26", "2024-11-05"};
// Entries per page of a list.
inline constexpr std::size_t kPageSize = 1000;

// Marks a result for a per-request client: a result object that is not empty
// gets "resultType" "complete" and a "_meta" object holding `serverInfo`
// under "io.modelcontextprotocol/serverInfo"; when the result's "_meta"
// already holds that key, its own value stays.
void addPerRequestFields(json::Value& result, const json::Value& serverInfo);

class ServerHandler final : public Handler {
 public:
  ServerHandler(Identity identity, std::string instructions,
                std::shared_ptr<support::Logger> logger);

  // Adds or replaces (same name) a tool.
  void addTool(ToolDef tool);
  // Adds the tools that `make` makes, when they are first asked for.
  void addTools(std::function<std::vector<ToolDef>()> make);

  support::Task<std::optional<support::Result<json::Value>>> handle(Call& call) override;

  // Writes a record to the logger, if there is one.
  void log(support::Level level, std::string_view msg,
           std::initializer_list<support::Attr> attrs = {}) const;

 private:
  struct Request;

  // What a message comes to before anything is awaited: its answer, or the
  // tool call or subscription to await for it (`params` being the tool's
  // arguments or the subscription's params, inside the message).
  struct Step {
    std::optional<support::Result<json::Value>> answer;
    const ToolDef* tool = nullptr;
    bool listen = false;
    const json::Value* params = nullptr;

    static Step done(support::Result<json::Value> r) {
      Step s;
      s.answer = std::move(r);
      return s;
    }
  };

  // The mode, the handshake gate and the release; then run(). Sets
  // `perRequest` for a request served per request.
  Step plan(Call& call, std::unique_ptr<Request>& perRequest);
  // The method table and its checks, and every method that needs no waiting.
  Step run(Call& call, const Request* perRequest);

  // The checks of a request served per request, with its "_meta" object;
  // fills `req` and, the first time, the session's client parameters. The
  // error to answer with when a check fails.
  std::optional<Error> checkPerRequest(const Message& msg, const json::Value& meta, Request& req,
                                       SessionState& session) const;
  support::Result<json::Value> initialize(const json::Value& params, SessionState& session) const;
  void initialized(SessionState& session) const;
  support::Result<json::Value> setLevel(const json::Value& params, SessionState& session) const;
  support::Result<json::Value> listTools(const json::Value& params) const;
  Step toolStep(const json::Value& params) const;
  // The tool result as the answer's "result". `perRequest`: the request is
  // served per request. `marked`: a handshake-mode client that asked for a
  // per-request revision, whose results carry "resultType" all the same.
  support::Result<json::Value> toolAnswer(ToolResult outcome, bool perRequest, bool marked) const;
  support::Result<json::Value> discover(const Request& req, SessionState& session) const;
  support::Task<support::Result<json::Value>> listen(Call& call, const json::Value& params);
  json::Value identityObject() const;
  json::Value capabilitiesObject() const;
  // The additions of a result for a request served per request.
  void addResultFields(json::Value& result) const;

  const Identity identity_;
  const std::string instructions_;
  const std::shared_ptr<support::Logger> logger_;

  // Sorted by name, byte by byte.
  // The tool list is made on first use (addTools), under its lock, also from
  // const members: hence mutable.
  mutable std::mutex toolsMu_;
  mutable std::map<std::string, std::shared_ptr<const ToolDef>, std::less<>> tools_;
  mutable std::vector<std::function<std::vector<ToolDef>()>> toolSources_;  // not yet made
  // With toolsMu_ held: makes the tools of the sources not yet made.
  void makeTools() const;
};

}  // namespace lorwick::protocol
