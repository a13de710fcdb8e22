// The HTTP engine's insides, shared by its source files and by nothing else:
// one exchange's state as libcurl fills it in (Exchange), the engine's own
// state (HttpEngine::Impl), and the helpers both use.
//
//   http_engine.cpp    the engine's face: construction, submission, shutdown
//   http_exchange.cpp  one exchange from its first hop to its outcome: the
//                      handles, each hop's options, connection reuse, the
//                      outcome and the hand-over to the waiter
//   http_headers.cpp   the header lines of each hop (see http_headers.h)
//   http_reply.cpp     what libcurl hands back (status, headers, body, gzip),
//                      and the failure texts
//   http_redirect.cpp  following a redirect: method and body, credentials,
//                      the hop limit
//   http_resend.cpp    a request sent again when the server provably did not
//                      process it, or a safe one that met a dead pooled
//                      connection; the idle connections that then go, and
//                      what a connection's failure says
//   http_sockets.cpp   libcurl's sockets and timer on the event loop, and the
//                      TLS handshake limit that starts when a socket connects
//
// Thread safety: as http_engine.h says; everything here belongs to the
// engine's loop thread unless its comment says otherwise.
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/handle_options.h"
#include "client/http_engine.h"
#include "client/proxy.h"
#include "client/url.h"
#include "support/context.h"
#include "support/event_loop.h"
#include "support/handle_table.h"
#include "support/task.h"
#include "support/text.h"

namespace lorwick::client::detail {

using support::Context;
using support::Error;
using Clock = std::chrono::steady_clock;

inline constexpr int kMaxRedirects = 10;
// Re-sends of one exchange, all within its deadline: each goes on a
// connection of its own, where a server takes the first request, so a few
// cover a server that ends its connections after a few requests. libcurl's
// own count of tries stops at five, and the re-sends it is let make count
// there, so there are fewer.
inline constexpr int kMaxResends = 4;
inline constexpr std::size_t kIdleEasyHandles = 32;
// libcurl's limit on a request's line and headers, and room for what it adds
// to ours (the request line's protocol, Host, Content-Length, proxy headers).
inline constexpr std::size_t kMaxRequestHead = 1024 * 1024;
inline constexpr std::size_t kRequestHeadReserve = 1024;

// "GET" -> "Get", the way the failure texts name the operation.
std::string opName(std::string_view method);

// `sub` is `parent` or a name under it. IP addresses only match themselves.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

bool isRedirectStatus(long status);

// The request target exactly as the URL text has it (path and query, no
// fragment): libcurl's parser would drop an empty query ("?") and squash
// "." and ".." segments, and the service must see the path as built.
std::optional<std::string> requestTarget(std::string_view url);
// The path, query and fragment of `url` exactly as written (empty when it
// has none).
std::string_view rawTarget(std::string_view url);

struct Exchange;

// GET, HEAD, OPTIONS and TRACE: requests that change nothing on the server.
bool isSafeMethod(std::string_view method);

// Failures of a connection itself, as opposed to a timeout, a refusal to
// connect or a reply the engine could not take.
bool connectionDied(CURLcode rc);

// Some of the hop's reply has arrived (a status line, a header, body bytes).
bool replyBegan(Exchange& ex);

// A proxy that wants credentials, said with the variable that gives them
// (HTTPS_PROXY for an https URL, HTTP_PROXY for a plain one).
std::string proxyAuthText(bool https);

// What the engine knows of one of libcurl's sockets, kept while it knows
// anything.
struct SocketState {
  // libcurl asked the loop to watch it (parked ones included).
  bool watched = false;
  // The engine opened it for libcurl (onOpenSocket) and it is not closed
  // yet. libcurl announces the closing of these (onCurlCloseSocket), so
  // between two calls that reuse a connection its socket stays parked on the
  // loop instead of being unwatched and watched again. Sockets libcurl makes
  // itself (a resolver's wake-up pair) are unwatched at once.
  bool opened = false;
  // A hop's own new socket whose TCP connection was not yet up when libcurl
  // first asked for it: its first readiness event starts the hop's TLS
  // handshake limit.
  std::weak_ptr<Exchange> awaitingTcp;
};
using SocketTable = support::HandleTable<SocketState>;

// A libcurl easy handle and what stays with it from one exchange to the next:
// the callbacks' user pointer (the Transfer) and the error buffer are given
// once, when the handle is made, and the settings it was last given are
// remembered, so that a hop gives libcurl only what differs from the
// handle's previous request.
struct Transfer {
  explicit Transfer(CURL* e) : easy(e) {}
  ~Transfer() { curl_easy_cleanup(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // How a request's method was given to libcurl.
  enum class Method { kUnset, kGet, kHead, kBody, kCustom };

  CURL* easy;
  Exchange* ex = nullptr;          // the exchange it runs, while it runs
  SocketTable* sockets = nullptr;  // the engine's
  void* engine = nullptr;          // the HttpEngine::Impl it belongs to
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<std::string> proxy;  // none before it was first given
  bool target = false;               // a request target of its own is set
  Method method = Method::kUnset;
  bool headersSet = false;
  const curl_slist* headers = nullptr;
  bool trusted = false;  // the trusted roots' options are set
  long fresh = -1;       // CURLOPT_FRESH_CONNECT, -1 before it was first given
  long forbid = -1;      // CURLOPT_FORBID_REUSE
  // libcurl set out to send a request of this handle again by itself (see
  // onPrereq). It counts such tries over the handle's whole life and, after
  // five, gives up on the next connection that dies without trying at all
  // ("tried 5 times before giving up"); a handle it counted one on is reset
  // before its next request.
  bool retried = false;
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  // Set by the caller's coroutine before the exchange is handed to the loop;
  // read-only after.
  Context::Ptr callerCtx;
  std::chrono::nanoseconds timeout{0};
  std::optional<Clock::time_point> deadline;  // none when there is no timeout
  std::size_t maxBody = 0;
  std::string op;                              // "Get", from the first request's method
  std::shared_ptr<const UrlParts> firstParts;  // of the first hop's URL, when it parsed

  // The awaiting coroutine and the loop it suspended on (none for a thread
  // that runs no loop); the outcome, once there is one. Set before the
  // exchange is handed to the loop, then the loop thread's.
  std::coroutine_handle<> waiter;
  support::EventLoop* waiterLoop = nullptr;
  std::optional<HttpOutcome> outcome;
  // The exchange is being started inside its awaiter's await_suspend: an
  // outcome reached meanwhile is taken there, without suspending.
  bool starting = false;

  // Loop thread only from here on.
  std::string method;
  std::string url;
  std::shared_ptr<const UrlParts> urlParts;  // `url` read once per hop; null when unparseable
  std::shared_ptr<const SharedHeaders> shared;
  HeaderList headers;
  std::optional<std::string> body;
  HeaderDrops drops;  // what the redirects so far took off the request
  int redirects = 0;

  // While the exchange runs on the loop: its place in the engine's list,
  // and the hold that keeps it alive there.
  std::shared_ptr<Exchange> self;
  Exchange* prevActive = nullptr;
  Exchange* nextActive = nullptr;
  std::unique_ptr<Transfer> transfer;  // while the exchange runs on the loop
  CURL* easy = nullptr;                // the transfer's handle
  HopHeaders hopHeaders;               // the current hop's, as libcurl reads them
  bool inMulti = false;
  bool finished = false;
  // The current hop's connection goes back to libcurl's pool when it ends
  // (see HttpEngine::Impl::chooseReuse).
  bool returnsConnection = false;
  // Attached to the caller's context while the exchange runs on the loop:
  // its ending aborts the exchange (see HttpEngine::Impl::onCallerCancel).
  struct CancelHook : Context::Hook {
    CancelHook(Fn fn, Exchange* e) : Hook(fn), ex(e) {}
    Exchange* ex;
    std::weak_ptr<void> engine;  // the HttpEngine::Impl
    support::EventLoop* loop = nullptr;
  };
  CancelHook cancelHook;
  bool hooked = false;

  // The current hop.
  long httpVersion = 0;  // libcurl's CURL_HTTP_VERSION_*, once read (0: not yet)
  bool https = false;
  bool connectionReady = false;
  long status = 0;
  bool headersDone = false;
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::string respBody;
  bool truncated = false;
  // The socket of a connection this hop opened (CURL_SOCKET_BAD when it
  // reuses one), and the timer of its TLS handshake limit, started when its
  // TCP connection is first seen up.
  curl_socket_t hopSocket = CURL_SOCKET_BAD;
  bool tcpUp = false;
  support::EventLoop::TimerId handshakeTimer = 0;
  long socketError = 0;  // why the last socket could not be opened (0: it could)
  // What libcurl did with the hop's connection before the request went out
  // (onPrereq): whether the request went over a connection opened before
  // the hop, and, when libcurl set out to send it again by itself (stopped
  // there: the engine decides), what libcurl had said about the failure and
  // whether any byte of the request had been written.
  int attempts = 0;
  bool reused = false;
  int socketsOpened = 0;     // connections the hop opened (onSocket)
  int socketsAtAttempt = 0;  // ... by its last attempt
  bool curlRetry = false;
  bool nothingWritten = false;
  std::string retryCause;
  bool multiplexed = false;  // the host was seen on HTTP/2 when the hop began

  // Re-sends of this exchange (HttpEngine::Impl::resend): how many, whether
  // the one re-send of a safe request after a dead connection was used, and
  // that the next hop opens a connection of its own.
  int resends = 0;
  bool resentAfterDead = false;
  bool freshNext = false;

  // gzip decoding of the current reply (the engine asked for gzip itself).
  bool gzipStarted = false;
  bool gzipEnded = false;        // the current gzip member is complete
  std::unique_ptr<z_stream> zs;  // made for the first gzip reply
  std::string decodeError;

  Exchange();
  ~Exchange() { endGzip(); }

  void endGzip() {
    if (gzipStarted) inflateEnd(zs.get());
    gzipStarted = false;
    gzipEnded = false;
  }

  bool decodingGzip() const {
    return hopHeaders.askedGzip() && contentEncoding && contentEncoding->size() == 4 &&
           (lowerAscii(*contentEncoding) == "gzip");
  }

  // Appends decoded bytes up to the cap; false once the cap is passed.
  bool keep(const char* data, std::size_t len) {
    std::size_t room = maxBody - std::min(maxBody, respBody.size());
    if (len <= room) {
      respBody.append(data, len);
      return true;
    }
    respBody.append(data, room);
    truncated = true;
    return false;
  }

  // The status line and headers of a final reply have arrived, and it is
  // not a redirect that will be followed: what fails from here on is reading.
  bool readingFinalBody() const {
    return headersDone && !(isRedirectStatus(status) && location && !location->empty());
  }
};

// libcurl's callbacks for one exchange; the exchange is their user pointer.
// Returning less than `len` stops the transfer: at the cap (which the engine
// then treats as the end of the body) or on a corrupt gzip stream.
size_t onBody(char* data, size_t size, size_t n, void* user);

// Opens each socket libcurl asks for, keeping the system's reason when there
// is none to give (no descriptor left): libcurl itself only reports that it
// could not connect.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr);

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose);

size_t onHeader(char* data, size_t size, size_t n, void* user);

}  // namespace lorwick::client::detail

namespace lorwick::client {

using detail::Clock;
using detail::Exchange;
using detail::SocketState;
using detail::SocketTable;
using detail::Transfer;
using support::Context;
using support::Error;

// Everything below runs on the engine's loop thread, apart from the
// constructor, the cancel hooks (which only post to the loop) and shutdown()
// once the loop has stopped.
struct HttpEngine::Impl : std::enable_shared_from_this<HttpEngine::Impl> {
  Impl(const EngineOptions& o, support::EventLoop& l);
  ~Impl() { shutdown(); }

  // Sets libcurl up for this engine, once, at its first exchange; false when
  // libcurl has no multi handle to give.
  bool setUp();

  // Runs `ex` on the loop: at once on the loop thread, else posted. False
  // when it was started at once and has already ended.
  bool submit(const std::shared_ptr<Exchange>& ex);
  // Fails every exchange still running with "http engine stopped" and
  // releases libcurl; later submissions fail the same way.
  void shutdown();

  static int onCurlSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp);
  // Every socket libcurl closes, closed here: the loop stops watching it
  // first.
  static int onCurlCloseSocket(void* user, curl_socket_t s);
  // A new transfer with what every request of this engine shares; null when
  // libcurl has no handle to give.
  std::unique_ptr<Transfer> newTransfer();
  // Gives a handle what every request of this engine shares (newTransfer),
  // or gives it that anew after curl_easy_reset (resetHandle), which also
  // ends libcurl's count of its own retries.
  void setUpHandle(Transfer& t);
  void resetHandle(Transfer& t);
  static int onCurlTimer(CURLM* multi, long timeoutMs, void* user);
  void onSocketReady(curl_socket_t s, int events);
  void onCurlTimeout();
  void drainDone();
  void startHandshakeLimit(Exchange& ex);
  void onHandshakeLimit(Exchange& ex);

  void start(const std::shared_ptr<Exchange>& ex);
  // The caller's context ended: the abort is posted to the loop, from
  // whatever thread ended it.
  static void onCallerCancel(Context::Hook& hook);
  bool startHop(Exchange& ex);
  // Whether a hop looks for an idle connection to reuse, and whether its
  // own goes back to the pool when it ends. libcurl's pool finds both by
  // scanning every connection it holds, those in use included, so with
  // thousands of calls in flight each start and each end would cost a scan
  // of thousands. The engine keeps count instead: a hop looks for an idle
  // connection only when one may be there, and gives its connection back
  // only while the pool has room for it; the pool never holds more idle
  // connections than it may keep. Hosts that multiplex calls over one
  // connection (HTTP/2) are left to libcurl.
  void chooseReuse(Exchange& ex);
  // Settles that count when a hop's transfer ends; `kept` when it ended
  // with its reply read whole.
  void endTransfer(Exchange& ex, bool kept);
  void onDone(Exchange& ex, CURLcode rc);
  // Called by libcurl each time it is about to send a hop's request on a
  // connection. A second time in one hop means libcurl is sending it again
  // by itself: let through on a connection it has just opened when the
  // engine would send the request again too, else stopped (see
  // http_resend.cpp).
  static int onPrereq(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort);
  // After an attempt failed with nothing of its reply: whether its request
  // goes out again (within the deadline), counted as a re-send. When a
  // pooled connection turned out dead, the idle ones go too.
  // `goneAway`: the server's GOAWAY left the hop's stream unprocessed.
  bool mayResend(Exchange& ex, bool goneAway = false);
  // Sends the request again on a connection of its own.
  void resend(Exchange& ex);
  // A pooled connection turned out dead: the idle ones opened before it are
  // not trusted either. Each is shut down, so that libcurl finds it ended
  // and closes it rather than send a request over it.
  void distrustIdle();
  // The text for a failed hop's connection failure, when the engine has a
  // clearer one than libcurl's (a connection the server closed, a proxy that
  // wants credentials); empty otherwise.
  std::string connectionFailure(Exchange& ex, CURLcode rc);
  void follow(Exchange& ex);
  void abort(Exchange& ex);
  void endHop(Exchange& ex);
  void detach(Exchange& ex);
  void succeed(Exchange& ex);
  void fail(Exchange& ex, HttpFailure::Stage stage, Error err);
  void complete(Exchange& ex, HttpOutcome out);
  // Resumes the exchange's waiter with its outcome: after libcurl's turn
  // when one is under way (see driveCurl), else at once; through its own
  // loop when it waits on another; through a posted task once the engine
  // has stopped.
  void resumeWaiter(Exchange& ex);
  // Lets libcurl act on a socket (or its timer, CURL_SOCKET_TIMEOUT), reaps
  // the transfers that ended, then resumes their waiters.
  void driveCurl(curl_socket_t s, int mask);
  // Fails the exchange before its reply: `Get "URL": detail`.
  void failTransport(Exchange& ex, const std::string& detail);
  std::string curlDetail(Exchange& ex, CURLcode rc);
  Error contextError(Exchange& ex, HttpFailure::Stage stage);

  const EngineOptions opts;
  support::EventLoop& loop;
  ProxyEnv proxy;
  // Found once: the trusted roots, the options every new handle gets, and
  // the trusted roots' options, which a handle gets at its first hop that
  // does TLS (libcurl copies them into every connection it looks up, plain
  // HTTP ones included).
  TlsSetup tls;
  std::vector<HandleOption> handleOpts;
  std::vector<HandleOption> trustOpts;
  CURLM* multi = nullptr;
  curl_slist* resolveList = nullptr;
  bool stopped = false;
  // Inside driveCurl: waiters whose exchanges ended wait in `ready` until
  // libcurl's turn is over.
  bool inCurl = false;
  std::vector<std::coroutine_handle<>> ready;

  // The exchanges on the loop, newest first; each holds itself (`self`)
  // while it is here.
  Exchange* active = nullptr;
  std::size_t running = 0;  // exchanges in the list
  void link(const std::shared_ptr<Exchange>& ex);
  // See HttpEngine::releaseMemory.
  void releaseMemory();
  // Takes `ex` off the list and hands over its hold on itself.
  std::shared_ptr<Exchange> unlink(Exchange& ex);
  // Connection reuse (chooseReuse): connections likely idle in the pool,
  // hops in flight that will give theirs back, and hosts seen on HTTP/2.
  std::size_t idleGuess = 0;
  std::size_t returning = 0;
  std::unordered_set<std::string> multiplexHosts;
  std::vector<std::unique_ptr<Transfer>> idle;
  // Every socket the engine knows of (see SocketState). An entry goes once
  // the socket is neither watched nor open.
  SocketTable sockets;
  // Drops the entry of `s` once nothing is known of it.
  void forgetIfDone(curl_socket_t s);
  // libcurl's timer, made with libcurl (setUp) and gone with it (shutdown),
  // while the loop is there.
  std::optional<support::EventLoop::Alarm> curlAlarm;
};

}  // namespace lorwick::client
