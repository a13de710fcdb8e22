// A loopback stand-in for the knowledge-base service, for tests and
// benchmarks: a small HTTP/1.1 server (optionally over TLS) on 127.0.0.1 (or
// 127.0.0.2, to play "another host") and an ephemeral port. It records every
// request and answers with scripted replies, including the broken ones a real
// network produces: replies that never come, bodies cut short, reset
// connections, raw bytes, gzip bodies, slow answers and redirect chains.
//
// Choosing a reply, for each request in turn:
//   1. a route whose method (or "" for any) and path match: the path is the
//      request target without its query (a route path containing "?" must
//      match the whole target instead);
//   2. otherwise the next reply queued with enqueue();
//   3. otherwise the fallback handler, or 404 "no route" without one.
//
// Example:
//   FakeService svc;
//   svc.on("GET", "/api/v1/ping", Reply::json(200, R"({"ok":true})"));
//   ... make calls against svc.url() ...
//   ASSERT_TRUE(svc.waitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(svc.requests()[0].header("Authorization"), "Bearer k");
//
// Lifetime: the destructor stops the service, ends every held ("hang")
// connection and waits for all its threads; delays and held connections end
// early when it runs, so a test never waits on them longer than it lives.
// SIGPIPE is ignored from the first service on (as the program itself does).
//
// Thread safety: every member function may be called from any thread,
// also while requests are being served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lorwick::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // raw request target, query included
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // as received, in order
  std::string body;     // de-chunked when sent chunked
  int connection = 0;   // serial number of the connection it came on (from 1)

  // The target without its query.
  std::string path() const;
  // First value of a header (name matched ignoring case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
  // How the reply ends after its headers and (part of its) body.
  enum class Ending {
    kComplete,  // the whole body; the connection stays open for more requests
    kClose,     // `bodyBytes` of the body, then the connection is closed
    kReset,     // `bodyBytes` of the body, then the connection is reset (RST)
    kHang,      // `bodyBytes` of the body, then nothing until the client leaves
  };

  int status = 200;
  HeaderList headers;  // Content-Length is added unless given or chunked
  std::string body;
  bool gzip = false;        // send `body` gzip-encoded with Content-Encoding: gzip
  bool chunked = false;     // send with Transfer-Encoding: chunked
  bool sendHeaders = true;  // false: nothing at all is sent before the ending
  Ending ending = Ending::kComplete;
  std::size_t bodyBytes = 0;           // for the endings other than kComplete
  std::chrono::milliseconds delay{0};  // wait before sending anything
  std::optional<std::string> raw;      // send exactly these bytes instead, then the ending

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string contentType, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply empty(int status);
  // No status line ever comes; the connection stays open.
  static Reply neverAnswer();
  // The headers (with the full Content-Length) and `sent` bytes of `body`,
  // then the connection closes.
  static Reply truncated(std::string body, std::size_t sent);
  // The connection is reset before anything is sent.
  static Reply resetConnection();
  // The headers and `sent` bytes of `body`, then silence.
  static Reply stallBody(std::string body, std::size_t sent);
  // Garbage instead of HTTP; the connection closes afterwards.
  static Reply rawBytes(std::string bytes);

  Reply& with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The gzip form of `data` (stored deflate blocks): valid gzip whose size is
// a little more than the data's.
std::string gzipStored(std::string_view data);

class FakeService {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // "127.0.0.2" plays another host
    bool tls = false;                   // HTTPS with testCertificate()
    // Accept connections but never read from them or answer (connection and
    // handshake tests).
    bool acceptOnly = false;
  };

  FakeService();
  explicit FakeService(Options opts);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // False (with error()) when the service could not start.
  bool ok() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  const std::string& address() const { return opts_.address; }
  // "http://127.0.0.1:PORT" or "https://...".
  std::string url() const;
  // The CA file that verifies this service (TLS mode).
  std::string caFile() const;

  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void enqueue(Reply reply);
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits (at most `timeout`) until at least `n` requests were recorded.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Held replies (neverAnswer, stallBody) whose client closed the
  // connection: exchanges it abandoned.
  int abandoned() const;
  // Waits (at most `timeout`) until at least `n` held replies were abandoned.
  bool waitForAbandoned(int n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Waits (at most `timeout`) until at least `n` connections were accepted.
  bool waitForConnections(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  class Conn;

  void acceptLoop();
  void serve(int fd, int serial);
  Reply choose(const RecordedRequest& req);
  // Waits until `fd` is readable (or closed); false when the service stops
  // first.
  bool waitReadable(int fd) const;
  // Sleeps for `d` unless the service stops first.
  void pause(std::chrono::milliseconds d) const;

  Options opts_;
  std::string error_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::shared_ptr<void> tls_;  // TlsServer, in TLS mode

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::deque<Reply> queue_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  int abandoned_ = 0;
  std::map<int, std::thread> workers_;  // by connection serial
  std::vector<int> finished_;           // workers that are done, to be joined
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace lorwick::fakes
