#include "sandbox/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lorwick::sandbox {

namespace {

// Paths longer than this are refused before routing: nothing of the API
// comes close, and the router's pattern matching should never see one.
constexpr std::size_t kMaxPathBytes = 2048;
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

void send(httplib::Response& res, const ApiResponse& r) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  res.set_content(r.body, r.contentType);
}

// Faults that the HTTP library detects before a request reaches the API.
Fault transportFault(int status) {
  switch (status) {
    case 413:
      return Fault{413, "payload_too_large", "the request body is larger than 8 MiB", {}, {}};
    case 414:
      return Fault{414, "uri_too_long", "the request path is too long", {}, {}};
    case 404:
      return Fault{404, "not_found", "no such endpoint", "the API lives under /api/v1", {}};
    default:
      return Fault{status,
                   status >= 500 ? "internal" : "bad_request",
                   status >= 500 ? "the sandbox failed to answer" : "the request is malformed",
                   {},
                   {}};
  }
}

// Runs each connection on a worker thread, starting another whenever none is
// idle. The library's own pool has a fixed size, and a keep-alive connection
// holds its worker until it goes idle for the keep-alive timeout: a client
// that keeps many connections open (lorwick-mcp keeps up to 100) would have
// its other requests wait for a worker in waves. Workers are kept once
// started, so the pool is as large as the most connections ever open at once,
// up to a limit past which connections wait for a worker.
class GrowingPool final : public httplib::TaskQueue {
 public:
  static constexpr std::size_t kMaxWorkers = 1024;

  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && workers_.size() < kMaxWorkers) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // No thread to give: the connection waits for a busy worker.
        }
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Queued connections are served before the pool stops.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Store& store, ApiOptions options) : api(store, std::move(options)) {}
  Api api;
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::atomic<int> port{0};
  int listener = -1;  // the listening socket, once bound
  bool stopped = false;
};

HttpServer::HttpServer(Store& store, ApiOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

int HttpServer::port() const {
  return impl_->port.load();
}

support::Result<int> HttpServer::start(int port) {
  Impl& im = *impl_;
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) {
    ApiRequest a;
    a.method = req.method;
    a.path = req.path;
    for (const auto& [k, v] : req.params) a.query.emplace_back(k, v);
    if (req.has_header("Authorization")) a.authorization = req.get_header_value("Authorization");
    if (req.has_header("If-Match")) a.ifMatch = req.get_header_value("If-Match");
    a.host = req.get_header_value("Host");
    a.body = req.body;
    send(res, im.api.handle(a));
  };
  im.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() <= kMaxPathBytes) return httplib::Server::HandlerResponse::Unhandled;
    send(res, Api::error(transportFault(414)));
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every method goes to the API's own router; the pattern only ever sees
  // paths of bounded length.
  im.server.Get(".*", handler);
  im.server.Post(".*", handler);
  im.server.Put(".*", handler);
  im.server.Patch(".*", handler);
  im.server.Delete(".*", handler);
  im.server.Options(".*", handler);
  // Error replies that the library makes itself get the API's error shape.
  im.server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send(res, Api::error(transportFault(res.status)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  im.server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, Api::error(transportFault(500)));
      });
  // Address reuse lets a restarted sandbox take its port back at once; port
  // sharing (the library's default) is left off, so a port that another
  // server holds is refused instead of silently split between the two.
  im.server.set_socket_options([&im](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    im.listener = sock;
  });
  // A reply goes out as two writes (headers, then body); with Nagle's
  // algorithm the second waits for the client's delayed ACK, some 40 ms per
  // keep-alive request. Accepted connections inherit this from the listener.
  im.server.set_tcp_nodelay(true);
  im.server.set_payload_max_length(kMaxBodyBytes);
  im.server.set_keep_alive_max_count(100);
  im.server.set_keep_alive_timeout(2);
  im.server.new_task_queue = [] { return new GrowingPool; };

  int bound = port == 0 ? im.server.bind_to_any_port("127.0.0.1")
                        : (im.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return support::fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // The library listens with a backlog of 5: a burst of new connections
  // (a client that fans out many calls at once) overflows it, and each
  // connection refused that way waits a second or more for its SYN to be
  // sent again. Listening again only changes the backlog.
  if (im.listener >= 0) (void)::listen(im.listener, SOMAXCONN);
  im.port = bound;
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  // stop() only reaches a server whose loop has begun; wait for that, so a
  // stop() right after start() is never lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!im.server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!im.server.is_running()) {
    im.server.stop();
    return support::fail("the HTTP server did not start");
  }
  return bound;
}

void HttpServer::stop() {
  Impl& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.stopped) return;
  im.stopped = true;
  im.server.stop();
  if (im.thread.joinable()) im.thread.join();
}

}  // namespace lorwick::sandbox
