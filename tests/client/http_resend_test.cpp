// HttpEngine on connections that the service ends: which requests go out
// again (and on which connection), the writes that never do, the idle
// connections that a dead one takes with it, and what such failures say.
// The fake service records each request it read, so the counts below are
// what reached the service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "client/http_engine.h"
#include "fakes/fake_service.h"
#include "fakes/loopback.h"

namespace lorwick::client {
namespace {

using fakes::FakeService;
using fakes::RecordedRequest;
using fakes::Reply;
using support::Context;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

EngineOptions direct() {
  EngineOptions opts;
  opts.timeout = 20s;
  opts.proxy = ProxyEnv{};
  return opts;
}

HttpRequest request(std::string method, std::string url, std::optional<std::string> body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A service whose connections each take one request well; a later request
// on the same connection is read and then met with `fault` (the connection
// ends without a reply), as when a server closes an idle connection just as
// the next request arrives.
class OneRequestPerConnection {
 public:
  explicit OneRequestPerConnection(FakeService& svc, Reply fault) {
    svc.fallback([this, fault](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (served_[r.connection]++ == 0) return Reply::text(200, "text/plain", "fine");
      return fault;
    });
  }

 private:
  std::mutex mu_;
  std::map<int, int> served_;
};

Reply closedAfterReading() {
  return Reply::rawBytes("");
}

// libcurl counts its own tries over a handle's whole life: left to itself, a
// handle that has met five closed connections gives up on the sixth at once
// ("tried 5 times before giving up") without trying at all.
TEST(Resend, EveryExchangeThatMeetsAClosedConnectionGetsItsOwnTry) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  OneRequestPerConnection script(svc, closedAfterReading());
  HttpEngine engine(direct());
  auto first = engine.perform(Context::background(), request("GET", svc.url() + "/n"));
  ASSERT_TRUE(first.has_value()) << first.error().error.message();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Each call finds the pooled connection, whose second request fails, and
    // goes out again on a new one, which it keeps for the next call.
    auto out = engine.perform(Context::background(), request("GET", svc.url() + "/n"));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
    EXPECT_EQ(out->body, "fine");
  }
  EXPECT_EQ(svc.connections(), 9);
  EXPECT_EQ(svc.requestCount(), 17u);
}

// The write counter: the service reads the request on a pooled connection,
// then the connection ends before any reply. Whether the request goes out
// again depends on its method alone.
TEST(Resend, WritesThatMayHaveReachedTheServiceAreNeverSentTwice) {
  struct Case {
    std::string method;
    std::string op;  // how the failure text names it
    std::optional<std::string> body;
    Reply fault;
    bool sentAgain;  // what differs: safe methods go out again once
    std::string text;
  };
  const std::string body = R"({"t":1})";
  const std::string closed = "the server closed the connection";
  const std::vector<Case> cases = {
      {"POST", "Post", body, closedAfterReading(), false, closed},
      {"PUT", "Put", body, closedAfterReading(), false, closed},
      {"PATCH", "Patch", body, closedAfterReading(), false, closed},
      {"DELETE", "Delete", std::nullopt, closedAfterReading(), false, closed},
      {"POST", "Post", body, Reply::resetConnection(), false,
       "recv failure: Connection reset by peer"},
      {"GET", "Get", std::nullopt, closedAfterReading(), true, ""},
      {"GET", "Get", std::nullopt, Reply::resetConnection(), true, ""},
      {"HEAD", "Head", std::nullopt, closedAfterReading(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.text.empty() ? "sent again" : c.text));
    FakeService svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    OneRequestPerConnection script(svc, c.fault);
    HttpEngine engine(direct());
    auto warm = engine.perform(Context::background(), request("GET", svc.url() + "/warm"));
    ASSERT_TRUE(warm.has_value()) << warm.error().error.message();

    auto out = engine.perform(Context::background(), request(c.method, svc.url() + "/w", c.body));
    std::size_t seen = 0;
    for (const auto& r : svc.requests()) seen += r.method == c.method && r.path() == "/w";
    if (c.sentAgain) {
      ASSERT_TRUE(out.has_value()) << out.error().error.message();
      EXPECT_EQ(out->status, 200);
      EXPECT_EQ(seen, 2u);
      EXPECT_EQ(svc.connections(), 2);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().stage, HttpFailure::Stage::kTransport);
      EXPECT_EQ(out.error().error.message(), c.op + " \"" + svc.url() + "/w\": " + c.text);
      EXPECT_EQ(seen, 1u);
    }
  }
}

// A safe request goes out again once, not for ever: when the new connection
// ends without a reply as well, the call fails.
TEST(Resend, ASafeRequestGoesOutAgainOnce) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  std::mutex mu;
  std::map<int, int> served;
  svc.fallback([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (r.path() == "/warm" && served[r.connection]++ == 0)
      return Reply::text(200, "text/plain", "fine");
    return closedAfterReading();
  });
  HttpEngine engine(direct());
  ASSERT_TRUE(engine.perform(Context::background(), request("GET", svc.url() + "/warm")));
  auto out = engine.perform(Context::background(), request("GET", svc.url() + "/gone"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error.message(),
            "Get \"" + svc.url() + "/gone\": the server closed the connection");
  std::size_t seen = 0;
  for (const auto& r : svc.requests()) seen += r.path() == "/gone";
  EXPECT_EQ(seen, 2u);
}

// The service restarts while three connections wait in the pool (it keeps
// their sockets, as a server behind a lost link does, and answers none of
// them again). The first call finds its connection dead and goes out again
// on a new one; the other two idle connections are not tried after that.
TEST(Resend, ADeadConnectionTakesTheIdleOnesWithIt) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  std::atomic<bool> restarted{false};
  std::mutex mu;
  std::condition_variable arrived;
  int warming = 0;
  std::map<int, int> afterRestart;  // requests read on each warm connection since
  svc.fallback([&](const RecordedRequest& r) {
    std::unique_lock lock(mu);
    if (r.connection <= 3 && restarted) {
      ++afterRestart[r.connection];
      return closedAfterReading();
    }
    if (!restarted) {
      // The warm-up calls are answered once all three are in, so that each
      // has a connection of its own (each connection has a thread here).
      ++warming;
      arrived.notify_all();
      arrived.wait_for(lock, kWait, [&] { return warming >= 3; });
    }
    return Reply::text(200, "text/plain", "fine");
  });
  HttpEngine engine(direct());
  std::vector<std::future<HttpOutcome>> warm;
  for (int i = 0; i < 3; ++i) {
    warm.push_back(std::async(std::launch::async, [&] {
      return engine.perform(Context::background(), request("GET", svc.url() + "/warm"));
    }));
  }
  for (auto& w : warm) {
    ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(w.get().has_value());
  }
  ASSERT_EQ(svc.connections(), 3);
  restarted = true;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto out = engine.perform(Context::background(), request("GET", svc.url() + "/n"));
    ASSERT_TRUE(out.has_value()) << out.error().error.message();
  }
  std::lock_guard lock(mu);
  int tried = 0;
  for (const auto& [conn, n] : afterRestart) tried += n;
  EXPECT_EQ(tried, 1) << "idle connections tried after the first died";
  EXPECT_EQ(svc.connections(), 4);
}

// A server that reads what a client sends first (a TLS hello) and ends the
// connection with its own end of stream, never answering; it closes its
// socket once the client has closed its end, so no reset follows.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = fakes::listenOnLoopback(8, port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      // Bounded: the test makes one connection; each wait is short.
      for (int i = 0; i < 100 && !stop_; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        ::shutdown(c, SHUT_WR);
        for (int j = 0; j < 20 && ::poll(&in, 1, 100) >= 0; ++j) {
          if ((in.revents & POLLIN) != 0 && ::read(c, buf, sizeof buf) <= 0) break;
        }
        ::close(c);
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ResendTexts, TlsToAServerThatHangsUpNamesOpenSslWithoutATrailingSpace) {
  ClosingServer server;
  ASSERT_NE(server.port(), 0);
  FakeService tls(FakeService::Options{.tls = true});
  ASSERT_TRUE(tls.ok()) << tls.error();
  EngineOptions opts = direct();
  opts.caFile = tls.caFile();
  HttpEngine engine(opts);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto out = engine.perform(Context::background(), request("GET", url));
  ASSERT_FALSE(out.has_value());
  const std::string text = out.error().error.message();
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(text, "Get \"" + url + "\": OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to " +
                      where);
}

TEST(ResendTexts, AProxyThatWantsCredentialsSaysSoAndNamesTheVariable) {
  struct Case {
    std::string url;  // https goes through a tunnel, http straight to the proxy
    std::string variable;
  };
  const std::vector<Case> cases = {{"https://kb.test/api/v1/ping", "HTTPS_PROXY"},
                                   {"http://kb.test/api/v1/ping", "HTTP_PROXY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeService proxy;
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    proxy.fallback([](const RecordedRequest&) {
      return Reply::text(407, "text/plain", "who are you?")
          .with("Proxy-Authenticate", "Basic realm=\"proxy\"");
    });
    EngineOptions opts = direct();
    opts.proxy = ProxyEnv{proxy.url(), proxy.url(), ""};
    HttpEngine engine(opts);
    auto out = engine.perform(Context::background(), request("GET", c.url));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().error.message(),
              "Get \"" + c.url + "\": the proxy requires authentication (HTTP 407): put its user " +
                  "name and password in " + c.variable + ", as http://user:password@host:port");
    EXPECT_EQ(proxy.requestCount(), 1u);
  }
}

}  // namespace
}  // namespace lorwick::client
