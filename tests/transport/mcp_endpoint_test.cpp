// The MCP endpoint over exchanges without sockets: every fault a client can
// make and its status and code, sessions across replicas and keys, each
// caller's key, limits, cancellation, streams and the drain.
#include "transport/mcp_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/recorded_exchange.h"
#include "protocol/server.h"
#include "support/event_loop.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/task.h"

namespace lorwick::transport {
namespace {

using namespace std::chrono_literals;
using fakes::RecordedExchange;
namespace json = support::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Upper bound on one run of the loop, measured on the loop's real clock. A passing test stops the
// loop as soon as its condition holds, so this time is spent in full only when something hangs.
constexpr auto kWait = 10s;

// The key a call's context carries, as the endpoint's caller factory made it.
struct SeenKey : support::Context::Value {
  // The endpoint's caller factory builds this from the key taken off the request. An empty string
  // therefore means a caller without a key, which differs from having no caller value at all.
  explicit SeenKey(std::string k) : key(std::move(k)) {}
  std::string key;
};

// Reads the key back out of a call's context. The cast gives null when the context holds no value
// or one of another type, and the text returned then cannot pass for the empty key: whoami answers
// "key=" for a caller without a key, but "key=(no caller)" when the factory's value did not
// arrive.
std::string keyOf(const support::Context::Ptr& ctx) {
  const auto* k = dynamic_cast<const SeenKey*>(ctx->value());
  return k != nullptr ? k->key : "(no caller)";
}

// A tool that waits until its call is cancelled.
support::Task<protocol::ToolResult> waitForCancel(support::Context::Ptr ctx, int* started) {
  // Counted before the coroutine first waits, so a test can tell a call that reached the tool from
  // one refused earlier. The context is taken by value because the coroutine frame must keep it
  // alive across the wait; the counter is a plain pointer and has to outlive the call.
  ++*started;
  co_await support::whenDone(ctx);
  co_return protocol::ToolResult::error("cancelled");
}

// REV is a placeholder that initBody swaps for a real revision, so this text is not sent as it
// stands.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"REV","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Works on a copy and replaces exactly the three characters of the placeholder, so revisions of
// any length fit and kInit stays usable for the next call.
std::string initBody(const std::string& revision) {
  std::string b = kInit;
  b.replace(b.find("REV"), 3, revision);
  return b;
}

// Builds a call that carries its revision in _meta and so needs no session. `params` is the inside
// of the params object without braces: "name":"wait" becomes {"name":"wait","_meta":{...}}, and an
// empty string leaves _meta alone with no stray comma. The texts are pasted in unescaped, so
// callers must pass valid JSON fragments.
std::string perRequestBody(const std::string& method, const std::string& params,
                           const std::string& revision = "2026-07-28", int id = 7) {
  std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + revision +
                     R"(","io.modelcontextprotocol/clientCapabilities":{}})";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{)" + (params.empty() ? "" : params + ",") + meta + "}}";
}

// The headers that must agree with perRequestBody: same method, same revision. A tools/call also
// needs Mcp-Name, which is left out here on purpose of the fault cases; callers that want the call
// to succeed add it themselves.
Headers perRequestHeaders(const std::string& method, const std::string& revision = "2026-07-28") {
  return {{"MCP-Protocol-Version", revision}, {"Mcp-Method", method}};
}

// Drives endpoints on one event loop with recorded exchanges in place of sockets. A test builds an
// exchange, posts serve() to the loop and runs the loop until a condition holds, then reads what
// was recorded. The replicas share the loop and the server but are separate Endpoint objects, so
// state held inside one is not visible to another.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with the key found in its context, which makes the caller's identity visible in the
    // response body.
    server_.addTool({"whoami", "the caller's key", true, json::Value(),
                     protocol::syncTool([](const support::Context::Ptr& ctx, const json::Value&) {
                       return protocol::ToolResult::text("key=" + keyOf(ctx));
                     })});
    // Stays open until cancelled, which is how the tests hold calls in flight for as long as they
    // need.
    server_.addTool({"wait", "waits until cancelled", false, json::Value(),
                     [this](const support::Context::Ptr& ctx, const json::Value&) {
                       return waitForCancel(ctx, &waitsStarted_);
                     }});
    // These options have to be in place before the first endpoint() call, since that is when an
    // endpoint is built from them.
    options_.secret = "the replicas' shared secret, long enough";
    // Short enough that a test can wait for a keep-alive on an open stream within a few dozen
    // milliseconds.
    options_.keepAlive = 30ms;
    // Twice the limit per key, so two keys can fill the endpoint and a third key with no calls of
    // its own then meets the total limit.
    options_.maxCalls = 4;
    options_.maxCallsPerKey = 2;
  }

  // Builds replicas on demand and in order: endpoint(2) on an empty vector creates 0, 1 and 2.
  // Each is built from options_ as it stands at that moment, so a test can change options_ between
  // calls to get a replica that differs. Holding them by unique_ptr keeps a returned reference
  // valid when the vector grows.
  Endpoint& endpoint(int replica = 0) {
    while (static_cast<int>(endpoints_.size()) <= replica) {
      endpoints_.push_back(std::make_unique<Endpoint>(
          server_.handler(), loop_, options_,
          [](std::string key) { return std::make_shared<SeenKey>(std::move(key)); }, nullptr));
    }
    return *endpoints_[static_cast<std::size_t>(replica)];
  }

  // Runs the loop until `done` holds (checked every turn), at most kWait.
  void runUntil(const std::function<bool()>& done) {
    // The guard timer and the check both stop the loop; this flag tells afterwards which of them
    // did.
    bool timedOut = false;
    const auto guard = loop_.addTimer(support::EventLoop::Clock::now() + kWait, [&] {
      timedOut = true;
      loop_.stop();
    });
    // A named std::function, because it has to schedule itself again. It runs once straight away
    // and then about every millisecond, leaving the loop free for the endpoint's work in between.
    // `done` may count its own calls, as start() does.
    std::function<void()> check = [&] {
      if (done()) {
        loop_.stop();
        return;
      }
      loop_.addTimer(support::EventLoop::Clock::now() + 1ms, check);
    };
    loop_.post(check);
    loop_.run();
    // Without this the guard would still be pending when the condition held early; a later run
    // would then be stopped by it, and it would write to a local that no longer exists.
    loop_.cancelTimer(guard);
    EXPECT_FALSE(timedOut) << "the loop ran out of time";
  }

  // Only builds the exchange and adds no headers. Used where the headers must be exactly those
  // given, or where the test needs the exchange before it is answered.
  std::shared_ptr<RecordedExchange> make(std::string method, std::string path, Headers headers,
                                         std::string body) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return std::make_shared<RecordedExchange>(std::move(req));
  }

  // A POST to /mcp with the headers every client sends, then `extra`.
  std::shared_ptr<RecordedExchange> post(std::string body, Headers extra = {}, int replica = 0) {
    Headers h = {{"Host", "localhost:8080"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    // Appended, not merged: an extra header with a usual name is sent as a second one beside it. A
    // test that needs a different Accept or Host has to build its exchange with make().
    for (auto& e : extra) h.push_back(std::move(e));
    auto ex = make("POST", "/mcp", std::move(h), std::move(body));
    send(ex, replica);
    return ex;
  }

  // Hands `ex` to the endpoint and runs the loop until it is answered.
  void send(const std::shared_ptr<RecordedExchange>& ex, int replica = 0) {
    Endpoint& ep = endpoint(replica);
    // serve() runs as a task on the loop, not directly from the test. The lambda holds its own
    // reference to the exchange.
    loop_.post([&ep, ex] { ep.serve(ex); });
    // A call to the wait tool, or an open subscription, would keep this running until the time
    // limit; those go through start() or a loop run of their own.
    runUntil([&] { return ex->complete(); });
  }

  // Hands `ex` to the endpoint and lets the loop run a little: for calls
  // that are meant to stay unanswered.
  void start(const std::shared_ptr<RecordedExchange>& ex, int replica = 0) {
    Endpoint& ep = endpoint(replica);
    loop_.post([&ep, ex] { ep.serve(ex); });
    // The condition counts its own checks: 1, 2 and 3 are not above 3, the fourth is, so the loop
    // runs for about three milliseconds. That is enough for a refusal to arrive or for a tool to
    // begin waiting.
    int turns = 0;
    runUntil([&] { return ++turns > 3; });
  }

  // A session: the id the answer to initialize carries.
  std::string session(const std::string& revision, Headers extra = {}, int replica = 0) {
    auto ex = post(initBody(revision), std::move(extra), replica);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The empty string returned on failure is what callers check for.
    EXPECT_EQ(ex->got().status, 200) << ex->got().body;
    return ex->header("Mcp-Session-Id").value_or("");
  }

  // Gives no code both for a body that is not JSON, such as the empty one of a 405, and for JSON
  // without an error, so one comparison covers success and failure. An error object is expected to
  // have a numeric code.
  static std::optional<std::int64_t> code(const RecordedExchange& ex) {
    auto v = json::parse(ex.got().body);
    if (!v) return std::nullopt;
    const json::Value* err = v->find("error");
    if (err == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(std::stoll(err->find("code")->asNumber().text));
  }

  // Returns the text of the first content item. When there is none to read, it returns a labelled
  // copy of the body, so a failed comparison prints what the endpoint really sent.
  static std::string text(const RecordedExchange& ex) {
    auto v = json::parse(ex.got().body);
    if (!v) return "(not JSON) " + ex.got().body;
    const json::Value* result = v->find("result");
    if (result == nullptr) return "(no result) " + ex.got().body;
    return result->find("content")->asArray().at(0).find("text")->asString();
  }

  support::EventLoop loop_;
  protocol::Server server_{protocol::serverIdentity("test"), "instructions", nullptr};
  EndpointOptions options_;
  // Declared after the loop, server and options so that it is destroyed before them: members go in
  // reverse order, and the endpoints are built on all three.
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  // Starts at zero in each test, since gtest makes a new fixture object per test. Refused calls do
  // not raise it.
  int waitsStarted_ = 0;
};

// One request and the answer it must get. `what` labels the case in a failure message; an empty
// `code` demands that the answer has no JSON-RPC error, not merely that the code is ignored.
struct FaultCase {
  std::string what;
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  int status;
  std::optional<std::int64_t> code;  // the JSON-RPC error code, if the answer has one
};

TEST_F(EndpointTest, EveryFaultHasItsStatusAndCode) {
  const Headers usual = {{"Host", "localhost:8080"},
                         {"Accept", "application/json, text/event-stream"},
                         {"Content-Type", "application/json"}};
  // Keeps the usual headers and adds to them, which is also how the case with two Authorization
  // headers gets both.
  auto with = [&](Headers extra) {
    Headers h = usual;
    for (auto& e : extra) h.push_back(std::move(e));
    return h;
  };
  // Compares with the endpoint's own header-name rule, so the case of the name given here does not
  // matter.
  auto without = [&](std::string_view name) {
    Headers h;
    for (const auto& e : usual) {
      if (!sameHeaderName(e.first, name)) h.push_back(e);
    }
    return h;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call = R"("name":"whoami","arguments":{})";
  // Neighbouring rows pin down which code applies. Text that cannot be parsed gives -32700, while
  // JSON that parses but is no valid message gives -32600. Headers that are missing or disagree
  // with the body give -32020: a 2025-11-25 header over a 2026-07-28 body is one. If both say
  // 2099-01-01 they agree, and the unsupported revision gives -32022. Some rows succeed, to show
  // that the check beside them is not too strict.
  const std::vector<FaultCase> cases = {
      {"GET", "GET", "/mcp", usual, "", 405, std::nullopt},
      {"DELETE", "DELETE", "/mcp", usual, "", 405, std::nullopt},
      {"PUT", "PUT", "/mcp", usual, ping, 405, std::nullopt},
      {"Accept without event streams",
       "POST",
       "/mcp",
       {{"Host", "localhost"},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"}},
       ping,
       406,
       -32600},
      {"Accept without JSON",
       "POST",
       "/mcp",
       {{"Host", "localhost"},
        {"Accept", "text/event-stream"},
        {"Content-Type", "application/json"}},
       ping,
       406,
       -32600},
      {"no Accept", "POST", "/mcp", without("Accept"), ping, 406, -32600},
      {"Accept refusing JSON by weight",
       "POST",
       "/mcp",
       {{"Host", "localhost"},
        {"Accept", "application/json;q=0, text/event-stream"},
        {"Content-Type", "application/json"}},
       ping,
       406,
       -32600},
      {"wildcard Accept",
       "POST",
       "/mcp",
       {{"Host", "localhost"}, {"Accept", "*/*"}, {"Content-Type", "application/json"}},
       ping,
       200,
       std::nullopt},
      {"text body",
       "POST",
       "/mcp",
       {{"Host", "localhost"},
        {"Accept", "application/json, text/event-stream"},
        {"Content-Type", "text/plain"}},
       ping,
       415,
       -32600},
      {"no Content-Type", "POST", "/mcp", without("Content-Type"), ping, 415, -32600},
      {"JSON with a charset",
       "POST",
       "/mcp",
       {{"Host", "localhost"},
        {"Accept", "application/json, text/event-stream"},
        {"Content-Type", "Application/JSON; charset=utf-8"}},
       ping,
       200,
       std::nullopt},
      {"not JSON", "POST", "/mcp", usual, "{\"jsonrpc\":", 400, -32700},
      {"empty body", "POST", "/mcp", usual, "  \n", 400, -32700},
      {"JSON that is no message", "POST", "/mcp", usual, R"({"hello":1})", 400, -32600},
      {"a wrong version tag", "POST", "/mcp", usual, R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       400, -32600},
      {"an id of the wrong type", "POST", "/mcp", usual,
       R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, -32600},
      // Deeper than the reader goes: it cannot be read at all.
      {"too deep", "POST", "/mcp", usual,
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(1001, '[') +
           std::string(1001, ']') + "}",
       400, -32700},
      {"empty batch", "POST", "/mcp", usual, "[]", 400, -32600},
      {"unsupported revision header", "POST", "/mcp",
       with({{"MCP-Protocol-Version", "1999-01-01"}}), ping, 400, -32022},
      {"per-request call without the revision header", "POST", "/mcp",
       with({{"Mcp-Method", "tools/list"}}), perRequestBody("tools/list", ""), 400, -32020},
      {"revision header and _meta differ", "POST", "/mcp",
       with(perRequestHeaders("tools/list", "2025-11-25")), perRequestBody("tools/list", ""), 400,
       -32020},
      {"no Mcp-Method", "POST", "/mcp", with({{"MCP-Protocol-Version", "2026-07-28"}}),
       perRequestBody("tools/list", ""), 400, -32020},
      {"Mcp-Method differs from the body", "POST", "/mcp", with(perRequestHeaders("tools/call")),
       perRequestBody("tools/list", ""), 400, -32020},
      {"no Mcp-Name on a tool call", "POST", "/mcp", with(perRequestHeaders("tools/call")),
       perRequestBody("tools/call", call), 400, -32020},
      {"Mcp-Name differs from the tool", "POST", "/mcp",
       with({{"MCP-Protocol-Version", "2026-07-28"},
             {"Mcp-Method", "tools/call"},
             {"Mcp-Name", "get_note"}}),
       perRequestBody("tools/call", call), 400, -32020},
      {"Mcp-Name in base64 that does not decode", "POST", "/mcp",
       with({{"MCP-Protocol-Version", "2026-07-28"},
             {"Mcp-Method", "tools/call"},
             {"Mcp-Name", "=?base64?***?="}}),
       perRequestBody("tools/call", call), 400, -32020},
      {"Mcp-Name in base64", "POST", "/mcp",
       with({{"MCP-Protocol-Version", "2026-07-28"},
             {"Mcp-Method", "tools/call"},
             {"Mcp-Name", "=?base64?d2hvYW1p?="}}),
       perRequestBody("tools/call", call), 200, std::nullopt},
      {"per-request revision the server lacks", "POST", "/mcp",
       with(perRequestHeaders("tools/list", "2099-01-01")),
       perRequestBody("tools/list", "", "2099-01-01"), 400, -32022},
      {"unknown method", "POST", "/mcp", with(perRequestHeaders("no/such")),
       perRequestBody("no/such", ""), 404, -32601},
      {"removed method", "POST", "/mcp", with(perRequestHeaders("ping")),
       perRequestBody("ping", ""), 404, -32601},
      {"a per-request revision header on a handshake-era body", "POST", "/mcp",
       with({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}}), ping, 400, -32020},
      {"a tool call without a session", "POST", "/mcp", usual,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})", 400, 0},
      {"two Authorization headers", "POST", "/mcp",
       with({{"Authorization", "Bearer one"}, {"Authorization", "Bearer two"}}), ping, 400, -32600},
      {"a forged session id", "POST", "/mcp",
       with({{"Mcp-Session-Id", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}), ping, 404, -32001},
      {"a notification", "POST", "/mcp", usual,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, std::nullopt},
      {"a cancellation that does not read", "POST", "/mcp", usual,
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","parms":{"requestId":2}})", 202,
       std::nullopt},
      {"a response", "POST", "/mcp", usual, R"({"jsonrpc":"2.0","id":5,"result":{}})", 202,
       std::nullopt},
      {"a rebinding host",
       "POST",
       "/mcp",
       {{"Host", "evil.example"},
        {"Accept", "application/json, text/event-stream"},
        {"Content-Type", "application/json"}},
       ping,
       403,
       -32600},
      {"a foreign origin", "POST", "/mcp", with({{"Origin", "http://evil.example"}}), ping, 403,
       -32600},
      {"the protected-resource metadata", "GET", "/.well-known/oauth-protected-resource", usual, "",
       404, std::nullopt},
      {"the authorization-server metadata", "GET", "/.well-known/oauth-authorization-server", usual,
       "", 404, std::nullopt},
      {"another path", "POST", "/mcp/", usual, ping, 404, std::nullopt},
      {"health", "GET", "/healthz", {}, "", 200, std::nullopt},
      {"readiness", "GET", "/readyz", {}, "", 200, std::nullopt},
      {"health by POST", "POST", "/healthz", {}, "", 405, std::nullopt},
  };
  // All cases go through the same endpoint one after another, so a case that left a call in flight
  // would affect those after it.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto ex = make(c.method, c.path, c.headers, c.body);
    send(ex);
    ASSERT_TRUE(ex->answered());
    EXPECT_EQ(ex->got().status, c.status) << ex->got().body;
    EXPECT_EQ(code(*ex), c.code) << ex->got().body;
    // Counts the answers, since a fault path that replied and then fell through to another reply
    // would show the right status all the same.
    EXPECT_EQ(ex->answers, 1);
    // Only 405 names what is allowed; 202 and 405 carry no body; no case
    // here starts a session.
    EXPECT_EQ(ex->header("Allow").has_value(), c.status == 405);
    EXPECT_EQ(ex->got().body.empty(), c.status == 202 || c.status == 405);
    EXPECT_FALSE(ex->header("Mcp-Session-Id").has_value());
  }
}

TEST_F(EndpointTest, SessionsHoldAcrossReplicasAndKeys) {
  struct Case {
    std::string what;
    int replica;      // where the next request goes
    std::string key;  // the key it brings
    bool sameSecret;  // that replica shares the secret
    int status;
  };
  // Opened on replica 0 by alice. The cases then vary the replica and the key separately, to show
  // which of the two breaks the session.
  const std::string sid = session("2025-06-18", {{"Authorization", "Bearer alice"}});
  ASSERT_FALSE(sid.empty());
  // Must be built before the secret changes below, or it would get the other secret and the
  // "another replica" case would fail.
  endpoint(1);  // a replica with the same secret
  options_.secret = "another secret altogether, just as long";
  endpoint(2);
  // Replica 1 never saw the initialize, yet must accept the id, so sessions cannot live in one
  // endpoint's memory. The same replica answers 404 to bob: the id is tied to the key that opened
  // it, and a wrong key looks the same as an unknown session.
  const std::vector<Case> cases = {
      {"the same replica", 0, "alice", true, 200},
      {"another replica", 1, "alice", true, 200},
      {"a replica with another secret", 2, "alice", false, 404},
      {"another key", 1, "bob", true, 404},
      {"no key", 0, "", true, 404},
  };
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h = {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-06-18"}};
    // An empty key sends no Authorization header at all, rather than a Bearer with nothing after
    // it.
    if (!c.key.empty()) h.emplace_back("Authorization", "Bearer " + c.key);
    auto ex = post(list, h, c.replica);
    EXPECT_EQ(ex->got().status, c.status) << ex->got().body;
  }
}

TEST_F(EndpointTest, TheSessionKeepsTheHandshakesRules) {
  struct Case {
    std::string what;
    std::string revision;  // asked at initialize
    std::string body;      // sent next, in the session
    int status;
    std::string expect;  // a part of the answer
  };
  // The statuses differ in kind: a second initialize is a JSON-RPC error inside an HTTP 200, while
  // a forbidden batch is refused with 400.
  const std::vector<Case> cases = {
      {"a second initialize", "2025-06-18", initBody("2025-06-18"), 200,
       R"("message":"duplicate \"initialize\" received")"},
      {"a batch where the revision allows it", "2025-03-26",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       200, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
      {"a batch where it does not", "2025-06-18", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       400, "batching is not supported in 2025-06-18 and later (request version: 2025-06-18)"},
      {"tool results marked for a client that asked for the per-request revision", "2026-07-28",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})", 200,
       R"("resultType":"complete")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, because the revision agreed at initialize is what the case is
    // about.
    const std::string sid = session(c.revision);
    ASSERT_FALSE(sid.empty());
    // No revision header is sent, so the endpoint has to take the revision from the session. That
    // is all that lets a batch through for 2025-03-26 and stops it for 2025-06-18.
    auto ex = post(c.body, {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(ex->got().status, c.status);
    EXPECT_NE(ex->got().body.find(c.expect), std::string::npos) << ex->got().body;
    // Only a successful initialize starts a session.
    EXPECT_FALSE(ex->header("Mcp-Session-Id").has_value());
  }
  // Without the per-request revision asked for, results are unmarked.
  const std::string sid = session("2025-11-25");
  // The same tool call as in the last case above, in a session opened with an older revision, so
  // the marking can be put down to the revision asked for.
  auto ex = post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})",
                 {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(ex->got().body.find("resultType"), std::string::npos) << ex->got().body;
}

TEST_F(EndpointTest, EachCallCarriesItsCallersOwnKey) {
  struct Case {
    std::string what;
    Headers auth;
    std::string seen;
  };
  // The scheme is matched in any case and spaces around the token are dropped: "bearer  qk_bob "
  // gives qk_bob. A Basic header counts as no key, and the call is still served with an empty one.
  const std::vector<Case> cases = {
      {"a bearer token", {{"Authorization", "Bearer qk_alice_123"}}, "qk_alice_123"},
      {"the scheme in another case", {{"Authorization", "bearer  qk_bob "}}, "qk_bob"},
      {"no token", {}, ""},
      {"another scheme", {{"Authorization", "Basic YWxpY2U6eA=="}}, ""},
  };
  const std::string call = perRequestBody("tools/call", R"("name":"whoami")");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h = {{"MCP-Protocol-Version", "2026-07-28"},
                 {"Mcp-Method", "tools/call"},
                 {"Mcp-Name", "whoami"}};
    for (const auto& a : c.auth) h.push_back(a);
    auto ex = post(call, h);
    ASSERT_EQ(ex->got().status, 200) << ex->got().body;
    EXPECT_EQ(text(*ex), "key=" + c.seen);
    // The fallback differs from the recorded word "none", so a note that was not made at all fails
    // the comparison below.
    const std::string recorded = ex->noted("key").value_or("(none)");
    if (!c.seen.empty()) {
      // What is noted about a call may identify the key but must not contain it: 16 characters in
      // place of the key itself.
      EXPECT_EQ(recorded.find(c.seen), std::string::npos) << recorded;
      EXPECT_EQ(recorded.size(), 16u);
    } else {
      EXPECT_EQ(recorded, "none");
    }
    // The body is left out of this check because whoami puts the key there; the response headers
    // must not repeat it.
    for (const auto& [k, v] : ex->got().headers) {
      EXPECT_TRUE(c.seen.empty() || v.find(c.seen) == std::string::npos) << k;
    }
  }
}

TEST_F(EndpointTest, CallsInFlightAreCappedInAllAndPerKey) {
  auto waitCall = [&](const std::string& key, int id) {
    Headers h = {{"MCP-Protocol-Version", "2026-07-28"},
                 {"Mcp-Method", "tools/call"},
                 {"Mcp-Name", "wait"},
                 {"Authorization", "Bearer " + key}};
    Headers all = {{"Host", "localhost"},
                   {"Accept", "application/json, text/event-stream"},
                   {"Content-Type", "application/json"}};
    for (auto& e : h) all.push_back(e);
    auto ex = make("POST", "/mcp", all,
                   perRequestBody("tools/call", R"("name":"wait")", "2026-07-28", id));
    // start() and not send(), because an accepted call stays open and would use up the whole time
    // limit.
    start(ex);
    return ex;
  };
  struct Case {
    std::string key;
    bool refused;
  };
  // Per key at most 2, in all at most 4.
  const std::vector<Case> cases = {{"a", false}, {"a", false}, {"a", true}, {"b", false},
                                   {"b", false}, {"c", true},  {"b", true}};
  std::vector<std::shared_ptr<RecordedExchange>> running;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(id) + " key " + c.key);
    auto ex = waitCall(c.key, ++id);
    // A refusal must come at once, within the few turns start() allows, and not be queued until a
    // place is free.
    EXPECT_EQ(ex->answered(), c.refused);
    if (c.refused) {
      EXPECT_EQ(ex->got().status, 503);
      EXPECT_EQ(ex->header("Retry-After"), "1");
      EXPECT_EQ(code(*ex), -32000);
    } else {
      running.push_back(ex);
    }
  }
  // Seven calls were sent and four reached the tool, so the refused ones were stopped before it
  // ran.
  EXPECT_EQ(waitsStarted_, 4);
  EXPECT_EQ(endpoint().inFlight(), 4u);
  // The clients go away: their calls are cancelled, and there is room again.
  for (const auto& ex : running) ex->close();
  runUntil([&] { return endpoint().inFlight() == 0; });
  for (const auto& ex : running) {
    ASSERT_TRUE(ex->answered());
    // The recorded exchange still takes the answer after close(), which lets the test see that the
    // tool ended through cancellation.
    EXPECT_EQ(text(*ex), "cancelled");
  }
  // Key "a" had been at its limit, so this call getting through shows that both its own count and
  // the total were given back.
  auto again = waitCall("a", ++id);
  EXPECT_FALSE(again->answered());
  EXPECT_EQ(waitsStarted_, 5);
  again->close();
  runUntil([&] { return again->answered(); });
}

TEST_F(EndpointTest, CancellationReachesItsOwnSessionsCallsOnly) {
  struct Case {
    std::string what;
    bool sameSession;   // the cancellation comes with the call's session id
    bool closeInstead;  // the client closes the connection instead
    bool perRequest;    // the call is served per request
    bool cancelled;
  };
  // Closing the connection cancels a per-request call but not one in a handshake session; there it
  // takes a cancellation notice from the same session.
  const std::vector<Case> cases = {
      {"from the same session", true, false, false, true},
      {"from another session", false, false, false, false},
      {"a closed connection in a handshake session", false, true, false, false},
      {"a closed connection of a per-request call", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two sessions with the same key, both on one endpoint. The request id 41 alone must not be
    // enough to find the call: the notice from the other session names the same id and has to
    // leave it running.
    const std::string mine = session("2025-11-25");
    const std::string other = session("2025-11-25");
    Headers h = {{"Host", "localhost"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    std::string body =
        R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"wait"}})";
    if (c.perRequest) {
      for (auto& e : perRequestHeaders("tools/call")) h.push_back(e);
      h.emplace_back("Mcp-Name", "wait");
      body = perRequestBody("tools/call", R"("name":"wait")", "2026-07-28", 41);
    } else {
      h.emplace_back("Mcp-Session-Id", mine);
    }
    auto callEx = make("POST", "/mcp", h, body);
    start(callEx);
    ASSERT_FALSE(callEx->answered());
    if (c.closeInstead) {
      callEx->close();
    } else {
      auto cancel =
          post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41}})",
               {{"Mcp-Session-Id", c.sameSession ? mine : other}});
      // The notice is accepted with 202 even when it matches no call in its session, so the status
      // says nothing about whether a call was cancelled.
      EXPECT_EQ(cancel->got().status, 202);
    }
    int turns = 0;
    // Two of the cases expect no answer, so the wait has to end by itself: after 21 checks,
    // roughly 20 milliseconds, the call counts as left alone.
    runUntil([&] { return callEx->answered() || ++turns > 20; });
    EXPECT_EQ(callEx->answered(), c.cancelled);
    // Ends the calls that rightly survived their case. The run after it waits until none is in
    // flight, so no call is still using the endpoint when it is destroyed.
    endpoint().cancelAll(support::Error("next case"));
    runUntil([&] { return endpoint().inFlight() == 0; });
    endpoints_.clear();  // a fresh root context for the next case
  }
}

TEST_F(EndpointTest, SubscriptionIsAStreamThatLastsUntilTheClientLeaves) {
  auto ex =
      make("POST", "/mcp",
           {{"Host", "127.0.0.1:8080"},
            {"Accept", "application/json, text/event-stream"},
            {"Content-Type", "application/json"},
            {"MCP-Protocol-Version", "2026-07-28"},
            {"Mcp-Method", "subscriptions/listen"}},
           perRequestBody("subscriptions/listen", R"("notifications":{"toolsListChanged":true})"));
  Endpoint& ep = endpoint();
  // Posted by hand because send() waits for a complete exchange, and this stream stays open until
  // the client leaves.
  loop_.post([&] { ep.serve(ex); });
  runUntil(
      [&] { return ex->answered() && ex->got().body.find(": keep-alive") != std::string::npos; });
  ASSERT_TRUE(ex->streaming);
  EXPECT_EQ(ex->header("Content-Type"), "text/event-stream");
  // Tells nginx and proxies that follow it not to buffer the response, which would hold events
  // back.
  EXPECT_EQ(ex->header("X-Accel-Buffering"), "no");
  // rfind with position 0 matches at the start of the body alone, so the acknowledgement has to be
  // the first thing on the stream, ahead of any keep-alive.
  EXPECT_EQ(ex->got().body.rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":"
                                 "\"notifications/subscriptions/acknowledged\"",
                                 0),
            0u)
      << ex->got().body;
  EXPECT_FALSE(ex->ended);
  ex->close();
  // The subscription ends once the client has gone, and its place among the calls in flight must
  // be given back.
  runUntil([&] { return ep.inFlight() == 0; });
}

TEST_F(EndpointTest, DrainingRefusesNewCallsAndEndsSubscriptions) {
  auto listen = make("POST", "/mcp",
                     {{"Host", "localhost"},
                      {"Accept", "application/json, text/event-stream"},
                      {"Content-Type", "application/json"},
                      {"MCP-Protocol-Version", "2026-07-28"},
                      {"Mcp-Method", "subscriptions/listen"}},
                     perRequestBody("subscriptions/listen", R"("notifications":{})"));
  // Takes the default id 7 from perRequestBody, while the tool call below uses 8, so the result
  // looked for on the stream later can belong only to the subscription.
  start(listen);
  ASSERT_TRUE(listen->streaming);
  auto running = make("POST", "/mcp",
                      {{"Host", "localhost"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Content-Type", "application/json"},
                       {"MCP-Protocol-Version", "2026-07-28"},
                       {"Mcp-Method", "tools/call"},
                       {"Mcp-Name", "wait"}},
                      perRequestBody("tools/call", R"("name":"wait")", "2026-07-28", 8));
  start(running);
  endpoint().drain();
  // Draining ends the subscription from the server's side, without the client closing its
  // connection.
  runUntil([&] { return listen->ended; });
  // A call in flight goes on through the drain, until it is cancelled.
  EXPECT_FALSE(running->answered());
  EXPECT_EQ(endpoint().inFlight(), 1u);
  // The stream is closed in an orderly way, with a result for the listen request itself, so the
  // client can tell this from a dropped connection.
  EXPECT_NE(listen->got().body.find(R"("id":7,"result":)"), std::string::npos)
      << listen->got().body;

  // Readiness turns to 503 so that new traffic is sent elsewhere, while health stays 200 because
  // the process still has a call to finish and should not be restarted.
  auto ready = make("GET", "/readyz", {}, "");
  send(ready);
  EXPECT_EQ(ready->got().status, 503);
  auto health = make("GET", "/healthz", {}, "");
  send(health);
  EXPECT_EQ(health->got().status, 200);
  // Even a ping, which needs no tool, is refused while draining, with the same status and
  // Retry-After as a call over the limits.
  auto call = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(call->got().status, 503);
  EXPECT_EQ(call->header("Retry-After"), "1");

  // The second stage of a shutdown: what drain() let run on is now cancelled. The client still
  // gets a normal 200 with the tool's own last result, not a broken exchange.
  endpoint().cancelAll(support::Error("the drain's time is up"));
  runUntil([&] { return running->answered(); });
  EXPECT_EQ(running->got().status, 200);
  EXPECT_EQ(text(*running), "cancelled");
  EXPECT_EQ(endpoint().inFlight(), 0u);
}

}  // namespace
}  // namespace lorwick::transport
