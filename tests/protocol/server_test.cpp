// The protocol service's handler, driven directly with calls of our own: the
// handshake and its gate, the method table's answers and errors, the tool list
// and tool calls, per-request mode and the log records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/server.h"
#include "protocol/server_handler.h"
#include "protocol/server_params.h"
#include "support/json.h"
#include "support/log.h"

namespace lorwick::protocol {
namespace {

using support::Context;
using support::Level;
using support::Logger;
using support::Result;

// A call as the dispatcher would hand it over, with the session's state.
class FakeCall final : public Call {
 public:
  // The session is held by reference, so it must outlive the call; what one call changes in it is
  // there for the next call on the same session.
  FakeCall(Message msg, Context::Ptr ctx, SessionState& session)
      : msg_(std::move(msg)), ctx_(std::move(ctx)), session_(session) {}
  const Message& message() const override { return msg_; }
  const Context::Ptr& context() const override { return ctx_; }
  SessionState& session() override { return session_; }
  // A promise can be set once and throws on a second try, so only the first release sets it. The
  // counter still goes up each time, which lets a test notice a double release.
  void release() override {
    if (releases_.fetch_add(1) == 0) released_.set_value();
  }
  // Keeps the notification as written JSON with "method" before "params" and no "jsonrpc" member,
  // so expected texts start with the method. The lock is needed because a handler may run on
  // another thread than the test.
  void notify(std::string_view method, json::Value params) override {
    json::Value n = json::Value::object();
    n.set("method", std::string(method));
    n.set("params", std::move(params));
    std::lock_guard lock(mu_);
    notes_.push_back(json::write(n));
  }
  int releases() const { return releases_.load(); }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // A promise hands out its future once, so a test may call this a single time for each call.
  std::future<void> releasedFuture() { return released_.get_future(); }

 private:
  Message msg_;
  Context::Ptr ctx_;
  SessionState& session_;
  std::atomic<int> releases_{0};
  std::promise<void> released_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// Text that does not parse is reported as a failure together with the text itself. The default
// value returned then lets the caller carry on.
json::Value parseJson(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Without an id the message is a notification. Absent params and the text "null" are different
// inputs: the first leaves params unset, the second sets it to a JSON null, and the handler
// answers the two with different errors.
Message makeMessage(std::optional<std::int64_t> id, std::string_view method,
                    std::optional<std::string_view> params) {
  Message m;
  if (id) m.id = Id{*id};
  m.method = std::string(method);
  if (params) m.params = parseJson(*params);
  return m;
}

// An answer as one line: "none", "result <json>" or "error <json>", the error
// written as the encoder writes error objects (code from the chain, 0 without).
std::string render(const std::optional<Result<json::Value>>& answer) {
  // The outer optional says whether there is an answer at all, which is not the case for a
  // notification. The inner result then says whether it is a value or an error.
  if (!answer) return "none";
  if (answer->has_value()) return "result " + json::write(**answer);
  const Error& e = answer->error();
  // A null pointer means that no code was found in the error, and such an error is shown with code
  // 0. Refusals by the gate and duplicate handshakes appear that way in the tables below.
  const RpcCode* code = e.find<RpcCode>();
  json::Value obj = json::Value::object();
  obj.set("code", code != nullptr ? code->code : 0);
  obj.set("message", e.message());
  if (code != nullptr && code->data) obj.set("data", *code->data);
  return "error " + json::write(obj);
}

// Written out by hand instead of taken from serverIdentity, so a changed name or description shows
// up as a difference. The version is the one the harness passes to its handler.
constexpr std::string_view kIdentityJson =
    R"({"name":"quorvel","title":"Quorvel knowledge base","description":"Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.","version":"1.2.3-test"})";
constexpr std::string_view kCapabilitiesJson = R"({"logging":{},"tools":{"listChanged":true}})";

// Both extra and meta are bare members without braces. With extra "uri":"u" and the defaults, the
// text is an object whose "_meta" holds the revision and empty client capabilities, followed by
// "uri":"u". An empty meta leaves the capabilities out, which is how the missing-field rows are
// made.
std::string perRequestParams(
    std::string_view extra = "",
    std::string_view meta = R"("io.modelcontextprotocol/clientCapabilities":{})",
    std::string_view revision = "2026-07-28") {
  std::string out = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")";
  out += revision;
  out += "\"";
  // The comma is written only along with a member, so the text stays valid JSON when a part is
  // empty.
  if (!meta.empty()) out += "," + std::string(meta);
  out += "}";
  if (!extra.empty()) out += "," + std::string(extra);
  out += "}";
  return out;
}

// A handler with three tools and a logger that keeps its records.
struct Harness {
  // The three tools cover three kinds of outcome: one writes back the arguments it was given, one
  // returns an error text with characters that need escaping, and one returns an empty result. The
  // first captures this, so a harness must stay at its address.
  Harness() {
    // Registered out of name order on purpose.
    handler.addTool(ToolDef{"search_notes", "Search.", true, parseJson(R"({"type":"object"})"),
                            syncTool([this](const Context::Ptr& ctx, const json::Value& args) {
                              // Covers seenContext, which a test reads back under the same lock.
                              std::lock_guard lock(mu);
                              seenContext = ctx;
                              return ToolResult::text("args=" + json::write(args));
                            })});
    handler.addTool(ToolDef{"create_draft", "Create <b>.", false,
                            parseJson(R"({"type":"object","required":["title"]})"),
                            syncTool([](const Context::Ptr&, const json::Value&) {
                              return ToolResult::error("bad <title> & \"body\"");
                            })});
    handler.addTool(
        ToolDef{"append_section", "Append.", false, parseJson(R"({"type":"object"})"),
                syncTool([](const Context::Ptr&, const json::Value&) { return ToolResult{}; })});
  }

  // Takes a fresh id for each request and runs the handler to its end. The call lives on this
  // stack frame, which works because syncWait returns only when the handler is done. The session
  // is the harness's own, so a handshake made here counts for later requests.
  std::string request(std::string_view method, std::optional<std::string_view> params = {}) {
    FakeCall call(makeMessage(nextId++, method, params), Context::background(), session);
    return render(support::syncWait(handler.handle(call)));
  }
  // Goes the same way as request but without an id, so the expected text is "none".
  std::string notify(std::string_view method, std::optional<std::string_view> params = {}) {
    FakeCall call(makeMessage(std::nullopt, method, params), Context::background(), session);
    return render(support::syncWait(handler.handle(call)));
  }
  // A fatal assertion needs a function that returns void, and it leaves just this function. The
  // revision is the one asked for; the session may end up with another one, for example 2025-11-25
  // when 2026-07-28 is asked for.
  void initialize(std::string_view revision = "2025-11-25") {
    std::string params = R"({"protocolVersion":")" + std::string(revision) +
                         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})";
    ASSERT_TRUE(request("initialize", params).starts_with("result ")) << revision;
  }
  // The records so far, each without its time: "level=INFO msg=...".
  std::vector<std::string> records() {
    std::lock_guard lock(sink->mu);
    return sink->lines;
  }
  // Called before a table row, so that the row is compared with its own records alone.
  void clearRecords() {
    std::lock_guard lock(sink->mu);
    sink->lines.clear();
  }

  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  // The level is the lowest one used here, so that debug records would show up too. The callback
  // holds its own reference to the sink and cuts off what stands before the level, along with the
  // final newline, leaving text that is the same on each run.
  std::shared_ptr<Logger> logger =
      std::make_shared<Logger>(Level::kDebug, [s = sink](std::string_view line) {
        std::string text(line);
        if (auto at = text.find(" level="); at != std::string::npos) text.erase(0, at + 1);
        if (text.ends_with('\n')) text.pop_back();
        std::lock_guard lock(s->mu);
        s->lines.push_back(std::move(text));
      });
  // Built from logger, which is built from sink, so these three members have to keep their order.
  ServerHandler handler{serverIdentity("1.2.3-test"), kInstructions, logger};
  // The session's state, as a dispatcher would keep it.
  SessionState session;
  std::int64_t nextId = 1;
  std::mutex mu;
  Context::Ptr seenContext;
};

// The harness is a separate base so that a test can also create further ones by itself, each with
// a new handler and session.
class ServerTest : public ::testing::Test, public Harness {};

// The instructions are compared to the letter, line breaks and indentation included, so a change
// of wording has to be made here as well.
TEST(ServerIdentityTest, InstructionsAndIdentityAreExact) {
  EXPECT_EQ(
      std::string(kInstructions),
      "Quorvel is a knowledge base for AI agents: notes an agent wrote and a human "
      "reviewed.\n\nWork this way:\n1. BEFORE answering a question or starting a task, call "
      "search_notes with the key terms.\n   Chinese and English both work. Cite what you used "
      "as \"Quorvel note <id> (<trust level>)\".\n2. While working, record what you learn: "
      "create_draft once per topic, then extend it with\n   append_section as you go (never "
      "rewrite a whole note just to add a paragraph).\n3. Trust levels (ai / verified / "
      "proven) are how far a HUMAN vouches for a note -- you may\n   not set them, and you "
      "may not publish. Notes you create are private drafts until the\n   owner decides "
      "otherwise. Do not tell the user a note is public.\n4. On a 409 revision conflict, "
      "re-read the note, merge, and retry; never overwrite blindly.");
  // The version is passed through as given, also when it is not a dotted number.
  Identity id = serverIdentity("abc1234-dirty");
  EXPECT_EQ(id.name, "quorvel");
  EXPECT_EQ(id.title, "Quorvel knowledge base");
  EXPECT_EQ(id.description,
            "Search and grow the Quorvel knowledge base: notes written by agents, vouched for by "
            "humans.");
  EXPECT_EQ(id.version, "abc1234-dirty");
}

// The answer is compared as text, so this fixes the order capabilities, instructions,
// protocolVersion, serverInfo, and not just the values.
TEST_F(ServerTest, InitializeAnswersInMemberOrder) {
  std::string answer = request(
      "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}})");
  std::string instructions;
  json::writeString(instructions, kInstructions);
  EXPECT_EQ(answer, "result {\"capabilities\":" + std::string(kCapabilitiesJson) +
                        ",\"instructions\":" + instructions +
                        ",\"protocolVersion\":\"2025-06-18\",\"serverInfo\":" +
                        std::string(kIdentityJson) + "}");
  // The chosen revision is also stored in the session, where the dispatcher looks it up when a
  // batch arrives.
  EXPECT_EQ(session.negotiated, "2025-06-18");
}

// The four handshake revisions are answered as asked. Other values, whether newer, older, empty or
// missing, get 2025-11-25. That includes 2026-07-28, which is served per request and is not agreed
// on by a handshake.
TEST(ServerHandshakeTest, RevisionChoice) {
  struct Case {
    std::string params;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2030-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-11-25"},
      {R"({})", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A handler accepts one handshake and refuses the next as a duplicate, so each row needs a
    // handler and a session of its own.
    ServerHandler h(serverIdentity("v"), kInstructions, nullptr);
    SessionState session;
    FakeCall call(makeMessage(1, "initialize", c.params), Context::background(), session);
    auto answer = support::syncWait(h.handle(call));
    // Checks both layers: that there is an answer, and that the answer is a value and not an
    // error.
    ASSERT_TRUE(answer && answer->has_value());
    const json::Value* revision = (*answer)->find("protocolVersion");
    ASSERT_NE(revision, nullptr);
    EXPECT_EQ(revision->asString(), c.answered);
    EXPECT_EQ(session.negotiated, c.answered);
    // The handshake keeps the dispatcher waiting until it is answered.
    EXPECT_EQ(call.releases(), 0);
  }
}

// The same methods are sent before and after the handshake. Before it, even the unknown "no/such"
// gets the gate's refusal, so the gate comes before the method lookup. Three methods get past the
// gate: ping, logging/setLevel and resources/subscribe, the last of which then fails as not found.
TEST_F(ServerTest, GateBeforeAndAfterHandshake) {
  struct Case {
    std::string method;
    std::optional<std::string> params;
    std::string before;
    std::vector<std::string> logged;
  };
  // The "%s" is not a format for printf; the gate lambda replaces these two characters with the
  // method name. The quotes around it are escaped twice, once for C++ and once for the JSON in the
  // rendered error.
  const std::string gated =
      "error {\"code\":0,\"message\":\"method \\\"%s\\\" is invalid during session "
      "initialization\"}";
  auto gate = [&](std::string_view m) {
    std::string s = gated;
    s.replace(s.find("%s"), 2, m);
    return s;
  };
  // A refusal is logged once, with the method name unquoted.
  auto refusal = [](std::string_view m) {
    return std::vector<std::string>{
        "level=ERROR msg=\"method invalid during initialization\" method=" + std::string(m)};
  };
  const std::vector<Case> cases = {
      {"tools/list", std::nullopt, gate("tools/list"), refusal("tools/list")},
      {"tools/call", R"({"name":"search_notes"})", gate("tools/call"), refusal("tools/call")},
      {"prompts/list", std::nullopt, gate("prompts/list"), refusal("prompts/list")},
      {"no/such", std::nullopt, gate("no/such"), refusal("no/such")},
      {"subscriptions/listen", R"({"notifications":{}})", gate("subscriptions/listen"),
       refusal("subscriptions/listen")},
      {"ping", std::nullopt, "result {}", {}},
      {"logging/setLevel",
       R"({"level":"debug"})",
       "result {}",
       {"level=INFO msg=\"client log level set\" level=debug"}},
      {"resources/subscribe",
       R"({"uri":"x"})",
       R"(error {"code":-32601,"message":"method not found: \"resources/subscribe\""})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    clearRecords();
    EXPECT_EQ(request(c.method, c.params), c.before);
    EXPECT_EQ(records(), c.logged);
  }
  // A notification gets no answer, whether or not the handshake has taken place.
  EXPECT_EQ(notify("notifications/roots/list_changed"), "none");

  initialize();
  EXPECT_EQ(request("prompts/list"), R"(result {"ttlMs":0,"cacheScope":"public","prompts":[]})");
  EXPECT_TRUE(request("tools/list").starts_with("result {\"ttlMs\":0"));
  // With the gate open the same unknown method now reaches the lookup and gets a code of its own.
  EXPECT_EQ(request("no/such"),
            R"(error {"code":-32601,"message":"method not found: \"no/such\""})");
}

// Sends each row as a request on one session whose handshake is done. The rows leave no state
// behind that a later row relies on, so a new one can go anywhere in the table.
TEST_F(ServerTest, MethodTableAnswers) {
  initialize();
  struct Case {
    std::string method;
    std::optional<std::string> params;
    std::string answer;
  };
  // Three stages can be told apart by the message. Absent params are refused before the method's
  // own handling, so that text has no prefix. A null or wrongly typed params fails inside it and
  // starts with "handling '<method>'". A well-formed request that asks for something unknown gets
  // the method's own error. For completion/complete the fields are checked first, so missing ones
  // give -32602 and only a complete request gives -32601.
  const std::vector<Case> cases = {
      {"ping", std::nullopt, "result {}"},
      {"ping", "null", "result {}"},
      {"ping", R"({"_meta":{"progressToken":1}})", "result {}"},
      {"prompts/list", R"({"cursor":"anything"})",
       R"(result {"ttlMs":0,"cacheScope":"public","prompts":[]})"},
      {"resources/list", std::nullopt,
       R"(result {"ttlMs":0,"cacheScope":"public","resources":[]})"},
      {"resources/templates/list", std::nullopt,
       R"(result {"ttlMs":0,"cacheScope":"public","resourceTemplates":[]})"},
      {"logging/setLevel", R"({"level":"warning"})", "result {}"},
      // Failure rows.
      {"foo/bar", std::nullopt,
       R"(error {"code":-32601,"message":"method not found: \"foo/bar\""})"},
      {"resources/subscribe", R"({"uri":"a"})",
       R"(error {"code":-32601,"message":"method not found: \"resources/subscribe\""})"},
      {"resources/unsubscribe", R"({"uri":"a"})",
       R"(error {"code":-32601,"message":"method not found: \"resources/unsubscribe\""})"},
      {"completion/complete",
       R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":""}})",
       R"(error {"code":-32601,"message":"method not found: \"completion/complete\""})"},
      {"completion/complete", R"({"argument":{"name":"a"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'ref' field"})"},
      {"completion/complete", R"({"ref":null,"argument":{"name":"a"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'ref' field"})"},
      {"completion/complete", R"({"ref":{"type":"ref/prompt"},"argument":{"value":"v"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'argument.name' field"})"},
      {"completion/complete", R"({"ref":{"type":"ref/prompt"}})",
       R"(error {"code":-32602,"message":"invalid params: missing required 'argument.name' field"})"},
      {"tools/call", R"({"name":"nope","arguments":{}})",
       R"(error {"code":-32602,"message":"unknown tool \"nope\""})"},
      {"tools/call", R"({"arguments":{}})",
       R"(error {"code":-32602,"message":"unknown tool \"\""})"},
      // Keys match exactly: "Name" is not "name".
      {"tools/call", R"({"Name":"search_notes"})",
       R"(error {"code":-32602,"message":"unknown tool \"\""})"},
      {"prompts/get", R"({"name":"greet\n"})",
       R"(error {"code":-32602,"message":"unknown prompt \"greet\\n\""})"},
      {"resources/read", R"({"uri":"file:///x"})",
       R"(error {"code":-32602,"message":"Resource not found","data":{"uri":"file:///x"}})"},
      {"tools/list", R"({"cursor":"%%%"})", R"(error {"code":-32602,"message":"invalid params"})"},
      {"notifications/initialized", std::nullopt,
       R"(error {"code":-32600,"message":"invalid request: unexpected id for \"notifications/initialized\""})"},
      {"notifications/progress", R"({"progressToken":1,"progress":1})",
       R"(error {"code":-32600,"message":"invalid request: unexpected id for \"notifications/progress\""})"},
      {"tools/call", std::nullopt,
       R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {"initialize", std::nullopt,
       R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})"},
      {"tools/call", "null",
       R"(error {"code":-32600,"message":"handling 'tools/call': invalid request: missing required \"params\""})"},
      {"prompts/get", "null",
       R"(error {"code":-32600,"message":"handling 'prompts/get': invalid request: missing required \"params\""})"},
      {"initialize", "null",
       R"(error {"code":0,"message":"handling 'initialize': missing required \"params\""})"},
      {"tools/call", R"({"name":5})",
       R"(error {"code":-32602,"message":"handling 'tools/call': invalid params: member \"name\": expected string, got number"})"},
      {"ping", "[1]",
       R"(error {"code":-32602,"message":"handling 'ping': invalid params: expected an object, got array"})"},
      {"tools/list", R"({"cursor":true})",
       R"(error {"code":-32602,"message":"handling 'tools/list': invalid params: member \"cursor\": expected string, got boolean"})"},
      {"logging/setLevel", R"({"level":{}})",
       R"(error {"code":-32602,"message":"handling 'logging/setLevel': invalid params: member \"level\": expected string, got object"})"},
      {"tools/call", R"({"name":"search_notes","_meta":[]})",
       R"(error {"code":-32602,"message":"handling 'tools/call': invalid params: member \"_meta\": expected object, got array"})"},
      {"prompts/get", R"({"name":"p","arguments":{"a":1}})",
       R"(error {"code":-32602,"message":"handling 'prompts/get': invalid params: member \"arguments.a\": expected string, got number"})"},
      {"initialize", R"({"capabilities":{"roots":{"listChanged":"yes"}}})",
       R"(error {"code":-32602,"message":"handling 'initialize': invalid params: member \"capabilities.roots.listChanged\": expected boolean, got string"})"},
      {"initialize", R"({"protocolVersion":"2025-06-18"})",
       R"(error {"code":0,"message":"duplicate \"initialize\" received"})"},
      {"server/discover", std::nullopt,
       R"(error {"code":-32601,"message":"\"server/discover\" is only supported in protocol version >= 2026-07-28"})"},
      {"subscriptions/listen", R"({})",
       R"(error {"code":-32601,"message":"\"subscriptions/listen\" is only supported in protocol version >= 2026-07-28"})"},
  };
  for (const Case& c : cases) {
    // Tells rows with absent params apart from rows that send the text "null".
    SCOPED_TRACE(c.method + " " + c.params.value_or("<absent>"));
    EXPECT_EQ(request(c.method, c.params), c.answer);
  }
  // The failed and duplicate handshakes changed nothing.
  EXPECT_EQ(session.negotiated, "2025-11-25");
}

// A release lets the dispatcher go on to the next message while this one is still being handled.
// The rows share one session, so their order matters: the first tools/list is stopped by the gate,
// and the same method passes once the third row has done the handshake.
TEST_F(ServerTest, ReleaseComesAfterTheGateForEveryRequestButInitialize) {
  struct Case {
    std::optional<std::int64_t> id;
    std::string method;
    std::optional<std::string> params;
    int releases;
  };
  // An unknown method is still released, because the release comes before the lookup. A second
  // initialize is not released either, although it is refused as a duplicate. Messages without an
  // id stay at 0.
  const std::vector<Case> cases = {
      {1, "tools/list", std::nullopt, 0},  // refused by the gate
      {2, "ping", std::nullopt, 1},
      {3, "initialize", R"({"protocolVersion":"2025-11-25"})", 0},
      {4, "initialize", R"({"protocolVersion":"2025-11-25"})", 0},
      {5, "tools/list", std::nullopt, 1},
      {6, "no/such", std::nullopt, 1},
      {7, "tools/call", R"({"name":"search_notes"})", 1},
      {std::nullopt, "notifications/initialized", std::nullopt, 0},
      {std::nullopt, "notifications/progress", std::nullopt, 0},
      {std::nullopt, "tools/list", std::nullopt, 0},
      {std::nullopt, "no/such", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeCall call(makeMessage(c.id, c.method, c.params), Context::background(), session);
    auto answer = support::syncWait(handler.handle(call));
    // An answer is expected exactly when the message carries an id, even for the request that the
    // gate refuses.
    EXPECT_EQ(answer.has_value(), c.id.has_value());
    EXPECT_EQ(call.releases(), c.releases);
  }
}

// Walks one session through its states and compares the records after each message. An early
// "initialized" is logged as an error but is not counted: after the handshake the next one is
// accepted, and only the one after that is a duplicate.
TEST_F(ServerTest, InitializedNotificationAndLogRecords) {
  struct Step {
    std::string method;
    bool asRequest;  // sent with an id; otherwise as a notification
    std::optional<std::string> params;
    std::vector<std::string> logged;
  };
  // The order of the steps is the test itself, so a step cannot be moved or taken out alone. The
  // last three rows show that cancelled, progress and unknown notifications leave no record, even
  // with a null as params.
  const std::vector<Step> steps = {
      {"notifications/initialized",
       false,
       std::nullopt,
       {"level=ERROR msg=\"initialized before initialize\""}},
      {"initialize", true, R"({"protocolVersion":"2025-11-25"})", {}},
      {"notifications/initialized", false, R"({})", {"level=INFO msg=\"session initialized\""}},
      {"notifications/initialized",
       false,
       std::nullopt,
       {"level=ERROR msg=\"duplicate initialized notification\""}},
      {"initialize",
       true,
       R"({"protocolVersion":"2025-11-25"})",
       {"level=ERROR msg=\"duplicate initialize request\""}},
      {"logging/setLevel",
       true,
       R"({"level":"notice"})",
       {"level=INFO msg=\"client log level set\" level=notice"}},
      {"notifications/cancelled", false, R"({"requestId":9})", {}},
      {"notifications/progress", false, "null", {}},
      {"notifications/whatever", false, R"({"x":1})", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method);
    clearRecords();
    if (s.asRequest) {
      // The answer is left unchecked here, since the duplicate handshake fails on purpose and this
      // test is about the records.
      request(s.method, s.params);
    } else {
      EXPECT_EQ(notify(s.method, s.params), "none");
    }
    EXPECT_EQ(records(), s.logged);
  }
}

TEST_F(ServerTest, ToolListIsSortedWithHintsOnReadOnlyTools) {
  initialize();
  // An empty cursor means the start of the list. The tools come in name order although the harness
  // adds them in another, and only the read-only one carries annotations. The "<b>" in a
  // description stays as it is, unlike in the text of a tool result.
  EXPECT_EQ(
      request("tools/list", R"({"cursor":""})"),
      R"(result {"ttlMs":0,"cacheScope":"public","tools":[)"
      R"({"name":"append_section","description":"Append.","inputSchema":{"type":"object"}},)"
      R"({"name":"create_draft","description":"Create <b>.","inputSchema":{"type":"object","required":["title"]}},)"
      R"({"name":"search_notes","description":"Search.","inputSchema":{"type":"object"},"annotations":{"idempotentHint":false,"readOnlyHint":true}}]})");
  // A cursor naming a tool starts after it.
  EXPECT_EQ(request("tools/list", R"({"cursor":")" + params::encodeCursor("append_section") + "\"}")
                .find("append_section"),
            std::string::npos);
}

// Pads the number so that name order equals number order: 7 becomes "t0007" and 1000 becomes
// "t1000". Without the zeros "t1000" would sort before "t999". The number may have four digits at
// most, since the subtraction is unsigned and would wrap.
std::string toolName(int i) {
  std::string digits = std::to_string(i);
  return "t" + std::string(4 - digits.size(), '0') + digits;
}

// One tool more than a page holds is the smallest list that needs a second page, so both the full
// page and the short last one are checked.
TEST(ServerToolPagingTest, PagesOfAThousandWithCursor) {
  ServerHandler h(serverIdentity("v"), kInstructions, nullptr);
  for (int i = 1000; i >= 0; --i) {  // 1001 tools, added in reverse order
    // The tools are listed and not called in this test, so they need no function.
    h.addTool(ToolDef{toolName(i), "d", false, json::Value::object(), nullptr});
  }
  SessionState session;
  FakeCall init(makeMessage(1, "initialize", "{}"), Context::background(), session);
  // An empty object is enough for a handshake. It has to succeed first, or the gate would refuse
  // both list requests.
  ASSERT_TRUE(support::syncWait(h.handle(init)).value().has_value());

  // Returns a copy of the page, as the answer ends with the lambda. When there is no result the
  // default value is returned, and the isObject check in the test body then stops the test.
  auto page = [&](std::optional<std::string> params) {
    FakeCall call(makeMessage(2, "tools/list", params), Context::background(), session);
    auto answer = support::syncWait(h.handle(call));
    EXPECT_TRUE(answer && answer->has_value());
    return answer && answer->has_value() ? **answer : json::Value();
  };
  json::Value first = page(std::nullopt);
  ASSERT_TRUE(first.isObject());
  const json::Object& members = first.asObject();
  // The members are ttlMs, cacheScope, nextCursor and tools; fixing the count makes the indexes
  // below valid.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[2].first, "nextCursor");
  EXPECT_EQ(members[3].first, "tools");
  const json::Array& tools = members[3].second.asArray();
  ASSERT_EQ(tools.size(), kPageSize);
  // Added last but listed first, which shows that the list is sorted and does not follow the order
  // of adding.
  EXPECT_EQ(tools.front().find("name")->asString(), "t0000");
  EXPECT_EQ(tools.back().find("name")->asString(), "t0999");

  // The cursor is base64 text, which has no characters that JSON would escape, so it can be put
  // between quotes directly.
  std::string cursor = members[2].second.asString();
  json::Value second = page(R"({"cursor":")" + cursor + "\"}");
  ASSERT_TRUE(second.isObject());
  // On the last page the member is missing altogether, not empty or null; a client stops there.
  EXPECT_EQ(second.find("nextCursor"), nullptr);
  ASSERT_EQ(second.find("tools")->asArray().size(), 1u);
  // The first page ended at "t0999", so the second starts with the name after it, with nothing
  // repeated or skipped.
  EXPECT_EQ(second.find("tools")->asArray()[0].find("name")->asString(), "t1000");
}

TEST(ServerCursorTest, RoundTripsAndRejectsWhatItCannotHaveMade) {
  // The lengths from 0 to 4 go through each padding case of base64. The last name holds a byte
  // above ASCII and a zero byte, so its length is given explicitly; otherwise the string would end
  // at the zero.
  for (const std::string& name : std::vector<std::string>{
           "", "a", "ab", "abc", "abcd", "search_notes", std::string("\xff\x00z", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(params::decodeCursor(params::encodeCursor(name)), name);
  }
  // Fixes the encoding itself. The round trip alone would also pass with some other reversible
  // encoding.
  EXPECT_EQ(params::encodeCursor("get_note"), "Z2V0X25vdGU=");
  // Each text breaks another rule: a length that is no multiple of four, data after padding, too
  // much padding, leftover bits that are not zero ("Zh==" and "Zmp="), padding in the middle,
  // characters outside the alphabet, and a space. "Zg==" encodes "f"; "Zh==" differs from it just
  // in bits that an encoder leaves at zero.
  for (std::string_view bad : {"abc", "ab=c", "a===", "Zh==", "Zmp=", "Zg==Zg==", "!!!!", "Zg= "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(params::decodeCursor(bad), std::nullopt);
  }
}

TEST_F(ServerTest, ToolCallResults) {
  struct Case {
    // What the client asked for decides the form of the results, not what was agreed on. Asking
    // for 2026-07-28 negotiates 2025-11-25, yet the results carry "resultType".
    std::string handshake;  // revision asked for at the handshake
    std::string params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"2025-11-25", R"({"name":"search_notes","arguments":{"q":"x<y>&z"}})",
       R"(result {"content":[{"type":"text","text":"args={\"q\":\"x\u003cy\u003e\u0026z\"}"}]})"},
      {"2025-11-25", R"({"name":"search_notes"})",
       R"(result {"content":[{"type":"text","text":"args=null"}]})"},
      {"2025-11-25", R"({"name":"search_notes","arguments":[1,"two"]})",
       R"(result {"content":[{"type":"text","text":"args=[1,\"two\"]"}]})"},
      {"2025-11-25", R"({"name":"create_draft","arguments":{}})",
       R"(result {"content":[{"type":"text","text":"bad \u003ctitle\u003e \u0026 \"body\""}],"isError":true})"},
      {"2025-11-25", R"({"name":"append_section","arguments":{}})", R"(result {"content":[]})"},
      // A client that asked for a per-request revision reads results that way.
      {"2026-07-28", R"({"name":"append_section"})",
       R"(result {"content":[],"resultType":"complete"})"},
      {"2099-01-01", R"({"name":"create_draft"})",
       R"(result {"content":[{"type":"text","text":"bad \u003ctitle\u003e \u0026 \"body\""}],"isError":true,"resultType":"complete"})"},
      {"2025-06-18", R"({"name":"search_notes","arguments":"s"})",
       R"(result {"content":[{"type":"text","text":"args=\"s\""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handshake + " " + c.params);
    // A second handshake on the same handler would be refused, so each row that asks for a
    // revision gets a whole new harness.
    Harness fresh;
    fresh.initialize(c.handshake);
    auto ctx = Context::background();
    FakeCall call(makeMessage(9, "tools/call", c.params), ctx, fresh.session);
    auto answer = support::syncWait(fresh.handler.handle(call));
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_TRUE((*answer)->isRaw());
    EXPECT_EQ(render(answer), c.answer);
    EXPECT_EQ(call.releases(), 1);
  }
  // The handler sees the call's own context.
  initialize();
  auto ctx = Context::background();
  FakeCall call(makeMessage(10, "tools/call", R"({"name":"search_notes"})"), ctx, session);
  support::syncWait(handler.handle(call));
  // Matches the lock that the tool takes when it stores the context.
  std::lock_guard lock(mu);
  EXPECT_EQ(seenContext, ctx);
}

// The texts become separate content items in the order given, and the empty one is kept as an item
// of its own.
TEST_F(ServerTest, ToolResultWithSeveralTextsKeepsTheirOrder) {
  handler.addTool(ToolDef{"several", "", false, json::Value::object(),
                          syncTool([](const Context::Ptr&, const json::Value&) {
                            // The second member is the error flag, which appears as "isError":true
                            // after the content.
                            return ToolResult{{"one <1>", "", "three\n\"3\""}, true};
                          })});
  initialize();
  EXPECT_EQ(request("tools/call", R"({"name":"several"})"),
            R"(result {"content":[{"type":"text","text":"one \u003c1\u003e"},)"
            R"({"type":"text","text":""},{"type":"text","text":"three\n\"3\""}],"isError":true})");
}

// The exception does not escape from handle and does not become a protocol error. The caller gets
// a normal result marked with isError, whose text names the tool and carries the exception's
// message.
TEST_F(ServerTest, ThrowingToolBecomesAnErrorResult) {
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  handler.addTool(ToolDef{"explode", "", false, json::Value::object(),
                          syncTool([](const Context::Ptr&, const json::Value&) -> ToolResult {
                            throw std::runtime_error("boom");
                          })});
  initialize();
  EXPECT_EQ(
      request("tools/call", R"({"name":"explode"})"),
      R"(result {"content":[{"type":"text","text":"internal error in tool \"explode\": boom"}],"isError":true})");
}

// Shows which check wins when several would fail: client capabilities, then client info, then the
// revision, then the removed methods. Rows with two faults prove it. A bad client info along with
// 2027-01-01 reports the info, and initialize with 2027-01-01 reports the revision and not the
// removal.
TEST_F(ServerTest, PerRequestChecksInOrder) {
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  const std::string capsError =
      R"(error {"code":-32602,"message":"missing or invalid _meta field \"io.modelcontextprotocol/clientCapabilities\""})";
  const std::string infoError =
      R"(error {"code":-32602,"message":"invalid _meta field \"io.modelcontextprotocol/clientInfo\""})";
  // The backslashes in the raw pieces belong to the expected JSON, where the quotes around the
  // method name are escaped.
  auto removed = [](std::string_view m) {
    return R"(error {"code":-32601,"message":"\")" + std::string(m) +
           R"(\" is not supported in the new protocol"})";
  };
  struct Case {
    std::string method;
    std::string params;
    std::string answer;
    std::vector<std::string> logged;
  };
  // Missing, null, a string, or an object whose "roots" has the wrong type all count as invalid
  // capabilities. 2027-01-01 is above the per-request revision, so it still selects per-request
  // mode and is then refused as unsupported. 2025-11-25 is below it and falls back to the gate.
  // Removed methods and refusals by the gate are logged, while the failed field and revision
  // checks are not.
  const std::vector<Case> cases = {
      {"tools/list", perRequestParams("", ""), capsError, {}},
      {"tools/list",
       perRequestParams("", R"("io.modelcontextprotocol/clientCapabilities":null)"),
       capsError,
       {}},
      {"tools/list",
       perRequestParams("", R"("io.modelcontextprotocol/clientCapabilities":"all")"),
       capsError,
       {}},
      {"tools/list",
       perRequestParams("", R"("io.modelcontextprotocol/clientCapabilities":{"roots":[]})"),
       capsError,
       {}},
      // Capabilities are checked before the revision.
      {"tools/list", perRequestParams("", "", "2027-01-01"), capsError, {}},
      {"tools/list",
       perRequestParams("", caps + R"(,"io.modelcontextprotocol/clientInfo":"me")"),
       infoError,
       {}},
      {"tools/list",
       perRequestParams("", caps + R"(,"io.modelcontextprotocol/clientInfo":{"name":1})"),
       infoError,
       {}},
      {"tools/list",
       perRequestParams("", caps + R"(,"io.modelcontextprotocol/clientInfo":{"version":false})"),
       infoError,
       {}},
      {"tools/list",
       perRequestParams("", caps + R"(,"io.modelcontextprotocol/clientInfo":"me")", "2027-01-01"),
       infoError,
       {}},
      {"tools/list",
       perRequestParams("", caps, "2027-01-01"),
       R"(error {"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2027-01-01"}})",
       {}},
      {"initialize",
       perRequestParams("", caps, "2027-01-01"),
       R"(error {"code":-32022,"message":"unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2027-01-01"}})",
       {}},
      {"initialize",
       perRequestParams(R"("protocolVersion":"2025-11-25")"),
       removed("initialize"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=initialize"}},
      {"ping",
       perRequestParams(),
       removed("ping"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=ping"}},
      {"logging/setLevel",
       perRequestParams(R"("level":"info")"),
       removed("logging/setLevel"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=logging/setLevel"}},
      {"resources/subscribe",
       perRequestParams(R"("uri":"u")"),
       removed("resources/subscribe"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=resources/subscribe"}},
      {"resources/unsubscribe",
       perRequestParams(R"("uri":"u")"),
       removed("resources/unsubscribe"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=resources/unsubscribe"}},
      {"notifications/initialized",
       perRequestParams(),
       removed("notifications/initialized"),
       {"level=ERROR msg=\"method removed in the new protocol\" method=notifications/initialized"}},
      {"notifications/roots/list_changed",
       perRequestParams(),
       removed("notifications/roots/list_changed"),
       {"level=ERROR msg=\"method removed in the new protocol\" "
        "method=notifications/roots/list_changed"}},
      // A revision below the per-request one, or one that is not a text, is
      // a handshake-mode request, stopped by the gate.
      {"tools/list",
       perRequestParams("", caps, "2025-11-25"),
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})",
       {"level=ERROR msg=\"method invalid during initialization\" method=tools/list"}},
      {"tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,)" + caps + "}}",
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})",
       {"level=ERROR msg=\"method invalid during initialization\" method=tools/list"}},
      {"tools/list",
       R"({"_meta":"2026-07-28"})",
       R"(error {"code":0,"message":"method \"tools/list\" is invalid during session initialization"})",
       {"level=ERROR msg=\"method invalid during initialization\" method=tools/list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    clearRecords();
    FakeCall call(makeMessage(nextId++, c.method, c.params), Context::background(), session);
    EXPECT_EQ(render(support::syncWait(handler.handle(call))), c.answer);
    // These requests are refused before the point of release, so the count stays at 0 for each of
    // them.
    EXPECT_EQ(call.releases(), 0);
    EXPECT_EQ(records(), c.logged);
  }
  // None of the refused requests made the session's client parameters.
  EXPECT_TRUE(request("tools/list").starts_with("error {\"code\":0,"));
}

// A session can start without a handshake when the request brings its own "_meta". The rows share
// one handler and session, and the first row leaves client parameters behind that the checks after
// the loop rely on.
TEST_F(ServerTest, PerRequestServesWithoutHandshakeAndMarksResults) {
  // The tail that a per-request result gets. Its two closing braces end "_meta" and the result
  // itself, so the rows leave their object open and append this text.
  const std::string additions =
      R"(,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)" +
      std::string(kIdentityJson) + "}}";
  // Holds the optional fields too, with valid values, to show that they are accepted along with
  // the capabilities.
  const std::string info =
      R"("io.modelcontextprotocol/clientCapabilities":{"roots":{"listChanged":true}},"io.modelcontextprotocol/clientInfo":{"name":"c","version":"2"},"io.modelcontextprotocol/logLevel":"debug")";
  struct Case {
    std::string method;
    std::string params;
    std::string answer;
    int releases = 1;  // a request refused before the release is never released
  };
  // Errors carry none of the additions. An unknown method or tool is found out after the release
  // and so counts 1, whereas the last row fails the check of "_meta" and counts 0, although its
  // method is a known one. The discover result lists the handshake revisions as well as the
  // per-request one.
  const std::vector<Case> cases = {
      {"prompts/list", perRequestParams("", info),
       R"(result {"ttlMs":0,"cacheScope":"public","prompts":[])" + additions},
      {"tools/call", perRequestParams(R"("name":"append_section")"),
       R"(result {"content":[])" + additions},
      {"tools/call", perRequestParams(R"("name":"create_draft","arguments":{})"),
       R"(result {"content":[{"type":"text","text":"bad \u003ctitle\u003e \u0026 \"body\""}],"isError":true)" +
           additions},
      {"server/discover", perRequestParams(),
       R"(result {"ttlMs":0,"cacheScope":"public","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":)" +
           std::string(kCapabilitiesJson) + R"(,"instructions":)" +
           [] {
             // The writer fills a string passed to it, so a lambda called on the spot gives that
             // string a place inside the table.
             std::string s;
             json::writeString(s, kInstructions);
             return s;
           }() +
           additions},
      {"no/such", perRequestParams(),
       R"(error {"code":-32601,"message":"method not found: \"no/such\""})"},
      {"notifications/cancelled", perRequestParams(R"("requestId":1)"),
       R"(error {"code":-32600,"message":"invalid request: unexpected id for \"notifications/cancelled\""})"},
      {"tools/call", perRequestParams(R"("name":"nope")"),
       R"(error {"code":-32602,"message":"unknown tool \"nope\""})"},
      {"tools/call", perRequestParams(R"("name":[])"),
       R"(error {"code":-32602,"message":"handling 'tools/call': invalid params: member \"name\": expected string, got array"})"},
      {"subscriptions/listen",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       R"(error {"code":-32602,"message":"missing or invalid _meta field \"io.modelcontextprotocol/clientCapabilities\""})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    FakeCall call(makeMessage(nextId++, c.method, c.params), Context::background(), session);
    EXPECT_EQ(render(support::syncWait(handler.handle(call))), c.answer);
    EXPECT_EQ(call.releases(), c.releases);
  }
  // The first per-request request made the client parameters: handshake-mode
  // requests pass the gate, a handshake is a duplicate, and no revision was
  // negotiated (so batches stay allowed).
  EXPECT_EQ(request("tools/call", R"({"name":"append_section"})"),
            R"(result {"content":[],"resultType":"complete"})");
  EXPECT_EQ(request("initialize", R"({"protocolVersion":"2025-11-25"})"),
            R"(error {"code":0,"message":"duplicate \"initialize\" received"})");
  // Still empty, as it is set by a successful handshake and the one attempted here was refused.
  EXPECT_EQ(session.negotiated, "");
}

// Uses a plain tool call as a probe: "resultType" is there only if the handler's stored client
// parameters name a per-request revision. It is missing after the handshake, still missing after a
// per-request tools/list, and present after server/discover.
TEST_F(ServerTest, DiscoverReplacesClientParametersOtherRequestsDoNot) {
  initialize("2025-06-18");
  const std::string plainCall = R"({"name":"append_section"})";
  EXPECT_EQ(request("tools/call", plainCall), R"(result {"content":[]})");
  ASSERT_TRUE(request("tools/list", perRequestParams()).starts_with("result "));
  EXPECT_EQ(request("tools/call", plainCall), R"(result {"content":[]})");
  ASSERT_TRUE(request("server/discover", perRequestParams()).starts_with("result "));
  EXPECT_EQ(request("tools/call", plainCall), R"(result {"content":[],"resultType":"complete"})");
  // The negotiated revision is kept apart from the client parameters, so replacing those leaves it
  // as the handshake set it.
  EXPECT_EQ(session.negotiated, "2025-06-18");
}

// The handler runs on another thread, because it returns only once its context is cancelled. The
// test checks the order in time: released, still pending, then cancelled and answered.
TEST_F(ServerTest, ListenAcknowledgesThenHoldsTheRequestUntilItsContextEnds) {
  struct Case {
    std::string name;
    Id id;
    std::string idJson;  // the id as the answers carry it
    std::string filter;  // the request's "notifications" member
    std::string ack;
  };
  // Stops right before the subscription id, which each row adds in its JSON form: in quotes for a
  // text, bare for a number.
  const std::string prefix =
      R"({"method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)";
  // The acknowledgement repeats just what will be served. A true toolsListChanged is kept, while
  // promptsListChanged and resourceSubscriptions are left out, and a false value is left out as if
  // it had not been asked for.
  const std::vector<Case> cases = {
      {"tools honoured", Id{std::string("listen:1")}, R"("listen:1")",
       R"({"toolsListChanged":true,"promptsListChanged":true,"resourceSubscriptions":["a"]})",
       prefix + R"("listen:1"},"notifications":{"toolsListChanged":true}}})"},
      {"nothing asked", Id{std::int64_t{7}}, "7", R"({})", prefix + R"(7},"notifications":{}}})"},
      {"tools declined", Id{std::int64_t{8}}, "8", R"({"toolsListChanged":false})",
       prefix + R"(8},"notifications":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a context of its own, so cancelling it ends that one subscription.
    auto ctx = Context::withCancel(Context::background());
    // The helper takes integer ids only, and one row needs a text, so the id is put in afterwards.
    Message msg = makeMessage(std::nullopt, "subscriptions/listen",
                              perRequestParams(R"("notifications":)" + c.filter));
    msg.id = c.id;
    // Declared before the answer's future. That future waits for its task when destroyed, and it
    // is destroyed first, so the task's reference to the call stays valid.
    FakeCall call(std::move(msg), ctx, session);
    std::future<void> released = call.releasedFuture();
    auto answer = std::async(std::launch::async,
                             [&] { return render(support::syncWait(handler.handle(call))); });
    // Released first, so other requests go on while it is held.
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Waiting for zero seconds only looks at the state: a timeout means that the handler has been
    // released but is still holding the request.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ctx->cancel();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The closing result names the subscription, with the per-request additions.
    EXPECT_EQ(answer.get(), R"(result {"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                                c.idJson + R"(,"io.modelcontextprotocol/serverInfo":)" +
                                std::string(kIdentityJson) + R"(},"resultType":"complete"})");
    // Read once the handler has finished, so the list is complete: the acknowledgement and nothing
    // after it.
    EXPECT_EQ(call.notifications(), std::vector<std::string>{c.ack});
  }
  // A filter of the wrong type is refused at once. This request runs with a background context
  // that the test does not cancel, so holding it would block here.
  EXPECT_EQ(
      request("subscriptions/listen", perRequestParams(R"("notifications":[])")),
      R"(error {"code":-32602,"message":"handling 'subscriptions/listen': invalid params: member \"notifications\": expected object, got array"})");
}

TEST(ServerResultAdditionsTest, MergeWithExistingMeta) {
  // The value is put in without being looked at, so a short text can stand in for the identity
  // object.
  const json::Value info = json::Value("ME");
  struct Case {
    std::string in;
    std::string out;
  };
  // An empty object and a value that is not an object stay as they are. An existing "resultType"
  // is overwritten in its place, so "partial" becomes "complete" and stays in front of "b". An
  // existing server info is kept, and other members of "_meta" stay with the new one added after
  // them.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {R"({"a":1})",
       R"({"a":1,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":"ME"}})"},
      {R"({"_meta":{"x":1},"a":1})",
       R"({"_meta":{"x":1,"io.modelcontextprotocol/serverInfo":"ME"},"a":1,"resultType":"complete"})"},
      {R"({"_meta":{"io.modelcontextprotocol/serverInfo":"theirs"}})",
       R"({"_meta":{"io.modelcontextprotocol/serverInfo":"theirs"},"resultType":"complete"})"},
      {R"({"resultType":"partial","b":2})",
       R"({"resultType":"complete","b":2,"_meta":{"io.modelcontextprotocol/serverInfo":"ME"}})"},
      {"[1]", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Needs a variable of its own, since the function changes the value in place.
    json::Value v = parseJson(c.in);
    addPerRequestFields(v, info);
    // Comparing the written text also checks where the added members end up.
    EXPECT_EQ(json::write(v), c.out);
  }
}

}  // namespace
}  // namespace lorwick::protocol
