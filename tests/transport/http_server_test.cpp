/*
 * Drives a real HttpServer over local sockets. The server and its handler run on the thread of an
 * event loop, while the test thread plays the client with raw requests and so can send slowly,
 * leave early or not read at all. A test sets its handler first, then calls start(), then
 * connects. State of the server is touched only through onLoop, and access records come back to
 * the test under a mutex.
 */
#include "transport/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_http.h"
#include "support/event_loop.h"

namespace lorwick::transport {
namespace {

using namespace std::chrono_literals;
using fakes::rawExchange;
using fakes::RawHttp;
using fakes::rawRequest;

// The upper bound of a wait, not a pause: the waits end as soon as the event comes. It is far
// above the deadlines of 500 and 1000 ms that the tests set, so a loaded machine does not fail
// them.
constexpr auto kWait = 10s;

// A server on a loop thread of its own, with a handler the test sets.
class ServerFixture : public ::testing::Test {
 protected:
  // Returns once the server is listening and port_ is known. Assign the handler before this call,
  // since the loop thread reads it from then on. An access log passed in opt is replaced.
  void start(HttpServerOptions opt = {}) {
    // Has to come before onLoop, which waits for work that only a running loop does.
    loop_.startThread();
    std::vector<std::string>* lines = &accessLines_;
    std::mutex* mu = &mu_;
    std::condition_variable* cv = &cv_;
    opt.accessLog = std::make_shared<support::Logger>(support::Level::kInfo,
                                                      [lines, mu, cv](std::string_view line) {
                                                        // Records are not written on the test thread, so the
                                                        // list is guarded and the waiting accessLines is
                                                        // woken for each new one.
                                                        std::lock_guard lock(*mu);
                                                        lines->emplace_back(line);
                                                        cv->notify_all();
                                                      });
    // The server is created on the loop thread, where its callbacks run too. The captures by
    // reference hold because onLoop waits for the end of the function.
    onLoop([&] {
      auto s = HttpServer::start(loop_, opt,
                                 [this](const std::shared_ptr<Exchange>& ex) { handler(ex); });
      ASSERT_TRUE(s.has_value()) << s.error().message();
      server_ = std::move(*s);
      port_ = server_->port();
    });
  }
  void TearDown() override {
    // Runs on the loop thread because held_ and the server belong to it. The held exchanges are
    // released first, while their server still exists. Needs a loop started by start(), or the
    // wait would run into its limit.
    onLoop([&] {
      held_.clear();
      server_.reset();
    });
  }
  // Runs `fn` on the loop thread and waits for it.
  void onLoop(std::function<void()> fn) {
    // Must not be called from the loop thread, which would then wait for itself. The promise is
    // set only after fn() has returned, so whatever fn wrote, such as port_, can be read by the
    // test thread afterwards.
    std::promise<void> done;
    loop_.post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }
  // The access records, once there are at least `n` of them (or after kWait).
  std::vector<std::string> accessLines(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait can also end by timeout with fewer records, so callers check the size before they
    // index. The result is a copy made under the lock.
    cv_.wait_for(lock, kWait, [&] { return accessLines_.size() >= n; });
    return accessLines_;
  }

  // Declared first and so destroyed last, after the members that were used on it.
  support::EventLoop loop_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  // Echoes the body after "hello ". The tests that care only about limits and connections keep
  // this one.
  std::function<void(const std::shared_ptr<Exchange>&)> handler = [](const auto& ex) {
    ex->reply(Reply{200, {{"Content-Type", "text/plain"}}, "hello " + ex->request().body});
  };
  std::vector<std::shared_ptr<Exchange>> held_;  // loop thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> accessLines_;
};

TEST_F(ServerFixture, AnswersAtOnceAndLater) {
  struct Case {
    std::string what;
    bool later;  // the handler answers from a later turn of the loop
  };
  // One handler serves both cases and picks the path by the X-Later header, so the server is the
  // same for both.
  handler = [this](const std::shared_ptr<Exchange>& ex) {
    if (ex->request().header("X-Later") == nullptr) {
      ex->reply(Reply{
          201, {{"X-Seen", ex->request().method + " " + ex->request().path}}, ex->request().body});
      return;
    }
    held_.push_back(ex);
    // The reply is sent from a timer, after the handler has returned; the captured pointer keeps
    // the exchange alive until then.
    loop_.addTimer(support::EventLoop::Clock::now() + 20ms, [ex] {
      ex->reply(Reply{202, {{"X-Seen", "later"}}, "late " + ex->request().body});
    });
  };
  start();
  for (const Case& c : std::vector<Case>{{"at once", false}, {"later", true}}) {
    SCOPED_TRACE(c.what);
    RawHttp conn(port_);
    // Two requests on one connection: keep-alive works on both paths.
    for (int i = 0; i < 2; ++i) {
      std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "text/plain"}};
      if (c.later) h.emplace_back("X-Later", "1");
      ASSERT_TRUE(conn.send(rawRequest("POST", "/p?q=1", h, "body" + std::to_string(i))));
      auto r = conn.response(kWait);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.later ? 202 : 201);
      EXPECT_EQ(r->body, (c.later ? "late body" : "body") + std::to_string(i));
      // The target sent was "/p?q=1", so this also shows that path leaves out the query.
      EXPECT_EQ(r->header("X-Seen"), c.later ? "later" : "POST /p");
    }
  }
}

TEST_F(ServerFixture, StreamsPiecesUntilTheEnd) {
  handler = [this](const std::shared_ptr<Exchange>& ex) {
    held_.push_back(ex);
    // Only the status and headers of this Reply are used: the body expected below holds the
    // written pieces and not "ignored".
    ex->startStream(Reply{200, {{"Content-Type", "text/event-stream"}}, "ignored"});
    ex->write("first\n");
    loop_.addTimer(support::EventLoop::Clock::now() + 20ms, [ex] {
      ex->write("second\n");
      ex->end();
    });
  };
  start();
  auto r = rawExchange(port_, rawRequest("GET", "/s", {}), kWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // The length is unknown when the headers go out, so the answer is chunked and end() marks its
  // close.
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "first\nsecond\n");
}

TEST_F(ServerFixture, ClientThatLeavesAWaitingAnswerIsNoticed) {
  // Atomic because the loop thread counts and the test thread reads.
  std::atomic<int> closedCalls{0};
  std::promise<void> closed;
  std::promise<void> reached;
  handler = [&](const std::shared_ptr<Exchange>& ex) {
    held_.push_back(ex);  // never answered while the client stays
    reached.set_value();
    ex->onClosed([&, ex] {
      // A promise can be set only once and throws the second time, so only the first call sets it;
      // a repeated call would be counted instead.
      if (closedCalls.fetch_add(1) == 0) closed.set_value();
      // Answers an exchange whose client is gone: the server has to take this without harm, as a
      // handler may finish at just that moment.
      ex->reply(Reply{200, {}, "too late"});
    });
  };
  start();
  {
    RawHttp conn(port_);
    ASSERT_TRUE(conn.send(rawRequest("POST", "/wait", {}, "x")));
    // Waits for the handler before the scope closes the connection. Otherwise the client could
    // leave before its request was being served, which is another case.
    ASSERT_EQ(reached.get_future().wait_for(kWait), std::future_status::ready);
  }
  ASSERT_EQ(closed.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(closedCalls.load(), 1);
}

// Rows with a status send everything at once and expect that answer. Rows with status 0 send bytes
// slowly and expect to be cut off.
TEST_F(ServerFixture, CapsAndDeadlines) {
  struct Case {
    std::string what;
    std::string request;  // sent at once
    std::string dribble;  // then one byte at a time, 100 ms apart, until cut off
    int status;           // 0: no answer, the connection is closed
  };
  HttpServerOptions opt;
  opt.maxHeaderBytes = 2048;
  opt.maxBodyBytes = 1000;
  opt.headerTimeout = 500ms;
  opt.bodyTimeout = 500ms;
  opt.idleTimeout = 1000ms;
  start(opt);
  const std::string bigHeader = rawRequest("GET", "/", {{"X-Big", std::string(3000, 'a')}});
  // The chunk size 3e9 is hexadecimal for 1001, one byte over the cap of 1000. The row with the
  // declared length sends no body, so it must be refused from the header alone.
  const std::vector<Case> cases = {
      {"header cap", bigHeader, "", 431},
      {"declared body over the cap", rawRequest("POST", "/", {{"Content-Length", "1001"}}), "",
       413},
      {"chunked body over the cap",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'b') + "\r\n0\r\n\r\n",
       "", 413},
      {"body at the cap", rawRequest("POST", "/", {}, std::string(1000, 'c')), "", 200},
      // What the library keeps beside the header cap leaves room to read a
      // body and to write the answer after headers that take nearly all of it.
      {"headers just under the cap, then a body at the cap",
       rawRequest("POST", "/", {{"X-Big", std::string(1900, 'a')}}, std::string(1000, 'c')), "",
       200},
      {"slow headers", "GET / HTTP/1.1\r\nHost: h\r\n", std::string(100, 'X'), 0},
      {"slow body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'y'), 0},
      {"slow request line", "", "GET /" + std::string(200, 'z'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttp conn(port_);
    ASSERT_TRUE(conn.send(c.request));
    if (c.status != 0) {
      auto r = conn.response(kWait);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      continue;
    }
    bool cut = false;
    // Bounded: the dribble is longer than any deadline above.
    for (char byte : c.dribble) {
      // closedWithin both sets the pace of 100 ms and notices the cut. Each byte comes well within
      // the 500 ms, so a deadline that started anew with every byte would never fire; it has to
      // cover the whole part.
      if (!conn.send(std::string(1, byte)) || conn.closedWithin(100ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut || conn.closedWithin(kWait));
    const std::string& got = conn.received(0, 0ms);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
  }
}

TEST_F(ServerFixture, AnAnswerTheClientDoesNotTakeIsCutOff) {
  // Far more than the sockets between the two can hold.
  const std::size_t kBig = 64u << 20;
  // The answer is 64 MiB, that is 67,108,864 bytes, handed over in one reply.
  handler = [&](const std::shared_ptr<Exchange>& ex) {
    ex->reply(Reply{200, {}, std::string(kBig, 'z')});
  };
  HttpServerOptions opt;
  opt.bodyTimeout = 500ms;
  start(opt);
  RawHttp conn(port_);
  ASSERT_TRUE(conn.send(rawRequest("GET", "/big", {})));
  // The client reads nothing until the server has given up on it.
  const std::vector<std::string> lines = accessLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  EXPECT_TRUE(conn.closedWithin(kWait));
  // Looks at what had arrived before the cut: some of the answer may be there, but not all of it.
  EXPECT_LT(conn.received(0, 0ms).size(), kBig);
}

TEST_F(ServerFixture, IdleConnectionIsClosedAndAnswersCanCloseTheirs) {
  HttpServerOptions opt;
  opt.idleTimeout = 1000ms;
  start(opt);
  {
    // Sends nothing at all, so only the idle deadline can end this connection.
    RawHttp idle(port_);
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closedWithin(kWait));
  }
  // From here on the server still accepts connections and answers, but announces "Connection:
  // close" and closes after the answer.
  onLoop([&] { server_->closeAfterAnswers(); });
  RawHttp conn(port_);
  ASSERT_TRUE(conn.send(rawRequest("GET", "/", {})));
  auto r = conn.response(kWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(conn.closedWithin(kWait));
}

TEST_F(ServerFixture, WritesOneAccessRecordPerRequest) {
  handler = [](const std::shared_ptr<Exchange>& ex) {
    ex->note("tool", "get_note");
    ex->reply(Reply{200, {}, "12345"});
  };
  start();
  auto r = rawExchange(port_, rawRequest("POST", "/mcp", {}, "abc"), kWait);
  ASSERT_TRUE(r.has_value());
  const std::vector<std::string> lines = accessLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The sizes count the bodies: "abc" gives in=3 and "12345" gives out=5. The tool field comes
  // from the handler's note().
  for (const char* part : {"level=INFO", "msg=\"http request\"", "method=POST", "path=/mcp",
                           "status=200", "in=3", "out=5", "tool=get_note"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // The duration differs from run to run, so only the field is checked. The leading space keeps it
  // from matching the end of a longer field name.
  EXPECT_NE(line.find(" ms="), std::string::npos) << line;
}

// The three addresses fail in different ways: the first is no address, the second has a part above
// 255, and the third is well formed but reserved for documentation, so no interface should have
// it. The loop is never run, so the failure has to come back from start() itself.
TEST(HttpServerStart, RefusesWhatItCannotBind) {
  support::EventLoop loop;
  for (const char* address : {"not-an-address", "256.1.1.1", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    HttpServerOptions opt;
    opt.address = address;
    auto s = HttpServer::start(loop, opt, [](const auto&) {});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(address), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace lorwick::transport
