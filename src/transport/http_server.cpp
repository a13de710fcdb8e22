/*
 * Drives libmicrohttpd from the event loop and turns its callbacks into exchanges for the handler.
 * Each run of the library may call `access`, which gathers a request, hands it over, and then
 * queues the answer or suspends the connection until one is given. `completed` logs the request
 * and lets go of the exchange. A Conn lives as long as its connection and an ExchangeImpl at least
 * as long as its request; while both exist they point at each other, and whichever ends first
 * clears the other's pointer.
 */
#include "transport/http_server.h"

#include <microhttpd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "support/platform.h"

namespace lorwick::transport {

namespace {

using Clock = std::chrono::steady_clock;
using support::EventLoop;
using support::platform::SocketHandle;

// Headers the library adds or needs; an endpoint's own never replace them.
bool libraryHeader(std::string_view name) {
  return sameHeaderName(name, "Content-Length") || sameHeaderName(name, "Transfer-Encoding") ||
         sameHeaderName(name, "Date");
}

// The library's pool holds the request line and headers, and the answer's
// headers: what the header cap allows, and a little room for the rest. Every
// open connection holds a pool, which the library clears in full after each
// request, so the room is small: 1,000 idle keep-alive connections hold
// about 18 MB at the default cap (bench/http_ratio.sh, idle).
constexpr std::size_t kPoolSlack = 2 * 1024;
// A stream's pieces are handed to the library in blocks of this size.
constexpr std::size_t kStreamBlock = 16 * 1024;

// Rounds up to the library's unit, so a timeout is never shortened: 1,200 ms becomes 2 s. The
// floor of 1 matters because the library takes 0 as no timeout at all.
unsigned wholeSeconds(std::chrono::milliseconds d) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999));
  return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, s.count()));
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The pointer leads into `headers`, so it holds only while that list is unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) return &v;
  }
  return nullptr;
}

std::size_t Request::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return sameHeaderName(h.first, name);
  }));
}

struct Conn;
struct ExchangeImpl;

// The library and the loop callbacks hold this object's plain address, so it must stay in place on
// the heap until the daemon has stopped.
struct HttpServer::Impl {
  Impl(EventLoop& l, HttpServerOptions o, HttpHandler h)
      : loop(l),
        opt(std::move(o)),
        handler(std::move(h)),
        alarm(l, [this] { run(); }),
        turnEnd(l, [this] { run(); }) {}

  EventLoop& loop;
  HttpServerOptions opt;
  HttpHandler handler;
  MHD_Daemon* daemon = nullptr;
  SocketHandle epollFd = 0;
  std::uint16_t port = 0;
  EventLoop::Alarm alarm;
  EventLoop::TurnEnd turnEnd;
  bool running = false;   // inside MHD_run
  bool stopping = false;  // the daemon is being stopped
  bool closeAfter = false;
  std::unordered_set<Conn*> conns;
  std::size_t answering = 0;  // exchanges handed to the handler, not yet done

  // Runs the library: what is ready, then its next timeout as the alarm.
  void run() {
    // The handler is called from within MHD_run, so a nested call must not enter the library a
    // second time.
    if (daemon == nullptr || running) return;
    running = true;
    MHD_run(daemon);
    running = false;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // Asked after the run, since the run may change what is due next. The wait is capped at an
    // hour; waking too early costs only one run, which asks again.
    if (MHD_get_timeout(daemon, &ms) == MHD_YES) {
      alarm.set(Clock::now() +
                std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 3'600'000)));
    } else {
      alarm.clear();
    }
  }
  // Runs the library at the end of this turn of the loop (a resumed
  // connection is only picked up by the next run).
  void runSoon() { turnEnd.queue(); }

  void logAccess(const ExchangeImpl& ex, int status, const char* error);

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* data, size_t* size, void** state);
  static void completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode toe);
  static void connection(void* cls, MHD_Connection* c, void** socketState,
                         MHD_ConnectionNotificationCode code);
  static void* uriLogged(void* cls, const char* uri, MHD_Connection* c);
  static void libraryLog(void* cls, const char* fmt, va_list ap);
};

// One connection, as the library keeps it (its socket context).
struct Conn {
  HttpServer::Impl* srv = nullptr;
  MHD_Connection* mhd = nullptr;
  SocketHandle fd = 0;
  EventLoop::TimerId timer = 0;
  // Set by `access` and cleared by `completed`, so it is null between the requests of a kept-alive
  // connection.
  ExchangeImpl* current = nullptr;
  bool suspended = false;
  bool watched = false;  // the loop watches fd for the client going away

  // Cuts the connection off at `when` unless the deadline moves first.
  void deadline(std::optional<Clock::time_point> when) {
    // There is one timer per connection, so each new deadline replaces the previous one, and
    // nullopt just cancels it.
    if (timer != 0) srv->loop.cancelTimer(timer);
    timer = 0;
    if (!when) return;
    timer = srv->loop.addTimer(*when, [this] {
      // The id is spent once the timer fires; clearing it keeps a later deadline() from cancelling
      // it.
      timer = 0;
      // The library sees the end on its next read and closes the
      // connection itself.
      support::platform::shutdownSocket(fd);
      srv->runSoon();
    });
  }

  void suspend();
  void resume() {
    // An answer given while the handler is still running finds the connection not yet suspended.
    // Nothing is needed then: `access` sees the answer as soon as the handler returns.
    if (!suspended) return;
    // The watch ends before the library takes up the socket again, so the two do not both react to
    // it.
    stopWatching();
    suspended = false;
    MHD_resume_connection(mhd);
    srv->runSoon();
  }
  void stopWatching() {
    if (!watched) return;
    watched = false;
    srv->loop.unwatch(fd);
  }
};

struct ExchangeImpl final : Exchange {
  // The usual path runs through these in order. A request refused on its headers alone skips
  // kBody. From kDone on, reply(), startStream() and write() do nothing.
  enum class Phase { kHeaders, kBody, kCall, kAnswered, kDone };

  HttpServer::Impl* srv = nullptr;
  Conn* conn = nullptr;                // null once the library is done with the request
  // A reference to itself, which keeps the object alive while the library holds only a plain
  // pointer. `completed` must move it out, or the exchange would never be freed.
  std::shared_ptr<ExchangeImpl> keep;  // held until the library is done
  Request req;
  Phase phase = Phase::kHeaders;
  bool handed = false;    // given to the handler
  bool overflow = false;  // the body passed the cap; the rest is dropped
  Clock::time_point began = Clock::now();
  std::size_t bytesIn = 0;
  std::size_t bytesOut = 0;
  // Zero until queue() has handed an answer to the library, so it also serves answered().
  int status = 0;
  HeaderList notes;

  // The answer, given and not yet handed to the library.
  std::optional<Reply> pending;
  bool streaming = false;
  // The stream: pieces written and not yet taken, whether it has ended, and
  // whether the library waits (suspended) for the next piece.
  std::string streamBuf;
  bool streamEnded = false;
  bool readerWaiting = false;

  bool closed = false;
  std::vector<std::function<void()>> onClose;

  const Request& request() const override { return req; }

  // `pending` covers the time from reply() to queue(), `status` the time after it.
  bool answered() const { return pending.has_value() || status != 0; }

  void reply(Reply r) override {
    if (answered() || phase == Phase::kDone) return;
    pending = std::move(r);
    if (conn != nullptr) conn->resume();
  }
  void startStream(Reply head) override {
    if (answered() || phase == Phase::kDone) return;
    head.body.clear();
    pending = std::move(head);
    streaming = true;
    if (conn != nullptr) conn->resume();
  }
  void write(std::string piece) override {
    if (!streaming || streamEnded || phase == Phase::kDone) return;
    streamBuf += piece;
    wakeReader();
  }
  void end() override {
    if (!streaming || streamEnded) return;
    streamEnded = true;
    wakeReader();
  }
  // Resumes only a connection that read() has suspended. Pieces written before the head is queued,
  // or while the library is busy sending, just gather in streamBuf for the next read.
  void wakeReader() {
    if (readerWaiting && conn != nullptr) {
      readerWaiting = false;
      conn->resume();
    }
  }
  void onClosed(std::function<void()> fn) override {
    if (closed) {
      fn();
      return;
    }
    if (phase == Phase::kDone) return;  // served in full
    onClose.push_back(std::move(fn));
  }
  void note(std::string_view key, std::string value) override {
    notes.emplace_back(std::string(key), std::move(value));
  }

  void markClosed() {
    if (closed) return;
    closed = true;
    // The list is moved out before it is walked. A callback that registers another one finds
    // `closed` set and has it run at once, so the list being walked does not change.
    auto fns = std::move(onClose);
    onClose.clear();
    for (auto& fn : fns) fn();
  }

  // Hands the given answer to the library.
  MHD_Result queue(MHD_Connection* c) {
    Reply r = std::move(*pending);
    pending.reset();
    MHD_Response* resp = nullptr;
    if (streaming) {
      // The response gets a reference of its own, so read() has a live exchange even after
      // `completed` has dropped `keep`. The free callback gives it back; if no response was made,
      // that callback never runs and the reference is deleted here.
      auto* hold = new std::shared_ptr<ExchangeImpl>(keep);
      resp = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, kStreamBlock, &ExchangeImpl::read, hold,
          [](void* p) { delete static_cast<std::shared_ptr<ExchangeImpl>*>(p); });
      if (resp == nullptr) delete hold;
    } else {
      // For a whole reply the access record shows the size of the body, not how much of it the
      // client took.
      bytesOut = r.body.size();
      // The library sends straight from this buffer without copying it, so the text moves to the
      // heap and lives until the response is freed.
      auto* body = new std::string(std::move(r.body));
      resp = MHD_create_response_from_buffer_with_free_callback_cls(
          body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
      if (resp == nullptr) delete body;
    }
    if (resp == nullptr) return MHD_NO;
    for (const auto& [name, value] : r.headers) {
      if (!libraryHeader(name)) MHD_add_response_header(resp, name.c_str(), value.c_str());
    }
    if (srv->closeAfter) MHD_add_response_header(resp, "Connection", "close");
    status = r.status;
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
    // This drops only the reference held here; a queued response is kept by the library until it
    // is sent.
    MHD_destroy_response(resp);
    phase = Phase::kAnswered;
    // A stream gets no deadline here, because it may rightly stay silent for long between two
    // pieces.
    if (conn != nullptr && !streaming) conn->deadline(Clock::now() + srv->opt.bodyTimeout);
    return ok;
  }

  static ssize_t read(void* cls, uint64_t, char* buf, size_t max) {
    ExchangeImpl& ex = **static_cast<std::shared_ptr<ExchangeImpl>*>(cls);
    // Waiting bytes go out before the end is looked at, so an end() right after a write() loses
    // nothing. If 40,000 bytes wait and the library offers 16,384 at a time, three calls take
    // 16,384, 16,384 and 7,232.
    if (!ex.streamBuf.empty()) {
      const std::size_t n = std::min(max, ex.streamBuf.size());
      std::memcpy(buf, ex.streamBuf.data(), n);
      ex.streamBuf.erase(0, n);
      ex.bytesOut += n;
      return static_cast<ssize_t>(n);
    }
    // While the server stops, the stream must end here: suspending again would undo the resume
    // done by the destructor.
    if (ex.streamEnded || ex.conn == nullptr || ex.srv->stopping)
      return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send yet: the library waits, suspended, for the next piece.
    ex.readerWaiting = true;
    ex.conn->suspend();
    return 0;
  }
};

void Conn::suspend() {
  if (suspended) return;
  suspended = true;
  MHD_suspend_connection(mhd);
  // The library does not look at a suspended connection; whether its
  // client goes away is watched here.
  watched = srv->loop.watch(fd, EventLoop::kRead, [this](int) {
    // The watch serves for one event. Unread bytes or a closed peer leave the socket readable, so
    // a watch left in place could fire over and over.
    stopWatching();
    if (!support::platform::peerClosed(fd)) return;  // bytes wait instead: can tell no more
    // This only tells the endpoint. The connection stays suspended until an answer, a further
    // piece or end() resumes it.
    if (current != nullptr) current->markClosed();
  });
}

void HttpServer::Impl::logAccess(const ExchangeImpl& ex, int status, const char* error) {
  if (!opt.accessLog) return;
  // Time counts from the creation of the exchange, when the headers were complete, so waiting for
  // the headers is not included. A status of 0 in the record means that no answer was queued.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.began);
  const std::string statusText = std::to_string(status);
  const std::string msText = std::to_string(ms.count());
  const std::string inText = std::to_string(ex.bytesIn);
  const std::string outText = std::to_string(ex.bytesOut);
  std::vector<support::Attr> attrs = {{"method", ex.req.method},
                                      {"path", ex.req.path},
                                      {"status", statusText},
                                      {"ms", msText},
                                      {"in", inText},
                                      {"out", outText}};
  for (const auto& [k, v] : ex.notes) attrs.push_back({k, v});
  if (error != nullptr) attrs.push_back({"error", error});
  opt.accessLog->logRange(support::Level::kInfo, "http request", attrs.data(),
                          attrs.data() + attrs.size());
}

void* HttpServer::Impl::uriLogged(void*, const char*, MHD_Connection* c) {
  // The request line has arrived: the headers have headerTimeout from here.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    auto* conn = static_cast<Conn*>(info->socket_context);
    conn->deadline(Clock::now() + conn->srv->opt.headerTimeout);
  }
  // The library uses this value as the first state of the request, and `access` knows a new
  // request by its null state, so it must stay null.
  return nullptr;
}

void HttpServer::Impl::connection(void* cls, MHD_Connection* c, void** socketState,
                                  MHD_ConnectionNotificationCode code) {
  auto* srv = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn();
    conn->srv = srv;
    conn->mhd = c;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) conn->fd = static_cast<SocketHandle>(info->connect_fd);
    conn->deadline(Clock::now() + srv->opt.idleTimeout);
    srv->conns.insert(conn);
    *socketState = conn;
    return;
  }
  auto* conn = static_cast<Conn*>(*socketState);
  if (conn == nullptr) return;
  *socketState = nullptr;
  // The timer and the watch would otherwise call into a deleted Conn.
  conn->deadline(std::nullopt);
  conn->stopWatching();
  // The endpoint may hold the exchange for longer than the connection lasts; a null here makes its
  // later calls leave the connection alone.
  if (conn->current != nullptr) conn->current->conn = nullptr;
  srv->conns.erase(conn);
  delete conn;
}

// Called several times for a request: when the headers are complete, for each piece of the body,
// once with a size of zero at its end, and again after a suspended connection is resumed. `*state`
// carries the exchange from call to call.
MHD_Result HttpServer::Impl::access(void* cls, MHD_Connection* c, const char* url,
                                    const char* method, const char*, const char* data, size_t* size,
                                    void** state) {
  auto* srv = static_cast<Impl*>(cls);
  if (srv->stopping) return MHD_NO;
  auto* ex = static_cast<ExchangeImpl*>(*state);
  if (ex == nullptr) {
    // The headers are complete.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* conn = info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
    if (conn == nullptr) return MHD_NO;
    auto owned = std::make_shared<ExchangeImpl>();
    ex = owned.get();
    ex->keep = std::move(owned);
    ex->srv = srv;
    ex->conn = conn;
    conn->current = ex;
    *state = ex;
    ex->req.method = method;
    ex->req.path = url;
    MHD_get_connection_values_n(
        c, MHD_HEADER_KIND,
        [](void* p, MHD_ValueKind, const char* k, size_t kn, const char* v, size_t vn) {
          static_cast<Request*>(p)->headers.emplace_back(std::string(k, kn),
                                                         v != nullptr ? std::string(v, vn) : "");
          return MHD_YES;
        },
        &ex->req);
    const MHD_ConnectionInfo* hs =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (hs != nullptr && hs->header_size > srv->opt.maxHeaderBytes) {
      ex->pending = Reply{
          431, {{"Content-Type", "text/plain; charset=utf-8"}}, "request headers too large\n"};
      ex->phase = ExchangeImpl::Phase::kCall;
      // The handler never sees this request. `handed` stays false, so `completed` leaves the
      // `answering` count alone.
      return ex->queue(c);
    }
    if (const std::string* length = ex->req.header("Content-Length")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      // A length equal to the cap passes, and one byte more is refused. A number too large for
      // strtoull comes back as its maximum and is refused too. Text without digits is left to the
      // count of the bytes that arrive.
      if (end != length->c_str() && n > srv->opt.maxBodyBytes) {
        ex->pending =
            Reply{413, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body too large\n"};
        ex->phase = ExchangeImpl::Phase::kCall;
        return ex->queue(c);
      }
    }
    ex->phase = ExchangeImpl::Phase::kBody;
    conn->deadline(Clock::now() + srv->opt.bodyTimeout);
    return MHD_YES;
  }

  if (ex->phase == ExchangeImpl::Phase::kBody) {
    // Setting `*size` to zero below tells the library that the whole piece was taken; bytes left
    // in the count would be offered again.
    if (*size > 0) {
      ex->bytesIn += *size;
      // Checked before appending, so the kept body never exceeds the cap. With a cap of 10 and two
      // pieces of 6, the second would make 12: the body is dropped, and later pieces only add to
      // bytesIn. The 413 waits for the end of the body.
      if (!ex->overflow && ex->req.body.size() + *size > srv->opt.maxBodyBytes) {
        ex->overflow = true;
        ex->req.body.clear();
        ex->req.body.shrink_to_fit();
      }
      if (!ex->overflow) ex->req.body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    // The body is complete.
    ex->phase = ExchangeImpl::Phase::kCall;
    // No deadline runs while the handler works on its answer; queue() sets the next one for a
    // whole reply.
    if (ex->conn != nullptr) ex->conn->deadline(std::nullopt);
    if (ex->overflow) {
      ex->pending =
          Reply{413, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body too large\n"};
      return ex->queue(c);
    }
    // The handler may answer before it returns, or keep a copy of this pointer and answer on a
    // later turn of the loop.
    const std::shared_ptr<ExchangeImpl> hold = ex->keep;
    ex->handed = true;
    ++srv->answering;
    srv->handler(hold);
  }

  if (ex->phase != ExchangeImpl::Phase::kCall) return MHD_YES;
  // Reached both right after the handler and on the call that follows a resume, so immediate and
  // late answers take the same path.
  if (ex->pending) return ex->queue(c);
  // The answer comes later: the connection waits, suspended.
  if (ex->conn != nullptr) ex->conn->suspend();
  return MHD_YES;
}

void HttpServer::Impl::completed(void* cls, MHD_Connection*, void** state,
                                 MHD_RequestTerminationCode toe) {
  auto* srv = static_cast<Impl*>(cls);
  auto* ex = static_cast<ExchangeImpl*>(*state);
  if (ex == nullptr) return;
  *state = nullptr;
  const char* error = nullptr;
  switch (toe) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      break;
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      error = "timeout";
      break;
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      error = "shutdown";
      break;
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      error = "client closed";
      break;
    default:
      error = "connection failed";
      break;
  }
  // The record is written before the close callbacks below run, so a note that one of them adds
  // comes too late for it.
  srv->logAccess(*ex, ex->status, error);
  Conn* conn = ex->conn;
  if (ex->handed) --srv->answering;
  // Set before any close callback runs, so that a reply() or write() made from one is ignored and
  // does not touch the connection.
  ex->phase = ExchangeImpl::Phase::kDone;
  ex->conn = nullptr;
  if (conn != nullptr) {
    conn->current = nullptr;
    // A kept-alive connection now has idleTimeout to send its next request line. If it closes
    // instead, `connection` cancels this timer.
    conn->deadline(Clock::now() + srv->opt.idleTimeout);
  }
  // Breaks the exchange's reference to itself, while the local one keeps it alive to the end of
  // this function.
  const std::shared_ptr<ExchangeImpl> hold = std::move(ex->keep);
  // Any ending but a full one sets `closed`, even with no callback registered, so that a later
  // onClosed() runs its function at once.
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) hold->markClosed();
  // After a full answer the callbacks are dropped without being run. This also frees what they
  // captured, which may be a reference to this very exchange.
  hold->onClose.clear();
}

void HttpServer::Impl::libraryLog(void* cls, const char* fmt, va_list ap) {
  auto* srv = static_cast<Impl*>(cls);
  if (!srv->opt.logger || !srv->opt.logger->enabled(support::Level::kDebug)) return;
  // Longer messages are cut to 511 characters and the terminating null.
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buf, sizeof buf, fmt, ap);
#pragma GCC diagnostic pop
  std::string_view text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  srv->opt.logger->debug("http library", {{"text", text}});
}

support::Result<std::unique_ptr<HttpServer>> HttpServer::start(EventLoop& loop,
                                                               HttpServerOptions options,
                                                               HttpHandler handler) {
  // Built before `options` is moved from, since the failure messages below still need it.
  const std::string where = fmt::format("{}:{}", options.address, options.port);
  const auto addr = support::platform::socketAddress(options.address, options.port);
  if (!addr) return support::fail(fmt::format("listen on {}: not a numeric IP address", where));
  auto impl = std::make_unique<Impl>(loop, std::move(options), std::move(handler));
  Impl* srv = impl.get();

  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // The IPv6 wildcard "::" takes IPv4 clients as well; a specific IPv6 address takes IPv6 only.
  if (addr->ipv6) flags |= addr->any ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
  // At the default cap this is 16,384 + 2,048 = 18,432 bytes, so headers slightly over the cap can
  // still be parsed and get their 431 from `access`.
  const std::size_t pool = srv->opt.maxHeaderBytes + kPoolSlack;
  // The options are variadic and the compiler does not convert them, so each value must already
  // have the type the library reads: size_t for the pool, unsigned for the connection limit and
  // the timeout. The logger comes first so that it also receives complaints about the options
  // after it.
  srv->daemon = MHD_start_daemon(
      flags, srv->opt.port, nullptr, nullptr, &Impl::access, srv, MHD_OPTION_EXTERNAL_LOGGER,
      &Impl::libraryLog, srv, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(addr->bytes.data()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      pool, MHD_OPTION_CONNECTION_LIMIT, srv->opt.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      wholeSeconds(srv->opt.idleTimeout), MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, srv,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::connection, srv, MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::uriLogged, srv, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
      MHD_OPTION_END);
  if (srv->daemon == nullptr) {
    return support::fail(fmt::format(
        "listen on {}: the address cannot be bound (in use, or not this machine's)", where));
  }
  const MHD_DaemonInfo* ep = MHD_get_daemon_info(srv->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(srv->daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (ep == nullptr || bound == nullptr) {
    // No HttpServer exists yet whose destructor would stop the daemon, so each failure from here
    // on has to stop it before Impl is freed.
    MHD_stop_daemon(srv->daemon);
    srv->daemon = nullptr;
    return support::fail(
        fmt::format("listen on {}: the server library gives no epoll descriptor", where));
  }
  srv->epollFd = static_cast<SocketHandle>(ep->epoll_fd);
  srv->port = bound->port;
  if (!loop.watch(srv->epollFd, EventLoop::kRead, [srv](int) { srv->run(); })) {
    MHD_stop_daemon(srv->daemon);
    srv->daemon = nullptr;
    return support::fail(fmt::format("listen on {}: the loop cannot watch the server", where));
  }
  // The first run also sets the alarm for the library's first timeout.
  srv->runSoon();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Impl& srv = *impl_;
  if (srv.daemon == nullptr) return;
  // Set before the library runs again: from here `access` refuses requests and read() ends its
  // stream instead of suspending.
  srv.stopping = true;
  srv.loop.unwatch(srv.epollFd);
  // The library must not be stopped with suspended connections.
  for (Conn* conn : srv.conns) conn->resume();
  // The library picks up resumed connections only in a run, so one is needed before the stop. It
  // is called directly, so no new alarm is set.
  MHD_run(srv.daemon);
  // Stopping calls `completed` and `connection` for what is still open. They use the loop and
  // `conns`, so Impl must outlive this call.
  MHD_stop_daemon(srv.daemon);
  srv.daemon = nullptr;
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::closeAfterAnswers() {
  // Read by queue(), so answers already queued keep their connection open, and idle connections
  // are left to their deadline.
  impl_->closeAfter = true;
}

std::size_t HttpServer::connections() const {
  return impl_->conns.size();
}

std::size_t HttpServer::answering() const {
  return impl_->answering;
}

}  // namespace lorwick::transport
