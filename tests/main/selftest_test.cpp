/*
 * Drives the self-test in process through runSelftest and as a child process started with
 * -selftest, comparing the exit status and the report text with what is expected. A fake HTTP
 * service supplies the replies and records the requests, so the tests can also tell which probes
 * were sent and in what order. Where the connection itself must fail, a port that is bound but not
 * listening takes the service's place. Expected reports are templates whose base URL, and
 * sometimes timeout, is filled in once the port is known. The remaining tests cover the helpers
 * for the deadline, the key mask and the duration text directly.
 */
#include "main/selftest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "fakes/process.h"

namespace lorwick::app {
namespace {

using fakes::FakeService;
using fakes::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 40 bytes: the report shows "lwk_abcd" and "6789".
constexpr const char* kKey = "lwk_abcdefghijklmnopqrstuvwxyz0123456789";
// These strings serve both as routes on the fake service and as the targets expected in its
// request log. The match covers the whole target, so for the search a reordered or differently
// encoded query string fails the test.
constexpr const char* kPing = "/api/v1/ping";
constexpr const char* kSearch = "/api/v1/search?q=test&limit=1";
constexpr const char* kMe = "/api/v1/me";

// Replaces each occurrence from left to right and resumes the search behind the inserted text.
// That lets the replacement contain the pattern, as in "{base}" to "{base}/", without looping for
// ever. The pattern must not be empty, since an empty one is found again at each position and the
// loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// An empty key means no key at all. The default timeout must agree with the "30s" written in the
// expected headers below.
Config makeConfig(std::string base, std::string key, seconds timeout = seconds(30)) {
  Config c;
  c.baseURL = std::move(base);
  // Has to come before the next line, which moves the key's contents away.
  c.hasKey = !key.empty();
  c.apiKey = std::move(key);
  c.timeout = timeout;
  return c;
}

struct Captured {
  // Starts at a value that no test expects, so it can't pass for a real outcome.
  int status = -1;
  std::string report;
};

Captured runCaptured(const Config& config) {
  Captured r;
  // The report may arrive in several pieces; they are joined in the order written, so tests
  // compare the text and not how it was split.
  r.status = runSelftest(config, [&](std::string_view text) { r.report += text; });
  return r;
}

// Keeps the order of the service's log and any repeats, so comparing with a list checks the
// sequence and the number of probes at once.
std::vector<std::string> targets(const FakeService& svc) {
  std::vector<std::string> out;
  for (const auto& req : svc.requests()) out.push_back(req.target);
  return out;
}

// The expected first three lines for a run without a key. "{base}" is filled in by each test, and
// tests with another timeout also replace "30s".
const std::string kHeaderNoKey =
    "base URL : {base}\n"
    "api key  : (none) -- public search works; create_draft/append_section will fail\n"
    "timeout  : 30s\n";
// The literal is split after the ellipsis bytes because a hex escape takes in all hex digits that
// follow: written together, "\xA6" and "6789" would be read as one oversized escape.
const std::string kHeaderKey =
    "base URL : {base}\n"
    "api key  : lwk_abcd\xE2\x80\xA6"
    "6789\n"
    "timeout  : 30s\n";
const std::string kPublicTail =
    "\npublic reads work. Add LORWICK_KEY (Settings \xE2\x86\x92 Agent API keys) to write "
    "drafts.\n";
const std::string kAllGood = "\nall good -- wire it into your agent client (see mcp/README.md).\n";

// One scripted run: what the service answers and what must come of it. A reply left empty means
// that its route is not registered for that case.
struct ProbeCase {
  std::string name;
  bool withKey = false;
  std::optional<Reply> ping;
  std::optional<Reply> search;
  std::optional<Reply> me;
  int status = 0;
  // May hold "{base}/" where the configured URL ends in a slash; the service URL put in later has
  // none.
  std::string report;  // the whole report; "{base}" stands for the service URL
  std::vector<std::string> requested;
  std::string baseSuffix;  // appended to the configured base URL
};

TEST(SelftestProbes, ReportsEachOutcomeAndStopsAtTheFirstFailure) {
  // An empty env prints like a missing one: "(version 1.4.2)", with no env part.
  const Reply healthyPing = Reply::json(200, R"({"ok":true,"version":"1.4.2","env":""})");
  const Reply twoHits = Reply::json(200, R"({"hits":[{"id":1,"title":"a"},{"id":2,"title":"b"}]})");
  // In the staging case a key without a "revoked" field counts as active: of a, b and c only b
  // says true, which gives 3 on file and 2 active. Some cases register a reply that must stay
  // unused, such as the account reply after a failed search, so a probe sent too far shows up in
  // the request list.
  const std::vector<ProbeCase> cases = {
      {.name = "healthy without a key: the account is not probed",
       .withKey = false,
       .ping = healthyPing,
       .search = twoHits,
       .me = std::nullopt,
       .status = 0,
       .report = kHeaderNoKey +
                 "ok   ping     (version 1.4.2)\n"
                 "ok   search   (2 hit(s) for a probe query)\n" +
                 kPublicTail,
       .requested = {kPing, kSearch},
       .baseSuffix = ""},
      {.name = "healthy with a key on staging, one of three keys revoked",
       .withKey = true,
       .ping = Reply::json(200, R"({"ok":true,"version":"1.4.2","env":"staging"})"),
       .search = Reply::json(200, R"({"hits":[]})"),
       .me = Reply::json(200, R"({"user":{"uname":"alice"},"keys":[{"name":"a","revoked":false},)"
                              R"({"name":"b","revoked":true},{"name":"c"}]})"),
       .status = 0,
       .report = kHeaderKey +
                 "ok   ping     (version 1.4.2, env staging)\n"
                 "ok   search   (0 hit(s) for a probe query)\n"
                 "ok   key      (account alice, 3 key(s) on file, 2 active)\n" +
                 kAllGood,
       .requested = {kPing, kSearch, kMe},
       .baseSuffix = ""},
      {.name = "a ping saying ok:false with status 200 still passes",
       .withKey = false,
       .ping = Reply::json(200, R"({"ok":false,"version":"0.9"})"),
       .search = twoHits,
       .me = std::nullopt,
       .status = 0,
       .report = kHeaderNoKey +
                 "ok   ping     (version 0.9)\n"
                 "ok   search   (2 hit(s) for a probe query)\n" +
                 kPublicTail,
       .requested = {kPing, kSearch},
       .baseSuffix = ""},
      {.name = "search answered 500: no key probe",
       .withKey = true,
       .ping = healthyPing,
       .search = Reply::text(500, "text/plain", "boom"),
       .me = Reply::json(200, R"({"user":{"uname":"alice"}})"),
       .status = 1,
       .report = kHeaderKey + "ok   ping     (version 1.4.2)\n"
                              "FAIL search: lorwick API error (HTTP 500): boom\n",
       .requested = {kPing, kSearch},
       .baseSuffix = ""},
      {.name = "key probe answered 401",
       .withKey = true,
       .ping = healthyPing,
       .search = twoHits,
       .me = Reply::json(401, R"({"error":{"code":"unauthorized","message":"key revoked"}})"),
       .status = 1,
       .report = kHeaderKey +
                 "ok   ping     (version 1.4.2)\n"
                 "ok   search   (2 hit(s) for a probe query)\n"
                 "FAIL key    : lorwick API error (HTTP 401) unauthorized: key revoked\n",
       .requested = {kPing, kSearch, kMe},
       .baseSuffix = ""},
      {.name = "ping answered 503: nothing else is probed",
       .withKey = true,
       .ping = Reply::json(503, R"({"error":{"code":"maintenance","message":"back soon"}})"),
       .search = twoHits,
       .me = std::nullopt,
       .status = 1,
       .report = kHeaderKey + "FAIL ping: lorwick API error (HTTP 503) maintenance: back soon\n",
       .requested = {kPing},
       .baseSuffix = ""},
      {.name = "a trailing slash on the base URL is shown but not sent",
       .withKey = false,
       .ping = healthyPing,
       .search = twoHits,
       .me = std::nullopt,
       .status = 0,
       .report = replaceAll(kHeaderNoKey, "{base}", "{base}/") +
                 "ok   ping     (version 1.4.2)\n"
                 "ok   search   (2 hit(s) for a probe query)\n" +
                 kPublicTail,
       .requested = {kPing, kSearch},
       .baseSuffix = "/"},
  };

  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case keeps its request log and routes apart from those of the case
    // before.
    FakeService svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    if (c.ping) svc.on("GET", kPing, *c.ping);
    if (c.search) svc.on("GET", kSearch, *c.search);
    if (c.me) svc.on("GET", kMe, *c.me);

    const Captured r = runCaptured(makeConfig(svc.url() + c.baseSuffix, c.withKey ? kKey : ""));

    EXPECT_EQ(r.status, c.status);
    // The URL can be filled in only now, because the service's port differs from run to run. In
    // the trailing slash case "{base}/" becomes the service URL plus "/", as configured.
    EXPECT_EQ(r.report, replaceAll(c.report, "{base}", svc.url()));
    EXPECT_EQ(targets(svc), c.requested);
    for (const auto& req : svc.requests()) {
      SCOPED_TRACE(req.target);
      EXPECT_EQ(req.method, "GET");
      if (c.withKey) {
        // The key must go out whole, although the report shows it masked.
        EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
      } else {
        EXPECT_FALSE(req.hasHeader("Authorization"));
      }
    }
  }
}

// A 200 status alone is not enough for the ping to pass: the body must also decode as JSON. The
// start and the end of the report are checked, while the decoder's own wording between them is
// left open.
TEST(SelftestProbes, UndecodablePingReplyIsADecodeFailure) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.on("GET", kPing, Reply::text(200, "text/html", "<html>maintenance</html>"));

  const Captured r = runCaptured(makeConfig(svc.url(), ""));

  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.report, StartsWith(replaceAll(kHeaderNoKey, "{base}", svc.url()) +
                                   "FAIL ping: unexpected response from /api/v1/ping: "));
  EXPECT_THAT(r.report, EndsWith(" (body: <html>maintenance</html>)\n"));
  // The failed decode ends the run, so no search request follows.
  EXPECT_EQ(svc.requestCount(), 1u);
}

// A TCP port on loopback that is bound but not listening: connecting to it is
// refused at once, and nobody else can take it while the socket lives.
class ClosedPort {
 public:
  // Port 0 lets the system pick a free port, and getsockname then reads back which one it was. If
  // any step fails, port_ stays 0, so a test must check port() before using it.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: getsockname can report the chosen port only after bind has succeeded, and
    // the short circuit skips both calls when there is no socket.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by then perhaps belonging to something
  // else.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SelftestProbes, ServiceDownFailsThePingWithTheTransportFailure) {
  // Must live until the run is over, because closing the socket gives the port up for others to
  // take.
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port());

  const Captured r = runCaptured(makeConfig(base, kKey));

  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.report, StartsWith(replaceAll(kHeaderKey, "{base}", base) +
                                   "FAIL ping: cannot reach " + base + ": "));
  // One FAIL line, and nothing after it.
  EXPECT_EQ(std::count(r.report.begin(), r.report.end(), '\n'), 4);
  EXPECT_THAT(r.report, EndsWith("\n"));
  // The key never shows up in the report, masked or in an error text.
  EXPECT_THAT(r.report, ::testing::Not(HasSubstr("efghijklmnop")));
}

TEST(SelftestProbes, APasswordInTheBaseUrlIsNeverShown) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string hostPort = "127.0.0.1:" + std::to_string(closed.port());

  const Captured r = runCaptured(makeConfig("http://u:s3cret@" + hostPort, kKey));

  // The same masked form is expected in three places: the header, the "cannot reach" text and the
  // quoted request URL. The user name stays visible.
  const std::string shown = "http://u:***@" + hostPort;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.report,
              StartsWith(replaceAll(kHeaderKey, "{base}", shown) + "FAIL ping: cannot reach " +
                         shown + ": Get \"" + shown + "/api/v1/ping\": "));
  EXPECT_THAT(r.report, ::testing::Not(HasSubstr("s3cret")));
}

TEST(SelftestProbes, OneDeadlineCoversAllProbes) {
  // The ping takes 2 of the 3 seconds; the search probe's own exchange limit
  // would allow it 3 more, but the test's single deadline ends it first.
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Reply slowPing = Reply::json(200, R"({"version":"1"})");
  // Long enough to use up most of the deadline, yet short enough that the ping itself still
  // passes.
  slowPing.delay = milliseconds(2000);
  svc.on("GET", kPing, slowPing);
  svc.on("GET", kSearch, Reply::neverAnswer());

  const Captured r = runCaptured(makeConfig(svc.url(), "", seconds(3)));

  EXPECT_EQ(r.status, 1);
  // The header template is written for 30 seconds, so its timeout is changed to match this run.
  const std::string header = replaceAll(replaceAll(kHeaderNoKey, "{base}", svc.url()), "30s", "3s");
  EXPECT_THAT(r.report,
              StartsWith(header + "ok   ping     (version 1)\nFAIL search: cannot reach " +
                         svc.url() + ": "));
  EXPECT_THAT(r.report, EndsWith("context deadline exceeded\n"));
  // The search did reach the service, so it was cut off while waiting and not skipped beforehand.
  EXPECT_EQ(targets(svc), (std::vector<std::string>{kPing, kSearch}));
}

TEST(SelftestDeadline, EndsAfterTheTimeoutAndNeverWrapsAround) {
  using Clock = support::Context::Clock;
  // Declared before the contexts that are given its address, so it is destroyed after them.
  support::EventLoop timers;
  const Clock::time_point before = Clock::now();
  auto ctx = selftestDeadline(seconds(30), &timers);
  ASSERT_TRUE(ctx->deadline().has_value());
  // The exact start of the deadline isn't visible from here, so it is bracketed: no earlier than
  // 30 seconds after the clock reading before the call, no later than 30 seconds after a reading
  // taken now.
  EXPECT_GE(*ctx->deadline(), before + seconds(30));
  EXPECT_LE(*ctx->deadline(), Clock::now() + seconds(30));
  ctx->cancel();

  // About 292 years, the largest timeout the configuration accepts: added to
  // the clock it would wrap into the past and end the test at once.
  auto largest = selftestDeadline(seconds(9'223'372'036), &timers);
  // In 64-bit nanoseconds this timeout is 9,223,372,036,000,000,000, less than one second below
  // the maximum, so adding nearly any clock reading overflows. The result must be a context with
  // no deadline, not one already over.
  EXPECT_FALSE(largest->done());
  EXPECT_FALSE(largest->deadline().has_value());
  largest->cancel();

  // Without a loop every probe fails at once, and nothing waits for a
  // deadline.
  auto none = selftestDeadline(seconds(30), nullptr);
  EXPECT_FALSE(none->done());
  EXPECT_FALSE(none->deadline().has_value());
  none->cancel();
}

// A long key shows its first 8 and last 4 bytes. At 12 bytes those two parts would make up the
// whole key, so from there down only the ellipsis appears; 13 is the shortest length that shows
// any of it.
TEST(SelftestFormat, MaskKeyShowsOnlyTheEndsOfLongKeys) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {kKey,
       "lwk_abcd\xE2\x80\xA6"
       "6789"},
      {"ABCDEFGHIJKLM", "ABCDEFGH\xE2\x80\xA6JKLM"},  // 13 bytes: the 9th byte, I, is hidden
      {"ABCDEFGHIJKL", "\xE2\x80\xA6"},               // 12 bytes: nothing shown
      {"k", "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(maskKey(c.key), c.shown);
  }
}

TEST(SelftestFormat, DurationsPrintLikeTheTimeoutSetting) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string text;
  };
  // From one second up, smaller units are kept even when zero, as in "1h0m0s", and hours don't
  // roll over into days. Below a second the unit changes to ms, µs or ns, with a fraction where
  // needed: 1500 microseconds give "1.5ms". A minus sign stands once, in front of the whole text.
  const std::vector<Case> cases = {
      {seconds(1), "1s"},
      {seconds(30), "30s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(3599), "59m59s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(1) + seconds(1), "1h1m1s"},
      {hours(25), "25h0m0s"},
      {nanoseconds(0), "0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(7), "7\xC2\xB5s"},
      {nanoseconds(42), "42ns"},
      {seconds(-90), "-1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDuration(c.d), c.text);
  }
}

TEST(SelftestBinary, ReportsOnStandardErrorOnlyAndExitsWithTheOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    int status;
    std::string report;
  };
  // The second key is set with blanks before it and a tab after it, yet the header shows the plain
  // masked key, so the surrounding white space must be gone before masking.
  const std::vector<Case> cases = {
      {"no key, healthy", std::nullopt, 0,
       replaceAll(kHeaderNoKey, "30s", "10s") +
           "ok   ping     (version 1.4.2)\n"
           "ok   search   (1 hit(s) for a probe query)\n" +
           kPublicTail},
      {"key refused", std::string("  ") + kKey + "\t", 1,
       replaceAll(kHeaderKey, "30s", "10s") +
           "ok   ping     (version 1.4.2)\n"
           "ok   search   (1 hit(s) for a probe query)\n"
           "FAIL key    : lorwick API error (HTTP 401) unauthorized: key revoked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.on("GET", kPing, Reply::json(200, R"({"ok":true,"version":"1.4.2"})"));
    svc.on("GET", kSearch, Reply::json(200, R"({"hits":[{"id":7}]})"));
    // Registered for both cases. Without a key the account isn't probed, so this 401 must leave
    // that run's status at 0.
    svc.on("GET", kMe,
           Reply::json(401, R"({"error":{"code":"unauthorized","message":"key revoked"}})"));

    fakes::ProcessSpec spec;
    spec.program = fakes::programUnderTest(LORWICK_BINARY);
    spec.args = {"-selftest"};
    // Variables set in the environment of whoever runs the tests must not reach the child; the key
    // is put back below only for the case that has one.
    spec.unsetEnv = {"LORWICK_KEY", "LORWICK_DEBUG"};
    spec.setEnv = {{"LORWICK_BASE", svc.url()}, {"LORWICK_TIMEOUT", "10"}};
    if (c.key) spec.setEnv.emplace_back("LORWICK_KEY", *c.key);

    // Well above the program's own 10 second timeout, so hitting this bound means that the process
    // hung.
    auto result = fakes::runProcess(spec, "", milliseconds(60'000));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->timedOut);
    EXPECT_TRUE(result->exited);
    EXPECT_EQ(result->status, c.status);
    // The report belongs on standard error; standard output has to stay empty.
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, replaceAll(c.report, "{base}", svc.url()));
  }
}

// The reason a connection failed is the system's, in the words Linux uses on
// every system (Windows reports Winsock code 10061 here).
TEST(SelftestBinary, RefusedConnectionReadsConnectionRefused) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  fakes::ProcessSpec spec;
  spec.program = fakes::programUnderTest(LORWICK_BINARY);
  spec.args = {"-selftest"};
  spec.unsetEnv = {"LORWICK_KEY", "LORWICK_DEBUG"};
  spec.setEnv = {{"LORWICK_BASE", base}, {"LORWICK_TIMEOUT", "10"}};

  auto result = fakes::runProcess(spec, "", milliseconds(60'000));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->status, 1);
  // Only the end of the output is compared, so the header is not checked here. With the final line
  // break included, nothing may follow the reason.
  EXPECT_THAT(result->err, EndsWith("FAIL ping: cannot reach " + base + ": Get \"" + base +
                                    "/api/v1/ping\": connection refused\n"));
}

}  // namespace
}  // namespace lorwick::app
