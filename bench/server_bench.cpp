// Cost of the protocol service's own work per message, without the channel:
// the mode choice, gate, method checks and answer building for a tool list and
// a tool call, in handshake mode and in per-request mode.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "protocol/server.h"
#include "protocol/server_handler.h"
#include "support/json.h"

namespace {

using namespace lorwick;
using protocol::Call;
using protocol::Message;
using support::Context;
namespace json = support::json;

// Gives the handler a call with no channel behind it: runMessage takes the answer from handle's
// result, so release and notify have nothing to do.
class BenchCall final : public Call {
 public:
  // The message is taken by value and owned, but the session is only referenced, so it must
  // outlive the call.
  BenchCall(Message m, protocol::SessionState& session) : msg_(std::move(m)), session_(session) {}
  const Message& message() const override { return msg_; }
  const Context::Ptr& context() const override { return ctx_; }
  protocol::SessionState& session() override { return session_; }
  void release() override {}
  void notify(std::string_view, support::json::Value) override {}

 private:
  Message msg_;
  protocol::SessionState& session_;
  Context::Ptr ctx_ = Context::background();
};

// The parse result is dereferenced unchecked, so params must be valid JSON. Each message carries
// id 1, which makes it a request that expects an answer, not a notification.
Message message(std::string method, std::string_view params) {
  Message m;
  m.id = protocol::Id{std::int64_t{1}};
  m.method = std::move(method);
  m.params = *json::parse(params);
  return m;
}

// Registers the tools, then runs the handshake on the caller's session. Later calls must use that
// same session to find whatever state initialize left in it.
std::unique_ptr<protocol::ServerHandler> makeHandler(protocol::SessionState& session) {
  auto h = std::make_unique<protocol::ServerHandler>(protocol::serverIdentity("bench"),
                                                     protocol::kInstructions, nullptr);
  const char* names[] = {
      "search_notes",        "get_note",       "list_my_notes", "get_revisions",
      "create_draft",        "append_section", "update_draft",  "list_translation_tasks",
      "complete_translation"};
  json::Value schema = *json::parse(
      R"({"type":"object","properties":{"query":{"type":"string","description":"Key terms."}},"required":["query"],"additionalProperties":false})");
  for (const char* name : names) {
    h->addTool(protocol::ToolDef{name, "A tool description of moderate length for the agent.", true,
                                 schema,
                                 protocol::syncTool([](const Context::Ptr&, const json::Value&) {
                                   return protocol::ToolResult::text(
                                       "# Result\n\nSome <markdown> & text of a typical note.");
                                 })});
  }
  BenchCall init(message("initialize", R"({"protocolVersion":"2025-11-25","capabilities":{}})"),
                 session);
  support::syncWait(h->handle(init));
  return h;
}

// A bare object member, not a whole JSON value: callers supply the braces, and a comma when other
// members come before it.
constexpr std::string_view kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// Handler setup, the handshake and the parsing of m happen before the loop and stay out of the
// timing.
void runMessage(benchmark::State& state, const Message& m) {
  protocol::SessionState session;
  auto h = makeHandler(session);
  for (auto _ : state) {
    // Built anew in each iteration, so the time includes copying the message and getting a
    // background context.
    BenchCall call(m, session);
    auto answer = support::syncWait(h->handle(call));
    // Keeps the compiler from discarding the unused answer and the work behind it.
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ToolsList(benchmark::State& state) {
  runMessage(state, message("tools/list", "{}"));
}
void BM_ToolsListPerRequest(benchmark::State& state) {
  runMessage(state, message("tools/list", "{" + std::string(kMeta) + "}"));
}
void BM_ToolsCall(benchmark::State& state) {
  // The name must be one that makeHandler registers, and the arguments must hold the query its
  // schema requires.
  runMessage(state, message("tools/call", R"({"name":"get_note","arguments":{"query":"x"}})"));
}
void BM_ToolsCallPerRequest(benchmark::State& state) {
  // The first literal ends in a comma, so _meta becomes a sibling of name and arguments within
  // params.
  runMessage(state, message("tools/call", R"({"name":"get_note","arguments":{"query":"x"},)" +
                                              std::string(kMeta) + "}"));
}

BENCHMARK(BM_ToolsList);
BENCHMARK(BM_ToolsListPerRequest);
BENCHMARK(BM_ToolsCall);
BENCHMARK(BM_ToolsCallPerRequest);

}  // namespace

BENCHMARK_MAIN();
