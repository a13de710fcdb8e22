// The MCP protocol service: identity, instructions and capabilities, the
// handshake and its gate, per-request mode (revision 2026-07-28 and later),
// the method table, the tool list and tool calls. run() serves one session
// over the stdio transport; another transport drives handler() through a
// Dispatcher of its own.
//
// Thread safety: addTool() is for set-up, before run(). Once running, tool
// calls are coroutines on the session's loop thread, side by side; the session
// state is the dispatcher's and the tool table is read-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/dispatcher.h"
#include "protocol/stdio_transport.h"
#include "support/context.h"
#include "support/json.h"
#include "support/log.h"
#include "support/task.h"

namespace lorwick::protocol {

struct Identity {
  std::string name;
  std::string title;
  std::string description;
  std::string version;
};

// What a tool call returns: the text items (the tools always give exactly one)
// and the error flag.
struct ToolResult {
  std::vector<std::string> texts;
  bool isError = false;

  static ToolResult text(std::string t) { return one(std::move(t), false); }
  static ToolResult error(std::string t) { return one(std::move(t), true); }

 private:
  // The text is moved in (a braced list would copy it).
  static ToolResult one(std::string t, bool failed) {
    ToolResult r;
    r.texts.reserve(1);
    r.texts.push_back(std::move(t));
    r.isError = failed;
    return r;
  }
};

// Runs one tool: `arguments` is the request's "arguments" member as given
// (JSON null when absent). Checking and decoding the arguments is the tool's
// own business; failures come back as error results, never as protocol errors.
// The handler is a coroutine: it runs on the loop thread and awaits its HTTP
// exchanges. `arguments` stays alive until the task has ended.
using ToolHandler =
    std::function<support::Task<ToolResult>(const Context::Ptr& ctx, const json::Value& arguments)>;

// A handler for a tool that never waits (tests and benchmarks): `fn` runs when
// the task starts.
ToolHandler syncTool(std::function<ToolResult(const Context::Ptr&, const json::Value&)> fn);

struct ToolDef {
  std::string name;
  std::string description;
  bool readOnly = false;  // adds {"idempotentHint":false,"readOnlyHint":true}
  json::Value inputSchema;
  ToolHandler handler;
};

// The instructions text the server hands the agent at the handshake.
extern const char* const kInstructions;
// The identity the program announces, with `version` as its version.
Identity serverIdentity(std::string version);

class Server {
 public:
  Server(Identity identity, std::string instructions, std::shared_ptr<support::Logger> logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds or replaces (same name) a tool. Before run() only.
  void addTool(ToolDef tool);
  // Adds the tools that `make` makes, made when a client first asks for the
  // tool list or calls a tool: a start never waits for them. Before run()
  // only; `make` runs at most once.
  void addTools(std::function<std::vector<ToolDef>()> make);

  // Serves one session on the descriptors of `options`; returns after the
  // session ends, with the fault that ended it (none after a clean end of
  // input). `options.loop` is the loop to serve on (the one the tools' HTTP
  // engine lives on); null for a loop of the session's own. The server's
  // logger takes the transport's records.
  support::Status run(const Context::Ptr& ctx, StdioOptions options);

  // The protocol service itself, for a transport that runs its own
  // dispatchers. Its session state is each call's (Call::session()).
  Handler& handler();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::protocol
