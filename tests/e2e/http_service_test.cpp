// End to end: the built lorwick-mcp serving HTTP (LORWICK_HTTP) as a child
// process, reached over loopback by a raw HTTP client, with the fake service
// in place of the knowledge base: each caller's key, what the server library
// refuses, slow clients, many connections at once, the drain on SIGTERM and
// the start-up settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "fakes/process.h"
#include "fakes/raw_http.h"

#ifdef LORWICK_HTTP_TRANSPORT

namespace lorwick::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::RawHttp;
using fakes::rawRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Upper limit for each wait on the child process or on an answer. It stays well above the longest
// delay a test sets up, the 1500 ms reply in the drain test.
constexpr auto kWait = 20s;
// Ends right after the colon, so the digits that follow in the log are the port. It also spells
// out the loopback address: an HttpService given another listen address would never match it.
constexpr std::string_view kListening = "msg=\"http service listening\" addr=127.0.0.1:";

const Headers kMcpHeaders = {{"Accept", "application/json, text/event-stream"},
                             {"Content-Type", "application/json"}};

// Appends without replacing: a name already in kMcpHeaders would go out twice.
Headers mcp(Headers extra) {
  Headers h = kMcpHeaders;
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

// The note is pasted between JSON quotes unescaped, so pass plain text such as 5. The protocol
// version in _meta repeats the one in kToolCallHeaders.
std::string toolCall(const std::string& note) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_note","arguments":{"note":")" +
         note +
         R"("},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
}
// These mirror the body built by toolCall: the same method, tool name and protocol version. Change
// both together.
const Headers kToolCallHeaders = {
    {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "get_note"}};

// The program serving HTTP on a free loopback port.
class HttpService {
 public:
  // A constructor cannot use the ASSERT macros, which return a value-less result, so a failed
  // start is recorded with ADD_FAILURE and leaves port_ at 0. Each test therefore asserts on
  // port() before it does anything else with the object.
  explicit HttpService(Headers env, std::string listen = "127.0.0.1:0") {
    fakes::ProcessSpec spec;
    spec.program = LORWICK_BINARY;
    // Keeps settings in the developer's own shell from reaching the child and changing the
    // outcome.
    spec.unsetEnv = {"LORWICK_BASE", "LORWICK_KEY", "LORWICK_TIMEOUT", "LORWICK_DEBUG"};
    spec.setEnv = {{"LORWICK_HTTP", listen}, {"LORWICK_DEBUG", "1"}};
    for (auto& e : env) spec.setEnv.push_back(std::move(e));
    auto started = fakes::ChildProcess::start(spec);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child_ = std::make_unique<fakes::ChildProcess>(std::move(*started));
    // With port 0 the system picks the port, so the listening record is the only place to learn
    // it, and nothing can be sent before it appears.
    if (!child_->waitForStderr(kListening, kWait)) {
      ADD_FAILURE() << "no listening record: " << child_->stderrSoFar();
      return;
    }
    const std::string& err = child_->stderrSoFar();
    port_ =
        static_cast<std::uint16_t>(std::stoi(err.substr(err.find(kListening) + kListening.size())));
  }

  std::uint16_t port() const { return port_; }
  // Valid only after a successful start; a port other than 0 implies that child_ is set.
  fakes::ChildProcess& child() { return *child_; }

  // An empty result means there was no response to judge, so callers assert on it before they read
  // the status.
  std::optional<fakes::RawResponse> send(const std::string& method, const std::string& path,
                                         const Headers& headers, const std::string& body = "") {
    return fakes::rawExchange(port_, rawRequest(method, path, headers, body), kWait);
  }

 private:
  std::unique_ptr<fakes::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// The reply of the fake service. Its title "t" is what the tests look for as the heading "# t" in
// the tool's answer, which shows that the reply travelled all the way through.
const char* kNote = R"({"note":{"id":5,"title":"t","status":"draft","rev":1}})";

// The process gets a key of its own on purpose: if it were ever used for a caller, the header seen
// by the fake service would differ from the expected one.
TEST(HttpService, EachRequestIsSentWithItsOwnKeyAndNoOther) {
  fakes::FakeService svc;
  ASSERT_TRUE(svc.ok());
  svc.fallback([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, kNote); });
  HttpService http({{"LORWICK_BASE", svc.url()}, {"LORWICK_KEY", "process-key-0000"}});
  ASSERT_NE(http.port(), 0);
  struct Case {
    std::string what;
    Headers auth;
    // Empty means that no Authorization header may arrive at all, which is stricter than an empty
    // value.
    std::optional<std::string> seen;  // the Authorization the service sees
  };
  // The caller without a key comes last, so that a key kept from an earlier request would show up
  // in its place.
  const std::vector<Case> cases = {
      {"a caller's key", {{"Authorization", "Bearer caller-key-1111"}}, "Bearer caller-key-1111"},
      {"another caller's", {{"Authorization", "Bearer caller-key-2222"}}, "Bearer caller-key-2222"},
      {"a caller without a key", {}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Headers h = mcp(kToolCallHeaders);
    for (const auto& a : cases[i].auth) h.push_back(a);
    auto r = http.send("POST", "/mcp", h, toolCall("5"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("# t"), std::string::npos) << r->body;
    // The count runs over the whole test: the third case has i = 2, waits for three requests and
    // then reads index 2. Without the wait that index might not exist yet.
    ASSERT_TRUE(svc.waitForRequests(i + 1, kWait));
    EXPECT_EQ(svc.requests()[i].header("Authorization"), cases[i].seen);
  }
  // Stop the child first and read its log afterwards, so that the checks below cover everything it
  // wrote, shutdown included.
  http.child().kill(SIGTERM);
  fakes::ProcessResult end = http.child().finish(kWait);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.err.find("LORWICK_KEY is not used over HTTP"), std::string::npos) << end.err;
  for (const char* secret : {"process-key-0000", "caller-key-1111", "caller-key-2222"}) {
    EXPECT_EQ(end.err.find(secret), std::string::npos) << secret << " in " << end.err;
  }
  // One access record per request, with the key's fingerprint.
  std::size_t records = 0;
  // Starting again at at + 1 steps past the current hit; starting at the same position would find
  // it forever.
  for (std::size_t at = end.err.find("msg=\"http request\""); at != std::string::npos;
       at = end.err.find("msg=\"http request\"", at + 1))
    ++records;
  EXPECT_EQ(records, cases.size());
  EXPECT_NE(end.err.find("tool=get_note"), std::string::npos);
}

struct RefusalCase {
  std::string what;
  std::string request;  // the whole request, as sent
  int status;
};

// No case here calls a tool, so the base address needs no service behind it.
TEST(HttpService, TheServerRefusesWhatIsTooLargeOrFromElsewhere) {
  HttpService http({{"LORWICK_BASE", "http://127.0.0.1:9"},
                    {"LORWICK_HTTP_MAX_BODY_BYTES", "2000"},
                    {"LORWICK_HTTP_MAX_HEADER_BYTES", "1024"}});
  ASSERT_NE(http.port(), 0);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The plain ping is the control: it passes with the same headers and body, so each POST refused
  // below fails for the one thing it changes. The 2001 spaces alone exceed the 2000-byte cap and
  // are still legal JSON whitespace, which leaves size as the only objection; the 1100-byte X-Pad
  // likewise exceeds 1024 by itself.
  const std::vector<RefusalCase> cases = {
      {"a ping", rawRequest("POST", "/mcp", mcp({}), ping), 200},
      {"a body over the cap", rawRequest("POST", "/mcp", mcp({}), std::string(2001, ' ') + ping),
       413},
      {"headers over the cap",
       rawRequest("POST", "/mcp", mcp({{"X-Pad", std::string(1100, 'p')}}), ping), 431},
      {"a rebinding host", rawRequest("POST", "/mcp", mcp({{"Host", "evil.example:80"}}), ping),
       403},
      {"a foreign origin",
       rawRequest("POST", "/mcp", mcp({{"Origin", "https://evil.example"}}), ping), 403},
      {"GET", rawRequest("GET", "/mcp", mcp({})), 405},
      {"elsewhere", rawRequest("GET", "/.well-known/oauth-protected-resource", {}), 404},
      {"health", rawRequest("GET", "/healthz", {}), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fakes::rawExchange(http.port(), c.request, kWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

TEST(HttpService, SlowClientsAreCutOffAndManyDoNotStopHealthChecks) {
  // The test keeps a thousand connections of its own open.
  struct rlimit rl {};
  // Must come before HttpService starts: a child process inherits its parent's limits, so raising
  // the soft limit here gives the server room for the connections as well.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // A thousand sockets plus some room for the rest. An ordinary process cannot raise its hard
  // limit, hence a skip and not a failure.
  if (rl.rlim_max < 1200) GTEST_SKIP() << "the system allows fewer open files than the test needs";
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  HttpService http({{"LORWICK_BASE", "http://127.0.0.1:9"},
                    {"LORWICK_HTTP_HEADER_TIMEOUT", "1"},
                    {"LORWICK_HTTP_BODY_TIMEOUT", "1"}});
  ASSERT_NE(http.port(), 0);
  struct Slow {
    std::string what;
    std::string head;     // sent at once
    std::string dribble;  // then a byte every 100 ms
  };
  // The header bytes contain no line end, so that request never completes. The body case announces
  // 300 bytes and sends exactly 300, so at 100 ms each it would take about 30 seconds to finish if
  // nobody cut it off.
  const std::vector<Slow> slow = {
      {"slow headers", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n", std::string(200, 'x')},
      {"slow body", "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300\r\n\r\n",
       std::string(300, 'y')},
  };
  for (const auto& s : slow) {
    SCOPED_TRACE(s.what);
    RawHttp c(http.port());
    ASSERT_TRUE(c.send(s.head));
    bool cut = false;
    for (char byte : s.dribble) {
      // A failed send and a close seen while waiting both count as being cut off. The wait inside
      // closedWithin also sets the pace of the loop.
      if (!c.send(std::string(1, byte)) || c.closedWithin(100ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut);
  }

  // A thousand connections that have begun a request and go no further.
  std::vector<std::unique_ptr<RawHttp>> dribbling;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawHttp>(http.port());
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
    dribbling.push_back(std::move(c));
  }
  // Both probes must answer while the unfinished requests are pending. Here /readyz gives 200; the
  // drain test expects 503 from the same path.
  auto health = http.send("GET", "/healthz", {});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  auto ready = http.send("GET", "/readyz", {});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
}

TEST(HttpService, StopRequestDrainsTheCallsInFlight) {
  fakes::FakeService svc;
  ASSERT_TRUE(svc.ok());
  svc.fallback([](const fakes::RecordedRequest&) {
    fakes::Reply r = fakes::Reply::json(200, kNote);
    // Holds the call open while the signal, the draining record and two more requests take place.
    // Shorten it and the call may end before the drain has been observed.
    r.delay = 1500ms;
    return r;
  });
  HttpService http({{"LORWICK_BASE", svc.url()}});
  ASSERT_NE(http.port(), 0);
  // Sent over a connection of its own, since http.send would wait for the answer and leave no
  // chance to signal in the meantime.
  RawHttp call(http.port());
  ASSERT_TRUE(call.send(rawRequest("POST", "/mcp", mcp(kToolCallHeaders), toolCall("5"))));
  ASSERT_TRUE(svc.waitForRequests(1, kWait));  // the call is in flight

  http.child().kill(SIGTERM);
  // Signals are handled asynchronously; without this wait the next request could arrive before
  // draining begins and get a 200.
  ASSERT_TRUE(http.child().waitForStderr("msg=\"http service draining\"", kWait));
  auto ready = http.send("GET", "/readyz", {});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  // New work is turned away with a Retry-After header, although the same ping succeeds on a
  // running server.
  auto refused = http.send("POST", "/mcp", mcp({}), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(refused->header("Retry-After").has_value());

  // Read only after the refusals: the call accepted before the signal must still get its full
  // answer.
  auto answer = call.response(kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("# t"), std::string::npos) << answer->body;
  fakes::ProcessResult end = http.child().finish(kWait);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
}

struct StartCase {
  std::string what;
  std::string listen;  // LORWICK_HTTP
  int status;          // the exit status, or -1: it starts
  std::string err;     // a part of what it writes on standard error
};

TEST(HttpService, StartUpSettings) {
  // Lives until the end of the test, because the "port in use" case needs its port to stay
  // occupied.
  HttpService taken(Headers{{"LORWICK_BASE", "http://127.0.0.1:9"}});
  ASSERT_NE(taken.port(), 0);
  // Settings that cannot be understood exit with 2, while a well-formed address that cannot be
  // bound exits with 1. 70000 is refused because ports end at 65535.
  const std::vector<StartCase> cases = {
      {"no port", "localhost:", 2, "is not a port number"},
      {"letters", "eighty", 2, "is not a port number"},
      {"a port too large", "70000", 2, "is not a port number"},
      {"no address", ":8080", 2,
       "name the address to listen on (0.0.0.0:8080 for every interface)"},
      {"a name", "example.com:8080", 2, "is not a numeric IP address"},
      {"IPv6 without brackets", "::1:8080", 2, "is written in brackets"},
      {"a port in use", "127.0.0.1:" + std::to_string(taken.port()), 1, "lorwick-mcp stopped"},
      {"every interface", "0.0.0.0:0", -1,
       "level=WARN msg=\"serving HTTP on an address other machines can reach\" addr=0.0.0.0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::ProcessSpec spec;
    spec.program = LORWICK_BINARY;
    spec.unsetEnv = {"LORWICK_BASE", "LORWICK_KEY", "LORWICK_TIMEOUT", "LORWICK_DEBUG"};
    // LORWICK_DEBUG is not set here, unlike in HttpService, so the expected messages must appear
    // without it.
    spec.setEnv = {{"LORWICK_HTTP", c.listen}, {"LORWICK_BASE", "http://127.0.0.1:9"}};
    auto started = fakes::ChildProcess::start(spec);
    ASSERT_TRUE(started.has_value());
    // This child keeps serving, so it has to be told to stop before finish can see it exit.
    if (c.status < 0) {
      EXPECT_TRUE(started->waitForStderr(c.err, kWait)) << started->stderrSoFar();
      started->kill(SIGTERM);
    }
    fakes::ProcessResult r = started->finish(kWait);
    ASSERT_TRUE(r.exited) << r.err;
    // The marker -1 is not an exit status: a program that started and was then stopped must end
    // with 0.
    EXPECT_EQ(r.status, c.status < 0 ? 0 : c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace lorwick::e2e

#endif  // LORWICK_HTTP_TRANSPORT
