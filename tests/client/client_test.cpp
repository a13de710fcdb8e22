// Client: request forming, headers, body encoding, reply cap and the failure
// texts, against the loopback fake service.
#include "client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/api_error.h"
#include "client/http_engine.h"
#include "fakes/fake_service.h"
#include "support/event_loop.h"
#include "support/task.h"

namespace lorwick::client {
namespace {

using fakes::FakeService;
using fakes::Reply;
using namespace std::chrono_literals;
namespace json = support::json;

constexpr auto kWait = 10s;
const std::string kKey = "s3cret-KEY";

std::unique_ptr<HttpEngine> directEngine(std::chrono::nanoseconds timeout = 20s) {
  EngineOptions opts;
  opts.timeout = timeout;
  opts.proxy = ProxyEnv{};
  return std::make_unique<HttpEngine>(opts);
}

// A loopback port with nobody listening.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.fallback([](const fakes::RecordedRequest&) { return Reply::json(200, "{}"); });
  }

  Client make(std::string key = kKey, std::chrono::nanoseconds timeout = 20s) {
    return Client(svc.url(), std::move(key), directEngine(timeout));
  }

  fakes::RecordedRequest only() {
    auto reqs = svc.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fakes::RecordedRequest{} : reqs.back();
  }

  FakeService svc;
  Context::Ptr bg = Context::background();
};

TEST_F(ClientTest, PathsAndHeaders) {
  const std::string kAccept = "application/json, text/markdown;q=0.9, */*;q=0.5";
  struct Case {
    std::string name;
    std::string key;
    std::string method;
    std::string path;
    std::optional<Headers> extra;
    std::optional<std::string> body;
    std::string target;
    std::string accept;  // the Accept value sent
    // Headers sent under exactly these names, with these values.
    std::vector<std::pair<std::string, std::string>> sentAs;
    std::vector<std::string> order;  // header names expected in this relative order
  };
  const std::vector<Case> cases = {
      {"relative path",
       kKey,
       "GET",
       "api/v1/ping",
       {},
       {},
       "/api/v1/ping",
       kAccept,
       {},
       {"User-Agent", "Accept", "Authorization"}},
      {"empty path",
       kKey,
       "GET",
       "",
       {},
       {},
       "/",
       kAccept,
       {},
       {"User-Agent", "Accept", "Authorization"}},
      {"empty query kept",
       kKey,
       "GET",
       "/api/v1/translation_tasks?",
       {},
       {},
       "/api/v1/translation_tasks?",
       kAccept,
       {},
       {}},
      {"dot segments kept", kKey, "GET", "/a/../b/./c", {}, {}, "/a/../b/./c", kAccept, {}, {}},
      {"no key", "", "GET", "/x", {}, {}, "/x", kAccept, {}, {"User-Agent", "Accept"}},
      {"body",
       kKey,
       "PUT",
       "/api/v1/notes/12",
       Headers{{"if-match", "7"}},
       R"({"rev":7})",
       "/api/v1/notes/12",
       kAccept,
       {{"If-Match", "7"}},
       {"User-Agent", "Accept", "Content-Type", "Authorization", "If-Match"}},
      {"body without a key",
       "",
       "POST",
       "/api/v1/notes",
       {},
       R"({"a":1})",
       "/api/v1/notes",
       kAccept,
       {},
       {"User-Agent", "Accept", "Content-Type"}},
      {"extra wins",
       kKey,
       "GET",
       "/x",
       Headers{{"accept", "text/plain"}, {"x-trace-ID", "1"}},
       {},
       "/x",
       "text/plain",
       {{"X-Trace-Id", "1"}},
       {"User-Agent", "Accept", "Authorization", "X-Trace-Id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService local;
    ASSERT_TRUE(local.ok());
    local.fallback([](const fakes::RecordedRequest&) { return Reply::json(200, "{}"); });
    Client client(local.url(), c.key, directEngine());
    Outcome o = support::syncWait(client.Do(bg, c.method, c.path, c.extra ? &*c.extra : nullptr,
                                            c.body ? &*c.body : nullptr));
    ASSERT_TRUE(o.ok()) << o.error->message();
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("User-Agent"), "lorwick-mcp/1.0 (+" LORWICK_HOME_PAGE ")");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("Accept"), c.accept);
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](auto& h) { return equalFold(h.first, "Accept"); }),
              1);
    if (c.key.empty()) {
      EXPECT_FALSE(r.hasHeader("Authorization"));
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + c.key);
    }
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body->size()));
      EXPECT_EQ(r.body, *c.body);
    } else {
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      EXPECT_TRUE(r.body.empty());
    }
    for (const auto& [name, value] : c.sentAs) {
      auto it = std::find_if(r.headers.begin(), r.headers.end(),
                             [&](auto& h) { return h.first == name; });
      ASSERT_NE(it, r.headers.end()) << name << " is sent under its canonical name";
      EXPECT_EQ(it->second, value);
    }
    std::size_t last = 0;
    for (const auto& name : c.order) {
      auto it = std::find_if(r.headers.begin(), r.headers.end(),
                             [&](auto& h) { return h.first == name; });
      ASSERT_NE(it, r.headers.end()) << name;
      std::size_t at = static_cast<std::size_t>(it - r.headers.begin());
      EXPECT_GE(at, last) << name << " out of order";
      last = at;
    }
  }
}

// A redirect that drops the body drops the body's type with it, the one the
// client always sends included; one that keeps the body keeps its type.
TEST_F(ClientTest, RedirectsTakeTheBodysTypeAlongOnlyWithTheBody) {
  struct Case {
    int status;
    std::string nextMethod;
    bool typeKept;
  };
  const std::vector<Case> cases = {
      {303, "GET", false},
      {302, "GET", false},
      {307, "POST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeService local;
    ASSERT_TRUE(local.ok());
    local.on("", "/from", Reply::redirect(c.status, "/to"));
    local.on("", "/to", Reply::json(200, "{}"));
    Client client(local.url(), kKey, directEngine());
    const std::string body = R"({"a":1})";
    const Headers extra{{"if-match", "7"}};
    Outcome o = support::syncWait(client.Do(bg, "POST", "/from", &extra, &body));
    ASSERT_TRUE(o.ok()) << o.error->message();
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& next = reqs[1];
    EXPECT_EQ(next.method, c.nextMethod);
    EXPECT_EQ(next.hasHeader("Content-Type"), c.typeKept);
    EXPECT_EQ(next.body, c.typeKept ? body : "");
    EXPECT_EQ(next.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(next.header("If-Match"), "7");
    EXPECT_EQ(next.header("Accept"), "application/json, text/markdown;q=0.9, */*;q=0.5");
  }
}

TEST_F(ClientTest, StatusDecidesBetweenSuccessAndServiceError) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{200, true},
                                         {204, true},
                                         {299, true},
                                         {300, false},
                                         {304, false},
                                         {404, false},
                                         {500, false}}) {
    SCOPED_TRACE(c.status);
    svc.enqueue(Reply::json(c.status,
                            c.status == 204 || c.status == 304 ? "" : R"({"error":{"code":"x"}})"));
    Client client = make();
    Outcome o = support::syncWait(client.Do(bg, "GET", "/s", nullptr, nullptr));
    ASSERT_TRUE(o.response.has_value());
    EXPECT_EQ(o.response->Status, c.status);
    EXPECT_EQ(o.ok(), c.ok);
    if (!c.ok) {
      const APIError* api = o.error->payload<APIError>();
      ASSERT_NE(api, nullptr) << "the APIError is the top of the error";
      EXPECT_EQ(api->Status, c.status);
      EXPECT_EQ(o.error->message(), api->text());
    }
  }
}

TEST_F(ClientTest, ResponseCarriesFirstContentType) {
  svc.enqueue(Reply::json(200, "{}").with("Content-Type", "text/plain"));
  Client client = make();
  Outcome o = support::syncWait(client.Do(bg, "GET", "/ct", nullptr, nullptr));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.response->ContentType, "application/json");
  svc.enqueue(Reply::empty(200));
  Outcome none = support::syncWait(client.Do(bg, "GET", "/ct", nullptr, nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.response->ContentType, "");
}

TEST_F(ClientTest, FormationFailures) {
  struct Case {
    std::string base;
    std::string method;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"http://exa mple", "GET", R"(parse "http://exa mple/x": bad hostname)"},
      {"example.com", "GET", R"(parse "example.com/x": bad scheme)"},
      {"http://127.0.0.1:99999", "GET",
       R"(parse "http://127.0.0.1:99999/x": port number was not a decimal number between 0 and 65535)"},
      {svc.url(), "GE T", R"(invalid method "GE T")"},
      {"http://u:s3cret@exa mple", "GET", R"(parse "http://u:***@exa mple/x": bad hostname)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Client client(c.base, kKey, directEngine());
    Outcome o = support::syncWait(client.Do(bg, c.method, "x", nullptr, nullptr));
    EXPECT_FALSE(o.response.has_value());
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->message(), c.text);
  }
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST_F(ClientTest, TransportReadAndDecodeFailureTexts) {
  int port = closedPort();
  Client refused("http://127.0.0.1:" + std::to_string(port), kKey, directEngine());
  Outcome o = support::syncWait(refused.Do(bg, "GET", "api/v1/ping", nullptr, nullptr));
  ASSERT_FALSE(o.ok());
  EXPECT_FALSE(o.response.has_value());
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(o.error->message(),
            "cannot reach " + url + ": Get \"" + url + "/api/v1/ping\": connection refused");
  ASSERT_NE(o.error->cause(), nullptr);
  EXPECT_EQ(o.error->cause()->message(), "Get \"" + url + "/api/v1/ping\": connection refused");

  // A password in the base URL is masked wherever the URL is shown.
  Client withUser("http://u:s3cret@127.0.0.1:" + std::to_string(port), kKey, directEngine());
  Outcome masked = support::syncWait(withUser.Do(bg, "GET", "api/v1/ping", nullptr, nullptr));
  ASSERT_FALSE(masked.ok());
  std::string shown = "http://u:***@127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(masked.error->message(),
            "cannot reach " + shown + ": Get \"" + shown + "/api/v1/ping\": connection refused");

  svc.on("GET", "/cut", Reply::truncated(std::string(1000, 'a'), 10));
  Client client = make();
  Outcome cut = support::syncWait(client.Do(bg, "GET", "cut", nullptr, nullptr));
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(cut.response.has_value());
  EXPECT_TRUE(cut.error->message().starts_with("read response from /cut: "))
      << cut.error->message();
  EXPECT_NE(cut.error->cause(), nullptr);

  svc.on("GET", "/html", Reply::text(200, "text/html", "<html>hi</html>"));
  pingReply ping;
  Outcome bad = support::syncWait(client.GetJSON(bg, "html?x=1", ping));
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(bad.response.has_value());
  EXPECT_TRUE(bad.error->message().starts_with("unexpected response from html?x=1: "))
      << bad.error->message();
  EXPECT_TRUE(bad.error->message().ends_with(" (body: <html>hi</html>)")) << bad.error->message();
  ASSERT_NE(bad.error->cause(), nullptr);
  EXPECT_NE(bad.error->message().find(bad.error->cause()->message()), std::string::npos);

  for (const Outcome* each : {&o, &cut, &bad}) {
    for (const support::Error* e = &*each->error; e != nullptr; e = e->cause()) {
      EXPECT_EQ(e->message().find(kKey), std::string::npos) << e->message();
    }
  }
}

TEST_F(ClientTest, HeaderInjectionIsRefusedWithoutEchoingTheValue) {
  const std::string evilKey = "k\r\nX-Evil: 1";
  Client client = make(evilKey);
  Outcome o = support::syncWait(client.Do(bg, "GET", "/x", nullptr, nullptr));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->message().starts_with("cannot reach ")) << o.error->message();
  EXPECT_NE(o.error->message().find(R"(invalid header field value for "Authorization")"),
            std::string::npos);
  EXPECT_EQ(o.error->message().find("X-Evil"), std::string::npos);
  Headers extra{{"X-Note", "a\nb"}};
  Outcome o2 = support::syncWait(make().Do(bg, "GET", "/x", &extra, nullptr));
  EXPECT_FALSE(o2.ok());
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST_F(ClientTest, ViewWithAnotherKeySharesOnlyTheConnections) {
  Client pool = make("pool-key");
  const Client caller(pool, "caller-key");
  const Client keyless(pool, "");
  struct Case {
    std::string what;
    const Client* client;
    std::optional<std::string> authorization;  // nullopt: no header at all
    bool withBody;
  };
  const std::vector<Case> cases = {
      {"the pool's own key", &pool, "Bearer pool-key", false},
      {"the view's key on a read", &caller, "Bearer caller-key", false},
      {"the view's key on a write", &caller, "Bearer caller-key", true},
      {"a view without a key", &keyless, std::nullopt, true},
      {"the pool again, after the views", &pool, "Bearer pool-key", true},
  };
  const std::string body = "{}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = support::syncWait(c.client->Do(bg, c.withBody ? "POST" : "GET", "api/v1/x", nullptr,
                                               c.withBody ? &body : nullptr));
    ASSERT_TRUE(o.ok()) << o.error->message();
  }
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(reqs[i].header("Authorization"), cases[i].authorization);
    EXPECT_EQ(reqs[i].path(), "/api/v1/x");
    // One after the other, all on the pool's one connection.
    EXPECT_EQ(reqs[i].connection, reqs[0].connection);
  }
  EXPECT_EQ(caller.base(), pool.base());
}

TEST_F(ClientTest, DecodeFailureExcerptCountsCodePoints) {
  struct Case {
    std::string name;
    std::string body;
    std::string excerpt;
  };
  std::string threeByte;
  for (int i = 0; i < 300; ++i) threeByte += "\xE2\x82\xAC";  // "€"
  std::string invalid = std::string(150, 'a') + std::string(100, '\xFF');
  const std::vector<Case> cases = {
      {"ascii", std::string(500, 'x'), std::string(200, 'x')},
      {"three-byte", threeByte, threeByte.substr(0, 600)},
      {"invalid bytes count one each", invalid, invalid.substr(0, 200)},
      {"short", "nope", "nope"},
  };
  Client client = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.enqueue(Reply::text(200, "text/plain", c.body));
    noteEnvelope env;
    Outcome o = support::syncWait(client.GetJSON(bg, "/n", env));
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error->message().ends_with(" (body: " + c.excerpt + ")"));
  }
}

TEST_F(ClientTest, JsonReplies) {
  Client client = make();
  svc.enqueue(Reply::json(200, "null"));
  noteEnvelope env;
  Outcome nul = support::syncWait(client.GetJSON(bg, "/null", env));
  EXPECT_TRUE(nul.ok());
  EXPECT_EQ(env.Note.ID, 0);

  svc.enqueue(Reply::empty(204));
  Outcome empty = support::syncWait(client.GetJSON(bg, "/empty", env));
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error->message().starts_with("unexpected response from /empty: "))
      << empty.error->message();
  EXPECT_EQ(empty.response->Status, 204);

  svc.enqueue(Reply::json(200, R"({"Note":{"ID":12,"Rev":3,"extra":1}} )"));
  Outcome good = support::syncWait(client.GetJSON(bg, "/n", env));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(env.Note.ID, 12);
  EXPECT_EQ(env.Note.Rev, 3);

  svc.enqueue(Reply::json(200, R"({"note":{}} {})"));
  EXPECT_FALSE(support::syncWait(client.GetJSON(bg, "/two", env)).ok());

  // A service error comes back unchanged, not as a decode failure.
  svc.enqueue(
      Reply::json(409, R"({"error":{"code":"rev_conflict","message":"m"},"current":{"rev":4}})"));
  json::Value body = json::Value::object();
  body.set("rev", 3);
  Outcome conflict =
      support::syncWait(client.SendJSON(bg, "PUT", "/api/v1/notes/1", body, nullptr, env));
  ASSERT_FALSE(conflict.ok());
  ASSERT_TRUE(conflict.response.has_value());
  const APIError* api = conflict.error->payload<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Hint, "the note is now at rev 4 -- re-read it and retry with that rev");
}

TEST_F(ClientTest, SendEncodesSortedCompactHtmlSafe) {
  Client client = make();
  json::Value nested = json::Value::object();
  nested.set("z", 1);
  nested.set("a", json::Array{json::Value("x"), json::Value(json::Object{{"k2", 1}, {"k1", 2}})});
  json::Value body = json::Value::object();
  body.set("title", "a<b>&c\u2028");
  body.set("markdown", "m");
  body.set("tags", json::Array{json::Value("t1"), json::Value("t2")});
  body.set("rev", 7);
  body.set("agent_name", "bot");
  body.set("nested", nested);
  body.set("bad", std::string("\xFF"));
  noteEnvelope env;
  svc.enqueue(Reply::json(200, R"({"note":{"id":1}})"));
  Outcome o = support::syncWait(client.SendJSON(bg, "POST", "/api/v1/notes", body, nullptr, env));
  ASSERT_TRUE(o.ok()) << o.error->message();
  EXPECT_EQ(env.Note.ID, 1);
  EXPECT_EQ(
      only().body,
      R"({"agent_name":"bot","bad":"\ufffd","markdown":"m","nested":{"a":["x",{"k1":2,"k2":1}],"z":1},)"
      R"("rev":7,"tags":["t1","t2"],"title":"a\u003cb\u003e\u0026c\u2028"})");
}

TEST_F(ClientTest, SendWithoutBodyAndEncodeFailure) {
  Client client = make();
  Outcome o = support::syncWait(client.Send(bg, "POST", "/none", nullptr, nullptr));
  ASSERT_TRUE(o.ok()) << o.error->message();
  auto r = only();
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.header("Content-Length"), "0");

  json::Value bad = json::Value::object();
  bad.set("n", json::Number{"NaN"});
  Outcome failed = support::syncWait(client.Send(bg, "POST", "/bad", &bad, nullptr));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.response.has_value());
  EXPECT_EQ(failed.error->message(), R"(encode request: json: invalid number literal "NaN")");
  EXPECT_NE(failed.error->cause(), nullptr);
  EXPECT_EQ(svc.requestCount(), 1u) << "nothing is sent after an encode failure";
}

TEST_F(ClientTest, ReplyCapCountsDecompressedBytes) {
  struct Case {
    std::string name;
    std::size_t size;
    bool gzip;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", kMaxReplyBytes, false, kMaxReplyBytes},
      {"one byte more", kMaxReplyBytes + 1, false, kMaxReplyBytes},
      // Stored gzip is larger on the wire than the data: a cap on wire bytes
      // would cut this one.
      {"gzip under the cap", kMaxReplyBytes - 100, true, kMaxReplyBytes - 100},
      {"gzip over the cap", kMaxReplyBytes + 1, true, kMaxReplyBytes},
  };
  Client client = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::text(200, "text/plain", std::string(c.size, 'b'));
    r.gzip = c.gzip;
    svc.enqueue(r);
    Outcome o = support::syncWait(client.Do(bg, "GET", "/big", nullptr, nullptr));
    ASSERT_TRUE(o.ok()) << o.error->message();
    EXPECT_EQ(o.response->Body.size(), c.expected);
  }
  // A JSON reply cut by the cap no longer decodes.
  std::string bigJson = "[\"" + std::string(kMaxReplyBytes, 'x') + "\"]";
  svc.enqueue(Reply::json(200, bigJson));
  searchProbeReply probe;
  Outcome cut = support::syncWait(client.GetJSON(bg, "/bigjson", probe));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error->message().starts_with("unexpected response from /bigjson: "));
  EXPECT_EQ(cut.response->Body.size(), kMaxReplyBytes);
}

TEST_F(ClientTest, ContextEndsTheCall) {
  struct Case {
    std::string name;
    Reply reply;
    bool deadline;
    std::string prefix;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"cancel before headers", Reply::neverAnswer(), false,
       "cannot reach " + svc.url() + ": Get \"" + svc.url() + "/slow\": ", "context canceled"},
      {"deadline before headers", Reply::neverAnswer(), true,
       "cannot reach " + svc.url() + ": Get \"" + svc.url() + "/slow\": ",
       "context deadline exceeded"},
      {"deadline in the body", Reply::stallBody(std::string(100, 'a'), 10), true,
       "read response from /slow: ", "context deadline exceeded"},
  };
  Client client = make();
  ASSERT_NE(client.loop(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("GET", "/slow", c.reply);
    std::size_t before = svc.requestCount();
    Context::Ptr ctx =
        c.deadline ? Context::withTimeout(bg, 500ms, *client.loop()) : Context::withCancel(bg);
    auto call = std::async(std::launch::async, [&] {
      return support::syncWait(client.Do(ctx, "GET", "/slow", nullptr, nullptr));
    });
    if (!c.deadline) {
      ASSERT_TRUE(svc.waitForRequests(before + 1, kWait));
      ctx->cancel();
    }
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready)
        << "the call must end when its context does";
    Outcome o = call.get();
    ASSERT_FALSE(o.ok());
    EXPECT_FALSE(o.response.has_value());
    EXPECT_EQ(o.error->message(), c.prefix + c.cause);
  }
}

TEST_F(ClientTest, WholeExchangeTimeout) {
  svc.on("GET", "/hang", Reply::neverAnswer());
  svc.on("GET", "/stall", Reply::stallBody(std::string(100, 'a'), 10));
  Client client = make(kKey, 300ms);
  Outcome h = support::syncWait(client.Do(bg, "GET", "/hang", nullptr, nullptr));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error->message(),
            "cannot reach " + svc.url() + ": Get \"" + svc.url() +
                "/hang\": client timeout of 300ms exceeded while awaiting headers");
  Outcome s = support::syncWait(client.Do(bg, "GET", "/stall", nullptr, nullptr));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->message(),
            "read response from /stall: client timeout of 300ms exceeded while reading body");
}

TEST_F(ClientTest, ConcurrentCallsShareOneClient) {
  svc.fallback([](const fakes::RecordedRequest& r) {
    return Reply::json(200, R"({"note":{"id":)" + r.path().substr(3) + "}}");
  });
  Client client = make();
  constexpr int kThreads = 32;
  std::vector<std::future<std::int64_t>> calls;
  for (int i = 0; i < kThreads; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i]() -> std::int64_t {
      noteEnvelope env;
      Outcome o = support::syncWait(client.GetJSON(bg, "/n/" + std::to_string(i + 1), env));
      return o.ok() ? env.Note.ID : -1;
    }));
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(calls[i].wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(calls[i].get(), i + 1);
  }
}

// A handler-like coroutine: a read, then a write based on it.
support::Task<std::string> readThenWrite(const Client& client, Context::Ptr ctx) {
  noteEnvelope current;
  Outcome read = co_await client.GetJSON(ctx, "/api/v1/notes/7", current);
  if (!read.ok()) co_return "read failed: " + read.error->message();
  json::Value body = json::Value::object();
  body.set("rev", current.Note.Rev);
  noteEnvelope written;
  const Headers extra{{"if-match", std::to_string(current.Note.Rev)}};
  Outcome write = co_await client.SendJSON(ctx, "PUT", "/api/v1/notes/7", body, &extra, written);
  if (!write.ok()) co_return "write failed: " + write.error->message();
  co_return "rev " + std::to_string(written.Note.Rev);
}

TEST_F(ClientTest, CallsAwaitedOnTheCallersLoop) {
  svc.on("GET", "/api/v1/notes/7", Reply::json(200, R"({"note":{"id":7,"rev":3}})"));
  svc.on("PUT", "/api/v1/notes/7", Reply::json(200, R"({"note":{"id":7,"rev":4}})"));
  support::EventLoop loop;
  std::thread runner([&] { loop.run(); });
  auto client = std::make_unique<Client>(svc.url(), kKey, 20s, loop);
  std::promise<std::string> result;
  std::atomic<bool> onLoop{false};
  loop.post([&] {
    support::spawn(readThenWrite(*client, Context::background()),
                   [&](std::optional<std::string> v, std::exception_ptr) {
                     onLoop = loop.inLoopThread();
                     result.set_value(v.value_or("no value"));
                   });
  });
  auto f = result.get_future();
  bool ready = f.wait_for(kWait) == std::future_status::ready;
  loop.stop();
  runner.join();
  client.reset();  // after the loop stopped, as the owner of a shared loop does
  ASSERT_TRUE(ready);
  EXPECT_EQ(f.get(), "rev 4");
  EXPECT_TRUE(onLoop.load());
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("If-Match"), "3");
  EXPECT_EQ(reqs[1].body, R"({"rev":3})");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + kKey);
}

TEST(EncodeQuery, SortsAndEscapes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"q", "a b"}, {"format", "md"}}, "format=md&q=a+b"},
      {{{"v", "&=/+"}}, "v=%26%3D%2F%2B"},
      {{{"v", "\xC3\xA9"}}, "v=%C3%A9"},
      {{{"k", "-._~AZaz09"}}, "k=-._~AZaz09"},
      {{{"a b", "*"}}, "a+b=%2A"},
      {{{"q", "a b"},
        {"scope", "mine"},
        {"tag", "STA"},
        {"trust", "verified"},
        {"sort", "recent"},
        {"limit", "5"},
        {"format", "md"},
        {"budget", "3000"}},
       "budget=3000&format=md&limit=5&q=a+b&scope=mine&sort=recent&tag=STA&trust=verified"},
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "B=2&a=3&b=1"},  // byte order: upper case first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(encodeQuery(c.members), c.query);
  }
}

}  // namespace
}  // namespace lorwick::client
