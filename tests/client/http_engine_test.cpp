// HttpEngine: redirects, credentials, timeouts, cancellation, proxies,
// compression, TLS, HTTP/2, connection reuse and broken replies.
#include "client/http_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/client.h"
#include "fakes/fake_service.h"
#include "fakes/fake_tls.h"
#include "support/event_loop.h"
#include "support/task.h"

// Drives an HttpEngine against fake services on loopback addresses and checks both what the caller
// gets back and what the service recorded. A typical test registers replies, builds an engine from
// directOptions, sends a request made by get through perform, and then compares the outcome with
// the recorded requests. The later engine tests start exchange coroutines on an event loop
// instead, where results come back through callbacks and promises. Waits on other threads are
// bounded by kWait, so a hang shows up as a failed assertion. The tests for TLS, connecting and
// proxies build services and options of their own.
extern char** environ;

namespace lorwick::client {
namespace {

using fakes::FakeService;
using fakes::RecordedRequest;
using fakes::Reply;
using support::Context;
using namespace std::chrono_literals;

// Shorter than the 20s default timeout of directOptions on purpose: an exchange that should end by
// cancellation or by the engine's destruction must be ready within 10s, so the engine's own
// timeout cannot end it first and hide a failure.
constexpr auto kWait = 10s;

// Names no proxy, so requests go straight to the fake services. Tests that need a proxy, a CA file
// or a shorter limit change the returned copy before they build the engine, which is when the
// options are handed over.
EngineOptions directOptions(std::chrono::nanoseconds timeout = 20s) {
  EngineOptions opts;
  opts.timeout = timeout;
  opts.proxy = ProxyEnv{};
  return opts;
}

// Leaves the body unset. Tests that need another method or a body start from this request and
// overwrite those fields.
HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

class EngineTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use svc without
  // checking it again.
  void SetUp() override { ASSERT_TRUE(svc.ok()) << svc.error(); }

  // GoogleTest builds a new fixture object for each test, so the request and connection counts
  // start from zero in each of them.
  FakeService svc;
  Context::Ptr bg = Context::background();
};

TEST_F(EngineTest, RedirectMethodsBodiesAndHeaders) {
  struct Case {
    int status;
    std::string method;
    bool withBody;
    std::string nextMethod;
    // True when the second request must still carry what described the body. It can hold without
    // any body: the DELETE case sends none, yet its Content-Type and Content-Language must survive
    // the 307.
    bool bodyKept;
  };
  // 301 and 302 turn a POST into a GET without a body, and 303 does the same to a PUT. GET and
  // HEAD keep their method, and 307 and 308 repeat both method and body.
  const std::vector<Case> cases = {
      {301, "POST", true, "GET", false},   {302, "POST", true, "GET", false},
      {303, "PUT", true, "GET", false},    {303, "GET", false, "GET", false},
      {302, "HEAD", false, "HEAD", false}, {307, "POST", true, "POST", true},
      {308, "PATCH", true, "PATCH", true}, {307, "DELETE", false, "DELETE", true},
  };
  HttpEngine engine(directOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    // A service per case keeps the record to this one exchange: reqs[0] is the request to /from
    // and reqs[1] the one after the redirect.
    FakeService local;
    ASSERT_TRUE(local.ok());
    local.on("", "/from", Reply::redirect(c.status, "/to"));
    local.on("", "/to", Reply::text(200, "text/plain", "done"));
    HttpRequest req = get(local.url() + "/from", {{"Content-Type", "application/json"},
                                                  {"Content-Language", "en"},
                                                  {"If-Match", "7"},
                                                  {"Authorization", "Bearer k"}});
    req.method = c.method;
    if (c.withBody) req.body = R"({"a":1})";
    auto out = engine.perform(bg, req);
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->redirects, 1);
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const RecordedRequest& next = reqs[1];
    EXPECT_EQ(next.method, c.nextMethod);
    EXPECT_EQ(next.target, "/to");
    // If-Match and Authorization do not describe the body, so they must reach the second request
    // even where the body and its Content- headers are dropped. The redirect stays on the same
    // host, which is why the credential may go along.
    EXPECT_EQ(next.header("If-Match"), "7");
    EXPECT_EQ(next.header("Authorization"), "Bearer k");
    if (c.bodyKept) {
      EXPECT_EQ(next.body, c.withBody ? R"({"a":1})" : "");
      EXPECT_EQ(next.header("Content-Type"), "application/json");
      EXPECT_EQ(next.header("Content-Language"), "en");
    } else {
      EXPECT_TRUE(next.body.empty());
      EXPECT_FALSE(next.hasHeader("Content-Type"));
      EXPECT_FALSE(next.hasHeader("Content-Language"));
    }
  }
}

TEST_F(EngineTest, RedirectLimit) {
  // /r/N redirects to /r/N+1, endlessly.
  svc.fallback([](const RecordedRequest& r) {
    // Skips the three characters of "/r/": for "/r/110" the rest is "110", and the reply points to
    // /r/111.
    int n = std::stoi(r.path().substr(3));
    return Reply::redirect(302, "/r/" + std::to_string(n + 1));
  });
  // A route of its own ends the otherwise endless chain. Starting from /r/0, the tenth redirect
  // leads to /r/10, so exactly ten redirects must still succeed.
  svc.on("GET", "/r/10", Reply::text(200, "text/plain", "ten"));
  HttpEngine engine(directOptions());
  auto ten = engine.perform(bg, get(svc.url() + "/r/0"));
  ASSERT_TRUE(ten.has_value()) << ten.error().error.message();
  EXPECT_EQ(ten->body, "ten");
  EXPECT_EQ(ten->redirects, 10);

  // The first call has already left its requests in the count, so the second call is measured as a
  // difference.
  std::size_t before = svc.requestCount();
  auto eleven = engine.perform(bg, get(svc.url() + "/r/100"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().stage, HttpFailure::Stage::kTransport);
  EXPECT_EQ(eleven.error().error.message(),
            "Get \"" + svc.url() + "/r/110\": stopped after 10 redirects");
  // The requests go to /r/100 up to /r/110, which makes eleven. The reply to /r/110 asks for an
  // eleventh redirect, and that one is refused, so /r/111 is not requested and the error names
  // /r/110.
  EXPECT_EQ(svc.requestCount() - before, 11u);
}

TEST_F(EngineTest, RepliesThatAreNotFollowed) {
  struct Case {
    std::string name;
    Reply reply;
    int status;
  };
  // A redirect status without a usable Location, and the 3xx codes 300 and 304 even with one, must
  // come back to the caller as ordinary replies: a success with zero redirects, not an error.
  const std::vector<Case> cases = {
      {"302 without Location", Reply::empty(302), 302},
      {"302 with empty Location", Reply::redirect(302, ""), 302},
      {"300", Reply::redirect(300, "/elsewhere"), 300},
      {"304", Reply::redirect(304, "/elsewhere"), 304},
  };
  HttpEngine engine(directOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("GET", "/x", c.reply);
    std::size_t before = svc.requestCount();
    auto out = engine.perform(bg, get(svc.url() + "/x"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(out->redirects, 0);
    EXPECT_EQ(svc.requestCount() - before, 1u);
  }
}

TEST_F(EngineTest, RelativeLocations) {
  struct Case {
    std::string location;
    std::string target;
  };
  // Each location is resolved against /a/c/d?start. "../b?x=1" drops "d", goes up from /a/c/ and
  // gives /a/b?x=1, while "?only" keeps the path and replaces just the query. The escaped %20 and
  // the bare "?" at the end of "/empty?" must go out unchanged.
  const std::vector<Case> cases = {
      {"../b?x=1", "/a/b?x=1"},
      {"sib", "/a/c/sib"},
      {"/abs/path?q=a%20b", "/abs/path?q=a%20b"},
      {"?only", "/a/c/d?only"},
      {"//127.0.0.1:PORT/other", "/other"},
      {"/empty?", "/empty?"},
  };
  HttpEngine engine(directOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    FakeService local;
    ASSERT_TRUE(local.ok());
    std::string location = c.location;
    // The service's port is known only once it runs, so the table holds a placeholder. A location
    // without PORT is used as it is.
    if (auto at = location.find("PORT"); at != std::string::npos)
      location.replace(at, 4, std::to_string(local.port()));
    local.on("GET", "/a/c/d?start", Reply::redirect(301, location));
    // Answers whatever target the engine works out, so a wrongly resolved location shows up as a
    // mismatch of targets below and not as a failed exchange.
    local.fallback([](const RecordedRequest&) { return Reply::text(200, "text/plain", "ok"); });
    auto out = engine.perform(bg, get(local.url() + "/a/c/d?start"));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    auto reqs = local.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.target);
  }
}

TEST_F(EngineTest, RedirectToAnotherSchemeFails) {
  svc.on("GET", "/x", Reply::redirect(302, "file:///etc/passwd"));
  HttpEngine engine(directOptions());
  auto out = engine.perform(bg, get(svc.url() + "/x"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
  // The message names the redirect's target, not the URL the caller asked for, because the hop to
  // the file URL is the one that failed.
  EXPECT_EQ(out.error().error.message(),
            R"(Get "file:///etc/passwd": unsupported protocol scheme "file")");
}

TEST_F(EngineTest, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  FakeService other({.address = "127.0.0.2"});
  ASSERT_TRUE(other.ok()) << other.error();
  FakeService third;  // same address, another port: the same host
  ASSERT_TRUE(third.ok());
  std::string p1 = std::to_string(svc.port());
  std::string p2 = std::to_string(other.port());
  EngineOptions opts = directOptions();
  // Entries in libcurl's HOST:PORT:ADDRESS form, which let the made-up names connect without DNS.
  // An entry applies to its own port alone, so the name that starts a chain carries the port of
  // svc and the names that are redirected to carry the port of other.
  opts.resolve = {"api.test:" + p1 + ":127.0.0.1", "sub.api.test:" + p2 + ":127.0.0.2",
                  "other.test:" + p2 + ":127.0.0.2", "xapi.test:" + p2 + ":127.0.0.2"};
  HttpEngine engine(opts);
  // The first six must be dropped when the redirect leaves the host. X-Other is the control: it
  // must arrive in every case, which shows that the headers are picked by name and not dropped as
  // a whole.
  const std::vector<std::pair<std::string, std::string>> creds = {{"Authorization", "Bearer k"},
                                                                  {"Cookie", "a=b"},
                                                                  {"Cookie2", "c"},
                                                                  {"Www-Authenticate", "w"},
                                                                  {"Proxy-Authorization", "p"},
                                                                  {"Proxy-Authenticate", "q"},
                                                                  {"X-Other", "kept"}};

  struct Case {
    std::string name;
    std::string start;
    std::string hop;  // Location of the first reply
    FakeService* landsOn;
    // Whether the credentials must still be there on the landing request.
    bool kept;
  };
  // The comparison is by host name and whole labels: sub.api.test belongs to api.test, but
  // xapi.test merely ends in the same letters and must get no credentials. A change of port alone
  // does not count as leaving the host.
  const std::vector<Case> cases = {
      {"another IP", svc.url(), other.url() + "/land", &other, false},
      {"same IP, other port", svc.url(), third.url() + "/land", &third, true},
      {"subdomain", "http://api.test:" + p1, "http://sub.api.test:" + p2 + "/land", &other, true},
      {"other domain", "http://api.test:" + p1, "http://other.test:" + p2 + "/land", &other, false},
      {"suffix is no subdomain", "http://api.test:" + p1, "http://xapi.test:" + p2 + "/land",
       &other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("GET", "/start", Reply::redirect(302, c.hop));
    c.landsOn->on("GET", "/land", Reply::text(200, "text/plain", "landed"));
    auto out = engine.perform(bg, get(c.start + "/start", creds));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, "landed");
    auto reqs = c.landsOn->requests();
    ASSERT_FALSE(reqs.empty());
    // The service other is the landing place of several cases and keeps the requests of the
    // earlier ones, so the last record is the one that belongs to this case.
    const RecordedRequest& landed = reqs.back();
    for (const auto& [name, value] : creds) {
      if (name == "X-Other" || c.kept) {
        EXPECT_EQ(landed.header(name), value) << name;
      } else {
        EXPECT_FALSE(landed.hasHeader(name)) << name;
      }
    }
  }
}

TEST_F(EngineTest, DroppedCredentialsStayDroppedOnTheWayBack) {
  FakeService other({.address = "127.0.0.2"});
  ASSERT_TRUE(other.ok());
  // The chain runs from svc to other and back to svc. The second record of svc is therefore the
  // return to the host the credential was meant for, and it must still come without it.
  svc.on("GET", "/start", Reply::redirect(302, other.url() + "/bounce"));
  other.on("GET", "/bounce", Reply::redirect(307, svc.url() + "/home"));
  svc.on("GET", "/home", Reply::text(200, "text/plain", "home"));
  HttpEngine engine(directOptions());
  auto out = engine.perform(bg, get(svc.url() + "/start", {{"Authorization", "Bearer k"}}));
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
}

TEST_F(EngineTest, OneDeadlineCoversEveryHop) {
  // Each hop alone fits into the timeout; together they do not.
  Reply slowRedirect = Reply::redirect(302, "/second");
  // 250ms fits into the 400ms timeout, but two such delays add up to 500ms. If the clock started
  // again at each hop, the call would succeed.
  slowRedirect.delay = 250ms;
  Reply slowAnswer = Reply::text(200, "text/plain", "late");
  slowAnswer.delay = 250ms;
  svc.on("GET", "/first", slowRedirect);
  svc.on("GET", "/second", slowAnswer);
  HttpEngine engine(directOptions(400ms));
  auto out = engine.perform(bg, get(svc.url() + "/first"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
  // The error names /second, the hop under way when the time ran out, although the caller asked
  // for /first.
  EXPECT_EQ(
      out.error().error.message(),
      "Get \"" + svc.url() + "/second\": client timeout of 400ms exceeded while awaiting headers");
}

TEST_F(EngineTest, CancelEndsAnExchangeAtOnce) {
  svc.on("GET", "/never", Reply::neverAnswer());
  HttpEngine engine(directOptions());
  constexpr int kCalls = 8;
  std::vector<Context::Ptr> ctxs;
  // Declared after the engine, so it is destroyed first. A future from std::async waits for its
  // thread in its destructor, so the engine outlives the calls that use it even when an assertion
  // ends the test early.
  std::vector<std::future<HttpOutcome>> calls;
  for (int i = 0; i < kCalls; ++i) {
    ctxs.push_back(Context::withCancel(bg));
    calls.push_back(
        std::async(std::launch::async, [&engine, url = svc.url() + "/never", ctx = ctxs.back()] {
          return engine.perform(ctx, get(url));
        }));
  }
  // Cancelling before the requests have arrived would test the case of a context that ended before
  // sending. Waiting for all eight makes sure the exchanges are really in flight.
  ASSERT_TRUE(svc.waitForRequests(kCalls, kWait));
  for (auto& ctx : ctxs) ctx->cancel();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    auto out = call.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().error.message(), "Get \"" + svc.url() + "/never\": context canceled");
  }
  // The engine still works afterwards.
  svc.on("GET", "/ok", Reply::text(200, "text/plain", "fine"));
  auto after = engine.perform(bg, get(svc.url() + "/ok"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "fine");
}

TEST_F(EngineTest, AlreadyEndedContextSendsNothing) {
  auto ctx = Context::withCancel(bg);
  ctx->cancel();
  HttpEngine engine(directOptions());
  auto out = engine.perform(ctx, get(svc.url() + "/x"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error.message(), "Get \"" + svc.url() + "/x\": context canceled");
  // A context that has ended is noticed before any network work, so the service must not have seen
  // a request, and the caller gets the same error text as for a cancellation on the way.
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST_F(EngineTest, BrokenReplies) {
  struct Case {
    std::string name;
    Reply reply;
    // The two stages tell how far the reply got: kTransport when no usable reply head arrived,
    // kRead when the head was fine and the body then could not be read or decoded to its end.
    HttpFailure::Stage stage;
  };
  Reply badGzip = Reply::text(200, "text/plain", "");
  badGzip.headers.emplace_back("Content-Encoding", "gzip");
  // The cut at 2000 bytes matters only while the gzip form is longer than that. 5000 equal letters
  // would compress to far less, so the data has to be stored uncompressed for the stream to lose
  // its end.
  badGzip.body = fakes::gzipStored(std::string(5000, 'z')).substr(0, 2000);
  Reply notGzip = Reply::text(200, "text/plain", "this is not gzip at all");
  notGzip.headers.emplace_back("Content-Encoding", "gzip");
  // Announces a body of 5000 bytes and breaks off after 100. With chunked set below, the missing
  // end is that of the chunked framing instead of a byte count.
  Reply chunkCut = Reply::truncated(std::string(5000, 'c'), 100);
  chunkCut.chunked = true;
  const std::vector<Case> cases = {
      {"garbage", Reply::rawBytes("HELLO THERE\r\n\r\n"), HttpFailure::Stage::kTransport},
      {"closed without reply", Reply::rawBytes(""), HttpFailure::Stage::kTransport},
      {"reset", Reply::resetConnection(), HttpFailure::Stage::kTransport},
      {"truncated body", Reply::truncated(std::string(5000, 'a'), 100), HttpFailure::Stage::kRead},
      {"truncated chunked body", chunkCut, HttpFailure::Stage::kRead},
      {"truncated gzip", badGzip, HttpFailure::Stage::kRead},
      {"not gzip", notGzip, HttpFailure::Stage::kRead},
  };
  HttpEngine engine(directOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("GET", "/bad", c.reply);
    auto out = engine.perform(bg, get(svc.url() + "/bad"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stage, c.stage) << out.error().error.message();
    EXPECT_FALSE(out.error().error.message().empty());
  }
}

TEST_F(EngineTest, OversizedHeaderLineSaysSo) {
  // 1 << 20 is 1048576 bytes, about ten times the 102400 bytes named in the expected message, so
  // this one line is far over the limit for a header line.
  Reply huge = Reply::text(200, "text/plain", "ok").with("X-Big", std::string(1 << 20, 'a'));
  svc.on("GET", "/big", huge);
  svc.on("GET", "/fine", Reply::text(200, "text/plain", "fine"));
  HttpEngine engine(directOptions());
  auto out = engine.perform(bg, get(svc.url() + "/big"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
  EXPECT_EQ(out.error().error.message(),
            "Get \"" + svc.url() +
                "/big\": server response headers too large: a header line exceeds 102400 bytes");
  // The engine goes on serving.
  auto next = engine.perform(bg, get(svc.url() + "/fine"));
  ASSERT_TRUE(next.has_value()) << next.error().error.message();
  EXPECT_EQ(next->body, "fine");
}

// A request whose line and headers cannot fit in one HTTP request is refused
// before anything is sent, saying so; one that just fits goes out.
TEST_F(EngineTest, ARequestTooLargeToSendSaysSo) {
  svc.fallback([](const RecordedRequest&) { return Reply::text(200, "text/plain", "ok"); });
  HttpEngine engine(directOptions());
  const std::string base = svc.url() + "/search?q=";
  // The test fixes the outcome at two sizes only: 1048400 letters after the base URL must be
  // refused, and 1000000 further down must go out. The exact size the message reports is left
  // open.
  const std::string tooLong = base + std::string(1'048'400, 'a');
  auto out = engine.perform(bg, get(tooLong));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
  // The message repeats the whole URL and is over a million characters long, so a failing check
  // prints just its beginning or its end.
  const std::string text = out.error().error.message();
  EXPECT_TRUE(text.starts_with("Get \"" + base)) << text.substr(0, 200);
  EXPECT_NE(text.find("\": request too large: its URL and headers take "), std::string::npos)
      << text.substr(text.size() - 200);
  EXPECT_EQ(svc.requestCount(), 0u);

  auto fits = engine.perform(bg, get(base + std::string(1'000'000, 'a')));
  ASSERT_TRUE(fits.has_value()) << fits.error().error.message().substr(1'000'000);
  EXPECT_EQ(fits->body, "ok");
}

TEST_F(EngineTest, GzipIsAskedForAndUndone) {
  Reply zipped = Reply::text(200, "text/plain", "hello, compressed world");
  zipped.gzip = true;
  svc.on("GET", "/z", zipped);
  HttpEngine engine(directOptions());
  auto out = engine.perform(bg, get(svc.url() + "/z"));
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  EXPECT_EQ(out->body, "hello, compressed world");
  // The caller asked for no encoding, so this header is the engine's own, and since the engine
  // asked, it also has to unpack the reply before handing it back.
  EXPECT_EQ(svc.requests().back().header("Accept-Encoding"), "gzip");

  // A caller that asks for an encoding itself gets the bytes as sent.
  auto raw = engine.perform(bg, get(svc.url() + "/z", {{"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, fakes::gzipStored("hello, compressed world"));
}

// One handle serves one request after another: nothing of a request's method,
// body, target or encoding may stay behind for the next.
TEST_F(EngineTest, AReusedHandleCarriesNothingOver) {
  svc.on("", "/m", Reply::text(200, "text/plain", "reply body"));
  struct Step {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string seenBody;
    std::string replyBody;  // what the engine hands back
  };
  // The order is what the test is about. A GET after a HEAD must read its reply body again, a PUT
  // without a body follows a POST that had one, and the request after "identity" must be back at
  // "gzip". Moving steps around can remove the transition they are there for.
  const std::vector<Step> steps = {
      {"HEAD", std::nullopt, {}, "", ""},
      {"POST", R"({"a":1})", {}, R"({"a":1})", "reply body"},
      {"GET", std::nullopt, {}, "", "reply body"},
      {"PURGE", std::nullopt, {}, "", "reply body"},
      {"PUT", std::nullopt, {}, "", "reply body"},
      {"HEAD", std::nullopt, {}, "", ""},
      {"GET", std::nullopt, {{"Accept-Encoding", "identity"}}, "", "reply body"},
      {"PATCH", "x", {}, "x", "reply body"},
      {"GET", std::nullopt, {}, "", "reply body"},
  };
  HttpEngine engine(directOptions());
  for (const Step& step : steps) {
    HttpRequest req = get(svc.url() + "/m", step.headers);
    req.method = step.method;
    req.body = step.body;
    auto out = engine.perform(bg, req);
    ASSERT_TRUE(out.has_value()) << step.method << ": " << out.error().error.message();
    EXPECT_EQ(out->body, step.replyBody) << step.method;
  }
  // Checked after the loop, because the requests must run one straight after the other. The
  // service records them in that order, so reqs[i] belongs to steps[i].
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].method);
    EXPECT_EQ(reqs[i].method, steps[i].method);
    EXPECT_EQ(reqs[i].body, steps[i].seenBody);
    // POST, PUT and PATCH announce a length even when they have no body, as the PUT step does,
    // which sends Content-Length without any content. GET, HEAD and PURGE without a body must not
    // carry the header.
    const bool sendsBody = steps[i].body.has_value() || steps[i].method == "POST" ||
                           steps[i].method == "PUT" || steps[i].method == "PATCH";
    EXPECT_EQ(reqs[i].hasHeader("Content-Length"), sendsBody);
    // libcurl adds a form Content-Type of its own to a POST unless told otherwise. The caller set
    // none here, so none may arrive.
    EXPECT_FALSE(reqs[i].hasHeader("Content-Type"));
    EXPECT_EQ(reqs[i].header("Accept-Encoding"), steps[i].headers.empty() ? "gzip" : "identity");
  }
  // All the steps went over a single connection, so each of them really followed on what the one
  // before it left behind.
  EXPECT_EQ(svc.connections(), 1);
}

TEST_F(EngineTest, ConnectionsAreReusedAndCookiesNotKept) {
  svc.on("GET", "/c",
         Reply::text(200, "text/plain", "x").with("Set-Cookie", "session=abc; Path=/"));
  HttpEngine engine(directOptions());
  for (int i = 0; i < 5; ++i) {
    auto out = engine.perform(bg, get(svc.url() + "/c"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->httpVersion, 1);
  }
  EXPECT_EQ(svc.connections(), 1);
  // Each of the five replies set a session cookie. None of the requests that followed may send it
  // back, since one engine serves calls that must not share a session.
  for (const auto& r : svc.requests()) EXPECT_FALSE(r.hasHeader("Cookie"));
}

// Each reply is whole, then the service closes the connection: the pooled
// connection dies between calls (while its socket waits parked on the loop),
// and each next call finds it dead and opens another, most likely under the
// same descriptor number.
TEST_F(EngineTest, PooledConnectionsClosedByTheServiceAreReplaced) {
  // All 5 bytes of "whole" are sent, so the reply is complete and the call succeeds. Only the
  // connection ends afterwards.
  svc.on("GET", "/bye", Reply::truncated("whole", 5));
  HttpEngine engine(directOptions());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto out = engine.perform(bg, get(svc.url() + "/bye"));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, "whole");
    // Every other time the next call comes only once the close is there.
    if (i % 2 == 0) std::this_thread::sleep_for(20ms);
  }
  // One connection for each of the six calls: a dead one must be replaced without the caller
  // noticing, and must not cost a second attempt that the service would see as another connection.
  EXPECT_EQ(svc.connections(), 6);
}

// `calls` GETs of `base` + `prefix` + i at once, each from a thread of its
// own, against a service that answers with the path: each must come back
// with its own.
void getAtOnce(HttpEngine& engine, const std::string& base, const std::string& prefix, int calls) {
  // The lambdas refer to the engine, the base and the prefix of this call. The futures wait for
  // their threads when this vector is destroyed, so no thread still uses them after the function
  // has returned.
  std::vector<std::future<HttpOutcome>> running;
  for (int i = 0; i < calls; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] {
      return engine.perform(Context::background(), get(base + prefix + std::to_string(i)));
    }));
  }
  for (int i = 0; i < calls; ++i) {
    // A failed ASSERT leaves just this helper. The calling test goes on, though it is marked as
    // failed.
    ASSERT_EQ(running[i].wait_for(kWait), std::future_status::ready);
    auto out = running[i].get();
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, prefix + std::to_string(i));
  }
}

TEST_F(EngineTest, ConcurrentExchangesFromManyThreads) {
  svc.fallback([](const RecordedRequest& r) { return Reply::text(200, "text/plain", r.path()); });
  HttpEngine engine(directOptions());
  getAtOnce(engine, svc.url(), "/t/", 48);
}

// After a burst the program has the engine give back its idle handles and
// the room of its tables (releaseMemory, on the engine's loop thread): the
// engine goes on serving, and its pooled connections are still reused.
TEST_F(EngineTest, GivingBackMemoryAfterABurstKeepsTheEngineServing) {
  svc.fallback([](const RecordedRequest& r) { return Reply::text(200, "text/plain", r.path()); });
  HttpEngine engine(directOptions());
  ASSERT_NE(engine.loop(), nullptr);
  getAtOnce(engine, svc.url(), "/b/", 40);
  std::promise<void> released;
  // Posted, because releaseMemory has to run on the loop thread. The promise tells the test thread
  // when it is done, and the wait on it also keeps the captured locals alive until then.
  engine.loop()->post([&] {
    engine.releaseMemory();
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(kWait), std::future_status::ready);
  // Read after the burst and the release. The calls below come one at a time, so an open
  // connection from the pool is enough for each and the number must not grow.
  const int pooled = svc.connections();
  for (int i = 0; i < 3; ++i) {
    auto out = engine.perform(bg, get(svc.url() + "/after"));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
  }
  EXPECT_EQ(svc.connections(), pooled) << "a pooled connection serves the calls that follow";
  // A second burst of the same size makes the engine build up again what it has just given back.
  getAtOnce(engine, svc.url(), "/b/", 40);
}

// ---- on an event loop -------------------------------------------------------

// A loop that the test runs on a thread of its own, as the server runs its
// loop on the main thread.
class LoopThread {
 public:
  // The thread starts running the loop from within the constructor. That is sound because loop is
  // declared before runner_ and so already exists at this point.
  LoopThread() : runner_([this] { loop.run(); }) {}
  ~LoopThread() { stop(); }
  // May be called more than once: after the first call the thread is no longer joinable and the
  // rest is skipped, so a test can stop early and the destructor finds nothing left to do. Once it
  // returns, the loop thread has ended and the test may read what its callbacks wrote.
  void stop() {
    if (runner_.joinable()) {
      loop.stop();
      runner_.join();
    }
  }

  support::EventLoop loop;

 private:
  // Has to stay below loop, as members are built in the order of their declaration and destroyed
  // in reverse.
  std::thread runner_;
};

TEST_F(EngineTest, ManyExchangesStartedOnTheEnginesLoop) {
  svc.fallback([](const RecordedRequest& r) { return Reply::text(200, "text/plain", r.path()); });
  constexpr int kCalls = 200;
  LoopThread lt;
  // Held by pointer so that the test can choose the moment of destruction: after the loop has
  // stopped, but before lt itself goes away.
  auto engine = std::make_unique<HttpEngine>(directOptions(), lt.loop);

  // Loop thread only, until `all` is ready.
  std::vector<std::string> bodies(kCalls);
  int finished = 0;
  // Callbacks that ran on some other thread. They are counted and checked at the end, since an
  // exchange started on the loop must also finish there.
  int offLoop = 0;
  std::promise<void> all;
  lt.loop.post([&] {
    // Every exchange starts here, on the loop thread, at once; none of them
    // needs a thread.
    for (int i = 0; i < kCalls; ++i) {
      support::spawn(engine->exchange(bg, get(svc.url() + "/l/" + std::to_string(i))),
                     [&, i](std::optional<HttpOutcome> out, std::exception_ptr) {
                       if (!lt.loop.inLoopThread()) ++offLoop;
                       if (out && out->has_value()) {
                         bodies[i] = (*out)->body;
                       } else if (out) {
                         bodies[i] = "failed: " + (*out).error().error.message();
                       }
                       // A plain int is enough, as the callbacks run one after another on the loop
                       // thread. Each of them counts, whatever its result, so a failed exchange
                       // still lets the test reach its checks instead of running into the wait.
                       if (++finished == kCalls) all.set_value();
                     });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
  // Stopping joins the thread, which makes the plain variables written by the callbacks visible
  // and final for the checks below.
  lt.stop();
  // The loop has stopped: the owner may destroy the engine now.
  engine.reset();
  EXPECT_EQ(offLoop, 0);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[i], "/l/" + std::to_string(i));
  EXPECT_EQ(svc.requestCount(), static_cast<std::size_t>(kCalls));
}

// A burst of exchanges that end together (here by the same timeout) resumes
// every waiter, also while the engine tidies up after the burst.
TEST_F(EngineTest, ABurstEndingInOneTurnResumesEveryWaiter) {
  svc.fallback([](const RecordedRequest&) { return Reply::neverAnswer(); });
  constexpr int kCalls = 300;
  LoopThread lt;
  auto engine = std::make_unique<HttpEngine>(directOptions(500ms), lt.loop);

  // Loop thread only, until `all` is ready.
  int finished = 0;
  int timedOut = 0;
  std::promise<void> all;
  lt.loop.post([&] {
    for (int i = 0; i < kCalls; ++i) {
      support::spawn(
          engine->exchange(bg, get(svc.url() + "/b/" + std::to_string(i))),
          [&](std::optional<HttpOutcome> out, std::exception_ptr) {
            // Counts just the expected kind of failure, while finished counts every callback. An
            // exchange that ends for another reason thus shows up as a difference between timedOut
            // and 300 and not as a hang.
            if (out && !out->has_value() &&
                out->error().error.message().find("client timeout") != std::string::npos) {
              ++timedOut;
            }
            if (++finished == kCalls) all.set_value();
          });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
  lt.stop();
  engine.reset();
  EXPECT_EQ(timedOut, kCalls);
}

// A coroutine as a tool handler writes it: two exchanges one after the other.
support::Task<std::string> twoInARow(HttpEngine& engine, Context::Ptr ctx, std::string base,
                                     support::EventLoop* loop) {
  // The context and the base URL are parameters by value, so the coroutine keeps its own copies
  // while it is suspended. The engine and the loop are held by reference and pointer and have to
  // outlive it.
  HttpOutcome first = co_await engine.exchange(ctx, get(base + "/one"));
  // Checked after each of the two waits. Once a resumption has happened elsewhere, the text stays
  // at "elsewhere", so one right resumption cannot cover up a wrong one.
  std::string where = support::EventLoop::current() == loop ? "loop" : "elsewhere";
  HttpOutcome second = co_await engine.exchange(ctx, get(base + "/two"));
  if (support::EventLoop::current() != loop) where = "elsewhere";
  if (!first || !second) co_return "failed";
  co_return first->body + "+" + second->body + " on the " + where;
}

TEST_F(EngineTest, ExchangesInARowResumeOnTheLoop) {
  svc.on("GET", "/one", Reply::text(200, "text/plain", "1"));
  svc.on("GET", "/two", Reply::text(200, "text/plain", "2"));
  LoopThread lt;
  HttpEngine engine(directOptions(), lt.loop);
  std::promise<std::string> result;
  lt.loop.post([&] {
    support::spawn(twoInARow(engine, bg, svc.url(), &lt.loop),
                   [&](std::optional<std::string> v, std::exception_ptr) {
                     // The value is missing when the coroutine ended with an exception. The fixed
                     // text keeps the promise fulfilled, and the comparison below then fails with
                     // something readable.
                     result.set_value(v.value_or("no value"));
                   });
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "1+2 on the loop");
  // Exchanges may also come from another thread, blocking it.
  auto fromOutside = engine.perform(bg, get(svc.url() + "/one"));
  ASSERT_TRUE(fromOutside.has_value()) << fromOutside.error().error.message();
  EXPECT_EQ(fromOutside->body, "1");
  lt.stop();
}

TEST_F(EngineTest, CancelResumesTheAwaitingCoroutineAndFreesTheEngine) {
  svc.on("GET", "/never", Reply::neverAnswer());
  svc.on("GET", "/ok", Reply::text(200, "text/plain", "fine"));
  LoopThread lt;
  HttpEngine engine(directOptions(), lt.loop);
  auto ctx = Context::withCancel(bg);
  std::promise<std::string> cancelled;
  // Written on the loop thread and read by the test thread. It is set before the promise is
  // fulfilled, so it has its final value once the future is ready.
  std::atomic<bool> resumedOnLoop{false};
  lt.loop.post([&] {
    support::spawn(engine.exchange(ctx, get(svc.url() + "/never")),
                   [&](std::optional<HttpOutcome> out, std::exception_ptr) {
                     resumedOnLoop = lt.loop.inLoopThread();
                     cancelled.set_value(!out               ? "no outcome"
                                         : out->has_value() ? "succeeded"
                                                            : (*out).error().error.message());
                   });
  });
  ASSERT_TRUE(svc.waitForRequests(1, kWait));
  // Called from the test thread while the coroutine waits on the loop. The cancellation has to
  // cross over, so that the coroutine still resumes on the loop thread.
  ctx->cancel();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "Get \"" + svc.url() + "/never\": context canceled");
  EXPECT_TRUE(resumedOnLoop.load());

  // The transfer is gone: the engine takes the next exchange and completes it.
  std::promise<std::string> next;
  lt.loop.post([&] {
    support::spawn(engine.exchange(bg, get(svc.url() + "/ok")),
                   [&](std::optional<HttpOutcome> out, std::exception_ptr) {
                     next.set_value(out && out->has_value() ? (*out)->body : "failed");
                   });
  });
  auto g = next.get_future();
  ASSERT_EQ(g.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(g.get(), "fine");
  // The cancelled transfer's connection was dropped, not reused.
  EXPECT_EQ(svc.connections(), 2);
  lt.stop();
}

TEST_F(EngineTest, DestroyingAnEngineFailsItsExchangesInFlight) {
  svc.on("GET", "/never", Reply::neverAnswer());
  constexpr int kCalls = 5;
  auto engine = std::make_unique<HttpEngine>(directOptions());
  std::vector<std::future<HttpOutcome>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(
        std::async(std::launch::async, [e = engine.get(), url = svc.url() + "/never", ctx = bg] {
          return e->perform(ctx, get(url));
        }));
  }
  ASSERT_TRUE(svc.waitForRequests(kCalls, kWait));
  // Destroys the engine with five threads blocked in perform. Each of them must wake up with a
  // failure. The requests have arrived by now, so none of the calls can start on an engine that is
  // already gone.
  engine.reset();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    auto out = call.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
    // The end of the engine is reported without the usual "Get" and URL in front, as it concerns
    // the engine and not one request.
    EXPECT_EQ(out.error().error.message(), "http engine stopped");
  }
}

TEST_F(EngineTest, DestroyingAnEngineOnItsSharedLoopFailsItsExchanges) {
  svc.on("GET", "/never", Reply::neverAnswer());
  LoopThread lt;
  auto engine = std::make_unique<HttpEngine>(directOptions(), lt.loop);
  std::promise<std::string> failed;
  lt.loop.post([&] {
    support::spawn(engine->exchange(bg, get(svc.url() + "/never")),
                   [&](std::optional<HttpOutcome> out, std::exception_ptr) {
                     failed.set_value(out && !out->has_value() ? (*out).error().error.message()
                                                               : "no failure");
                   });
  });
  ASSERT_TRUE(svc.waitForRequests(1, kWait));
  // With its loop still running, the engine is destroyed on the loop thread, where its exchanges
  // also run. The other order, used above, is to stop the loop first and destroy the engine
  // afterwards.
  lt.loop.post([&] { engine.reset(); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "http engine stopped");
  lt.stop();
}

// ---- TLS ------------------------------------------------------------------

TEST(EngineTls, VerifiedAgainstTheGivenRootsOnly) {
  FakeService tls({.tls = true});
  ASSERT_TRUE(tls.ok()) << tls.error();
  tls.on("GET", "/secure", Reply::json(200, R"({"ok":true})"));
  auto bg = Context::background();

  EngineOptions trusted = directOptions();
  trusted.caFile = tls.caFile();
  HttpEngine good(trusted);
  auto out = good.perform(bg, get(tls.url() + "/secure"));
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  EXPECT_EQ(out->body, R"({"ok":true})");

  HttpEngine system(directOptions());  // the system roots do not know the test certificate
  auto refused = system.perform(bg, get(tls.url() + "/secure"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpFailure::Stage::kTransport);
  // Looks for a single word, as the full text comes from the TLS library and can differ between
  // its versions.
  EXPECT_NE(refused.error().error.message().find("certificate"), std::string::npos)
      << refused.error().error.message();
  // Just the trusted call counts: the refused handshake ended before any HTTP request was sent, so
  // nothing of it reached the service.
  EXPECT_EQ(tls.requestCount(), 1u);
}

// A TLS service and a plain one whose "/up" redirects to the TLS one.
class EngineTlsHops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls.ok()) << tls.error();
    tls.on("GET", "/secure", Reply::json(200, R"({"ok":true})"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    plain.on("GET", "/plain", Reply::json(200, R"({"plain":true})"));
    // Needs the URL of the TLS service, which is why that one is checked first.
    plain.on("GET", "/up", Reply::redirect(302, tls.url() + "/secure"));
  }
  FakeService tls{{.tls = true}};
  FakeService plain;
  Context::Ptr bg = Context::background();
};

// A handle's first hops may be plain HTTP: the trusted roots still reach its
// first hop that does TLS, whether a call of its own or a redirect.
TEST_F(EngineTlsHops, TheGivenRootsReachAHandleThatDidPlainHttpFirst) {
  EngineOptions trusted = directOptions();
  trusted.caFile = tls.caFile();
  // The first URL does TLS in a call of its own, the second within a single call that begins with
  // plain HTTP and is redirected.
  for (const std::string& secure : {tls.url() + "/secure", plain.url() + "/up"}) {
    SCOPED_TRACE(secure);
    HttpEngine engine(trusted);
    // Runs plain requests first, so that the engine already has a used handle and connection
    // before the first TLS hop comes.
    for (int i = 0; i < 2; ++i) {
      auto first = engine.perform(bg, get(plain.url() + "/plain"));
      ASSERT_TRUE(first.has_value()) << first.error().error.message();
      EXPECT_EQ(first->body, R"({"plain":true})");
    }
    auto out = engine.perform(bg, get(secure));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, R"({"ok":true})");
  }
}

// Without trusted roots no handshake is tried: every HTTPS hop fails at once
// with the reason and what to set, plain HTTP keeps working, and roots given
// as a found store are used like the system's.
TEST_F(EngineTlsHops, WithoutTrustedRootsHttpsFailsWithTheReason) {
  EngineOptions none = directOptions();
  // A store that is given but empty means that there are no roots. Leaving the option unset, as
  // directOptions does, makes the engine use those of the system.
  none.trustStore = TrustStore{};
  HttpEngine engine(none);
  struct Case {
    std::string name;
    std::string url;
    // For the redirect this differs from url: the plain hop succeeds, and the error names the
    // HTTPS address it led to.
    std::string failedUrl;  // the hop that fails
  };
  const std::vector<Case> cases = {
      {"https", tls.url() + "/secure", tls.url() + "/secure"},
      {"a redirect from http to https", plain.url() + "/up", tls.url() + "/secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = engine.perform(bg, get(c.url));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
    EXPECT_EQ(out.error().error.message(),
              "Get \"" + c.failedUrl + "\": " + std::string(kNoTrustedCertificates));
  }
  // Not even a TCP connection was opened, so the refusal came before connecting and not from a
  // failed handshake.
  EXPECT_EQ(tls.connections(), 0);

  // A plain-HTTP call through a TLS proxy needs the roots too, whatever the
  // case of the proxy's scheme.
  for (const std::string proxyScheme : {"https", "HTTPS"}) {
    SCOPED_TRACE(proxyScheme);
    EngineOptions viaProxy = none;
    viaProxy.proxy = ProxyEnv{"", proxyScheme + "://127.0.0.2:1", ""};
    // The URL needs a name that is not a loopback host, because requests to loopback hosts bypass
    // the proxy and this case would then simply succeed.
    viaProxy.resolve = {"api.test:" + std::to_string(plain.port()) + ":127.0.0.1"};
    HttpEngine proxied(viaProxy);
    const std::string url = "http://api.test:" + std::to_string(plain.port()) + "/plain";
    auto out = proxied.perform(bg, get(url));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().error.message(),
              "Get \"" + url + "\": " + std::string(kNoTrustedCertificates));
  }

  auto direct = engine.perform(bg, get(plain.url() + "/plain"));
  ASSERT_TRUE(direct.has_value()) << direct.error().error.message();
  EXPECT_EQ(direct->body, R"({"plain":true})");

  // The client's transport failure carries the reason on to the caller.
  Client client(tls.url(), "k", std::make_unique<HttpEngine>(none));
  Outcome o = support::syncWait(client.Do(bg, "GET", "/secure", nullptr, nullptr));
  ASSERT_TRUE(o.error.has_value());
  // The client puts "cannot reach" and its base URL in front and leaves the engine's message
  // whole, so the reason is still there for the caller.
  EXPECT_EQ(o.error->message(), "cannot reach " + tls.url() + ": Get \"" + tls.url() +
                                    "/secure\": " + std::string(kNoTrustedCertificates));

  EngineOptions found = directOptions();
  found.trustStore = TrustStore{tls.caFile(), ""};
  HttpEngine trusting(found);
  auto ok = trusting.perform(bg, get(tls.url() + "/secure"));
  ASSERT_TRUE(ok.has_value()) << ok.error().error.message();
  EXPECT_EQ(ok->body, R"({"ok":true})");
}

TEST(EngineTls, CredentialsNeverFollowARedirectThatLeavesHttps) {
  FakeService tls({.tls = true});
  ASSERT_TRUE(tls.ok()) << tls.error();
  FakeService plain;  // the same host, without TLS
  ASSERT_TRUE(plain.ok());
  EngineOptions trusted = directOptions();
  trusted.caFile = tls.caFile();
  HttpEngine engine(trusted);
  const std::vector<std::pair<std::string, std::string>> creds = {
      {"Authorization", "Bearer k"}, {"Cookie", "a=b"}, {"X-Other", "kept"}};

  struct Case {
    std::string name;
    std::string hop;  // Location of the https reply
    FakeService* landsOn;
    bool kept;
  };
  // The host is the same in both cases, and a change of port alone would keep the credentials.
  // What drops them in the first case is the step down from https to http.
  const std::vector<Case> cases = {
      {"https to http, same host", plain.url() + "/land", &plain, false},
      {"https to https, same host", tls.url() + "/land", &tls, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls.on("GET", "/start", Reply::redirect(302, c.hop));
    c.landsOn->on("GET", "/land", Reply::text(200, "text/plain", "landed"));
    auto out = engine.perform(Context::background(), get(tls.url() + "/start", creds));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, "landed");
    auto reqs = c.landsOn->requests();
    ASSERT_FALSE(reqs.empty());
    // The second case lands on the service it started from, whose record also holds the /start
    // requests. The last entry is the landing.
    for (const auto& [name, value] : creds) {
      if (name == "X-Other" || c.kept) {
        EXPECT_EQ(reqs.back().header(name), value) << name;
      } else {
        EXPECT_FALSE(reqs.back().hasHeader(name)) << name;
      }
    }
  }
}

TEST(EngineTls, HandshakeLimit) {
  FakeService silent({.acceptOnly = true});
  ASSERT_TRUE(silent.ok());
  EngineOptions opts = directOptions();
  // Far below the 20s for the whole exchange, so the error text shows which of the two limits
  // ended it. The service accepts the connection and then stays silent, so connecting succeeds and
  // the handshake hangs.
  opts.tlsHandshakeTimeout = 200ms;
  HttpEngine engine(opts);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto out = engine.perform(Context::background(), get(url));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error.message(), "Get \"" + url + "\": TLS handshake timeout");
}

TEST(EngineTls, Http2WhenTheServerOffersIt) {
  if (::access("/usr/sbin/nghttpd", X_OK) != 0) GTEST_SKIP() << "nghttpd is not installed";
  const auto& cert = fakes::testCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error;
  // An array and not a string literal, because mkdtemp writes the name it chose over the X
  // characters.
  char dirTmpl[] = "/tmp/lorwick-h2-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTmpl), nullptr);
  std::string dir = dirTmpl;
  std::ofstream(dir + "/hello.json") << R"({"h2":true})";

  // A free port: bind to port 0, read it, release it for nghttpd.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  std::string port = std::to_string(ntohs(a.sin_port));

  // Listen address, folder to serve, port, and then the private key before the certificate, in the
  // order nghttpd expects.
  std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1",  "-d",
                                   dir,       port, cert.keyFile, cert.certFile};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or move before the process
  // has been started. The null pointer added below marks the end of the list for posix_spawn.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 of the child go to /dev/null, which keeps the server's output out of the
  // test log.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/sbin/nghttpd", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Wait (bounded) until it listens.
  bool up = false;
  // At most 200 tries with 25ms between them, about five seconds. Each try takes a new socket,
  // since one whose connect has failed cannot be relied on for another attempt.
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(25ms);
  }

  // Keeps the result until the server has been stopped and its folder removed. An ASSERT returns
  // at once, so checking earlier could leave the process and the folder behind.
  std::optional<HttpOutcome> out;
  if (up) {
    EngineOptions opts = directOptions();
    opts.caFile = cert.certFile;
    HttpEngine engine(opts);
    out = engine.perform(Context::background(), get("https://127.0.0.1:" + port + "/hello.json"));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(up) << "nghttpd did not start";
  // The optional holds a value here, because the check above has made sure that the server was up
  // and the request was made.
  ASSERT_TRUE(out->has_value()) << (*out).error().error.message();
  EXPECT_EQ((*out)->httpVersion, 2);
  EXPECT_EQ((*out)->body, R"({"h2":true})");
}

// ---- connecting -----------------------------------------------------------

TEST(EngineConnect, ConnectTimeout) {
  // A listener that never accepts, with its one-slot backlog already taken:
  // the kernel ignores further connection attempts, so connect() hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once even when the attempt gets no answer. The sockets
    // stay open until the engine's call is over, as they are what keeps the queue full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  EngineOptions opts = directOptions();
  opts.connectTimeout = 300ms;
  HttpEngine engine(opts);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  auto out = engine.perform(Context::background(), get(url));
  // Closed before the checks, which may leave the test early.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
  EXPECT_EQ(out.error().error.message(), "Get \"" + url + "\": connect timeout after 300ms");
}

// ---- proxies --------------------------------------------------------------

TEST(Proxy, ChoiceFromTheEnvironment) {
  ProxyEnv env{"https-proxy:3128", "http://http-proxy:8080", ""};
  struct Case {
    std::string noProxy;
    std::string url;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"", "https://kb.example/api", "http://https-proxy:3128"},
      {"", "http://kb.example/api", "http://http-proxy:8080"},
      {"", "http://localhost:8080/x", ""},
      {"", "http://127.0.0.2/x", ""},
      {"", "http://[::1]:80/x", ""},
      {"", "https://LOCALHOST/x", ""},
      {"*", "https://kb.example/x", ""},
      {"kb.example", "https://kb.example/x", ""},
      {"kb.example", "https://api.kb.example/x", ""},
      {"kb.example", "https://notkb.example/x", "http://https-proxy:3128"},
      {".kb.example", "https://kb.example/x", "http://https-proxy:3128"},
      {".kb.example", "https://api.kb.example/x", ""},
      {"*.kb.example", "https://api.kb.example/x", ""},
      {" other.test , KB.EXAMPLE ", "https://kb.example/x", ""},
      {"kb.example:8443", "https://kb.example/x", "http://https-proxy:3128"},
      {"kb.example:8443", "https://kb.example:8443/x", ""},
      {"10.0.0.0/8", "http://10.1.2.3/x", ""},
      {"10.0.0.0/8", "http://11.1.2.3/x", "http://http-proxy:8080"},
      {"192.168.1.5", "http://192.168.1.5/x", ""},
      {"192.168.1.5", "http://192.168.1.6/x", "http://http-proxy:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.url);
    env.noProxy = c.noProxy;
    EXPECT_EQ(proxyFor(env, c.url), c.proxy);
  }
  // Each scheme looks at its own variable alone: a proxy set for http is not used for an https
  // URL, nor the other way round.
  EXPECT_EQ(proxyFor(ProxyEnv{"", "http://p:1", ""}, "https://kb.example/x"), "");
  EXPECT_EQ(proxyFor(ProxyEnv{"http://p:1", "", ""}, "http://kb.example/x"), "");
}

TEST(Proxy, UpperCaseNameWins) {
  struct Var {
    const char* name;
    const char* value;
  };
  // The two https names and the two no-proxy names have different values, so the result shows
  // which one was read. The upper-case http name is set but empty, and the lower-case one must
  // then be used.
  const Var vars[] = {{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"},
                      {"HTTP_PROXY", ""},         {"http_proxy", "lower:2"},
                      {"NO_PROXY", "a.test"},     {"no_proxy", "b.test"}};
  // The environment belongs to the whole process, so the old values are kept and put back before
  // the checks. nullopt stands for a variable that was not set, which has to be removed again and
  // not left empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& v : vars) {
    const char* old = std::getenv(v.name);
    saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(v.name, v.value, 1);
  }
  ProxyEnv env = ProxyEnv::fromEnvironment();
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(env.httpsProxy, "upper:1");
  EXPECT_EQ(env.httpProxy, "lower:2");  // an empty upper-case value counts as unset
  EXPECT_EQ(env.noProxy, "a.test");
}

TEST(Proxy, PlainHttpGoesThroughTheProxy) {
  FakeService proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.fallback(
      [](const RecordedRequest&) { return Reply::text(200, "text/plain", "via proxy"); });
  EngineOptions opts = directOptions();
  // The exception list names another host, so kb.test still goes through the proxy. That name does
  // not have to resolve, as the engine connects to the proxy and not to it.
  opts.proxy = ProxyEnv{"", proxy.url(), "direct.test"};
  HttpEngine engine(opts);
  auto out = engine.perform(Context::background(),
                            get("http://kb.test/api/v1/ping?", {{"Authorization", "Bearer k"}}));
  ASSERT_TRUE(out.has_value()) << out.error().error.message();
  EXPECT_EQ(out->body, "via proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A proxy gets the full URL as the target instead of just the path, and the bare "?" at its end
  // must be kept. The Host header still names the service and not the proxy.
  EXPECT_EQ(reqs[0].target, "http://kb.test/api/v1/ping?");
  EXPECT_EQ(reqs[0].header("Host"), "kb.test");
}

TEST(Duration, Text) {
  EXPECT_EQ(durationText(30s), "30s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(250ms), "250ms");
  // Whole minutes are still written in seconds, and durations below one second in milliseconds.
  // These texts end up in the timeout messages that the tests above compare word for word.
  EXPECT_EQ(durationText(std::chrono::minutes(2)), "120s");
}

}  // namespace
}  // namespace lorwick::client
