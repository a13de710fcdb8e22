// One exchange from its first hop to its outcome (see http_engine_impl.h).
#include <fmt/format.h>

#include <climits>
#include <cstring>

#include "client/http_engine_impl.h"
#include "support/text.h"

namespace lorwick::client {

namespace detail {

// "GET" -> "Get", the way the failure texts name the operation.
std::string opName(std::string_view method) {
  if (method == "GET") return "Get";
  std::string out = lowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// `sub` is `parent` or a name under it. IP addresses only match themselves.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request target exactly as the URL text has it (path and query, no
// fragment): libcurl's parser would drop an empty query ("?") and squash
// "." and ".." segments, and the service must see the path as built.
std::optional<std::string> requestTarget(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  auto pathStart = rest.find_first_of("/?#");
  if (pathStart == std::string_view::npos) return std::string("/");
  std::string_view target = rest.substr(pathStart);
  target = target.substr(0, target.find('#'));
  std::string out(target);
  if (out.empty() || out.front() == '?') out.insert(0, "/");
  return out;
}

std::string_view rawTarget(std::string_view url) {
  // The scheme is a handful of letters: looked for by hand.
  std::size_t scheme = 0;
  while (scheme < url.size() && url[scheme] != ':') ++scheme;
  if (url.substr(scheme, 3) != "://") return {};
  for (std::size_t i = scheme + 3; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') return url.substr(i);
  }
  return {};
}

}  // namespace detail

using namespace detail;

Exchange::Exchange() : cancelHook(&HttpEngine::Impl::onCallerCancel, this) {}

void HttpEngine::Impl::link(const std::shared_ptr<Exchange>& ex) {
  ++running;
  ex->self = ex;
  ex->prevActive = nullptr;
  ex->nextActive = active;
  if (active != nullptr) active->prevActive = ex.get();
  active = ex.get();
}

std::shared_ptr<Exchange> HttpEngine::Impl::unlink(Exchange& ex) {
  if (!ex.self) return nullptr;
  if (ex.prevActive != nullptr) {
    ex.prevActive->nextActive = ex.nextActive;
  } else {
    active = ex.nextActive;
  }
  if (ex.nextActive != nullptr) ex.nextActive->prevActive = ex.prevActive;
  ex.prevActive = ex.nextActive = nullptr;
  --running;
  return std::move(ex.self);
}

void HttpEngine::Impl::releaseMemory() {
  constexpr std::size_t kKeptIdle = 4;  // handles kept for the calls that follow
  if (idle.size() > kKeptIdle) idle.resize(kKeptIdle);
  idle.shrink_to_fit();
  sockets.shrink();
  // Waiters still to be resumed this turn stay where they are.
  if (ready.empty()) std::vector<std::coroutine_handle<>>().swap(ready);
}

void HttpEngine::Impl::onCallerCancel(Context::Hook& hook) {
  auto& h = static_cast<Exchange::CancelHook&>(hook);
  h.loop->post([engine = h.engine, wex = h.ex->weak_from_this()] {
    auto impl = std::static_pointer_cast<Impl>(engine.lock());
    auto e = wex.lock();
    if (impl && e && !e->finished) impl->abort(*e);
  });
}

void HttpEngine::Impl::start(const std::shared_ptr<Exchange>& ex) {
  if (stopped) {
    ex->outcome.emplace(
        std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, Error("http engine stopped")}));
    resumeWaiter(*ex);
    return;
  }
  if (!setUp()) {
    ex->outcome.emplace(std::unexpected(
        HttpFailure{HttpFailure::Stage::kTransport, Error("http engine: cannot start libcurl")}));
    resumeWaiter(*ex);
    return;
  }
  link(ex);
  // The caller's context ends the exchange from whatever thread ends it: the
  // hook only posts the abort here. detach() removes the hook, which waits
  // for a hook that is running, so no hook outlives the exchange's time here.
  ex->cancelHook.engine = weak_from_this();
  ex->cancelHook.loop = &loop;
  ex->hooked = ex->callerCtx->attach(ex->cancelHook);
  if (!idle.empty()) {
    ex->transfer = std::move(idle.back());
    idle.pop_back();
  } else {
    ex->transfer = newTransfer();
  }
  if (!ex->transfer) {
    fail(*ex, HttpFailure::Stage::kTransport, Error("http engine: cannot create a transfer"));
    return;
  }
  ex->transfer->ex = ex.get();
  ex->easy = ex->transfer->easy;
  startHop(*ex);
}

void HttpEngine::Impl::endHop(Exchange& ex) {
  if (ex.handshakeTimer != 0) loop.cancelTimer(ex.handshakeTimer);
  ex.handshakeTimer = 0;
  if (ex.hopSocket != CURL_SOCKET_BAD) {
    if (SocketState* st = sockets.find(static_cast<SocketTable::Handle>(ex.hopSocket)))
      st->awaitingTcp.reset();
  }
  ex.hopSocket = CURL_SOCKET_BAD;
  ex.tcpUp = false;
}

std::unique_ptr<Transfer> HttpEngine::Impl::newTransfer() {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  auto t = std::make_unique<Transfer>(h);
  t->sockets = &sockets;
  t->engine = this;
  setUpHandle(*t);
  return t;
}

void HttpEngine::Impl::resetHandle(Transfer& t) {
  curl_easy_reset(t.easy);
  t.proxy.reset();
  t.target = false;
  t.method = Transfer::Method::kUnset;
  t.headersSet = false;
  t.headers = nullptr;
  t.trusted = false;
  t.fresh = -1;
  t.forbid = -1;
  t.retried = false;
  setUpHandle(t);
}

void HttpEngine::Impl::setUpHandle(Transfer& t) {
  CURL* h = t.easy;
  // What every request of this engine shares, set once per handle; startHop()
  // gives every other option it uses on each hop, where it differs from the
  // handle's last request. Everything but the callbacks comes from the one
  // list (handle_options.h).
  applyHandleOptions(h, handleOpts);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  // A connection may outlive the handle that opened it: its closing is the
  // engine's to hear, not the handle's.
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCurlCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &HttpEngine::Impl::onPrereq);
  void* user = &t;
  curl_easy_setopt(h, CURLOPT_PRIVATE, user);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, user);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, user);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, user);
}

namespace {

// Whether libcurl, left to itself, sends `target` exactly as it stands: a
// path of letters, digits and "/-_~%" with no "." (no dot segment for it to
// squash) and no "//", then at most a query that is not empty, of letters,
// digits and "-._~%=&+". Other targets are given to it explicitly.
bool curlSendsAsIs(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (path.find("//") != std::string_view::npos) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (char c : path) {
    if (!alnum(c) && c != '/' && c != '-' && c != '_' && c != '~' && c != '%') return false;
  }
  if (q == std::string_view::npos) return true;
  const std::string_view query = target.substr(q + 1);
  if (query.empty()) return false;
  for (char c : query) {
    if (!alnum(c) && std::strchr("-._~%=&+", c) == nullptr) return false;
  }
  return true;
}

// Whether a proxy URL asks for TLS to the proxy: libcurl reads the scheme
// whatever its case.
bool tlsProxy(std::string_view proxyUrl) {
  constexpr std::string_view kHttps = "https://";
  return proxyUrl.size() >= kHttps.size() && equalFold(proxyUrl.substr(0, kHttps.size()), kHttps);
}

}  // namespace

bool HttpEngine::Impl::startHop(Exchange& ex) {
  Transfer& t = *ex.transfer;
  CURL* h = t.easy;

  ex.httpVersion = 0;
  ex.status = 0;
  ex.headersDone = false;
  ex.contentType.reset();
  ex.location.reset();
  ex.contentEncoding.reset();
  ex.respBody.clear();
  ex.truncated = false;
  t.errbuf[0] = '\0';
  ex.socketError = 0;
  ex.connectionReady = false;
  ex.attempts = 0;
  ex.reused = false;
  ex.socketsOpened = 0;
  ex.socketsAtAttempt = 0;
  ex.curlRetry = false;
  ex.nothingWritten = false;
  ex.retryCause.clear();
  endHop(ex);
  ex.endGzip();
  ex.decodeError.clear();

  const UrlParts* parts = ex.urlParts.get();
  // Compared as views: the length first, no strlen.
  using namespace std::string_view_literals;
  const std::string_view scheme = parts != nullptr ? std::string_view(parts->scheme) : ""sv;
  ex.https = scheme == "https"sv;
  if (parts && scheme != "http"sv && !ex.https) {
    failTransport(ex, fmt::format("unsupported protocol scheme {}", support::quote(parts->scheme)));
    return false;
  }

  std::string proxyUrl = proxyFor(proxy, parts);
  const bool doesTls = ex.https || tlsProxy(proxyUrl);
  // Without trusted roots no handshake can succeed; say why, rather than
  // letting it fail on an empty store.
  if (!tls.noHttps.empty() && doesTls) {
    failTransport(ex, tls.noHttps);
    return false;
  }

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  // libcurl takes the list in once per setting, so it is given on each hop.
  if (resolveList != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList);

  if (!t.proxy || *t.proxy != proxyUrl) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    t.proxy = std::move(proxyUrl);
  }
  const std::string& proxyGiven = *t.proxy;
  if (!t.trusted && doesTls) {
    applyHandleOptions(h, trustOpts);
    t.trusted = true;
  }

  // The exact request target; a plain-HTTP proxy gets the absolute form.
  std::optional<std::string> target;
  if (!proxyGiven.empty() || !curlSendsAsIs(rawTarget(ex.url))) target = requestTarget(ex.url);
  if (target) {
    if (!proxyGiven.empty() && !ex.https && parts) {
      bool defaultPort = parts->port == "80";
      std::string host =
          parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
      *target = "http://" + host + (defaultPort ? "" : ":" + parts->port) + *target;
    }
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, target->c_str());
    t.target = true;
  } else if (t.target) {
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, nullptr);
    t.target = false;
  }

  const std::string_view m = ex.method;
  bool sendsBody = ex.body.has_value() || m == "POST"sv || m == "PUT"sv || m == "PATCH"sv;
  ex.hopHeaders.build(ex.shared.get(), ex.headers, sendsBody, ex.drops);
  const curl_slist* headerList = ex.hopHeaders.list();
  // The method options of the handle's last request are undone first: a
  // HEAD's "no body" would outlive a later POST, and a custom verb any
  // request. Each setting below then picks this hop's method.
  // A GET after a GET changes nothing.
  const Transfer::Method kind = sendsBody       ? Transfer::Method::kBody
                                : m == "HEAD"sv ? Transfer::Method::kHead
                                : m == "GET"sv  ? Transfer::Method::kGet
                                                : Transfer::Method::kCustom;
  if (kind != Transfer::Method::kGet || t.method != Transfer::Method::kGet) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (sendsBody) {
      // A POST, PUT or PATCH without a body still says "Content-Length: 0".
      static const char kEmpty[] = "";
      const char* data = ex.body ? ex.body->data() : kEmpty;
      curl_off_t len = ex.body ? static_cast<curl_off_t>(ex.body->size()) : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, len);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    } else if (kind == Transfer::Method::kHead) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (kind == Transfer::Method::kCustom) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
    t.method = kind;
  }
  // libcurl keeps the list's address and reads the list when it sends: the
  // same address needs no new setting.
  if (!t.headersSet || t.headers != headerList) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
    t.headers = headerList;
    t.headersSet = true;
  }

  // libcurl builds a request's line and headers in a buffer of at most 1 MiB
  // and, past it, fails as if out of memory. A request that cannot fit (a
  // search for a query of a megabyte) is refused here, saying why.
  const std::size_t head = m.size() + ex.url.size() + kRequestHeadReserve + ex.hopHeaders.bytes();
  if (head > kMaxRequestHead) {
    failTransport(ex, fmt::format("request too large: its URL and headers take {} bytes, and a "
                                  "request may have at most {}",
                                  head, kMaxRequestHead));
    return false;
  }

  // The whole exchange's deadline, as what is left of it for this hop:
  // libcurl keeps the time, and onDone() tells its end from a connect timeout.
  long timeoutMs = 0;
  if (ex.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ex.deadline - Clock::now());
    if (left.count() <= 0) {
      abort(ex);
      return false;
    }
    timeoutMs = static_cast<long>(std::min<long long>(left.count(), LONG_MAX));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  chooseReuse(ex);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    endTransfer(ex, false);
    fail(ex, HttpFailure::Stage::kTransport, Error("http engine: cannot start a transfer"));
    return false;
  }
  ex.inMulti = true;
  return true;
}

void HttpEngine::Impl::chooseReuse(Exchange& ex) {
  const bool multiplexed = ex.urlParts && multiplexHosts.contains(ex.urlParts->host);
  ex.multiplexed = multiplexed;
  // A request sent again goes on a connection of its own.
  bool fresh = ex.freshNext;
  ex.freshNext = false;
  bool forbid = false;
  if (!multiplexed) {
    if (!fresh) {
      fresh = idleGuess == 0;
      if (!fresh) --idleGuess;
    }
    forbid = idleGuess + returning >= static_cast<std::size_t>(opts.maxConnections);
  }
  ex.returnsConnection = !forbid;
  if (!forbid) ++returning;
  Transfer& t = *ex.transfer;
  if (t.fresh != (fresh ? 1L : 0L)) {
    t.fresh = fresh ? 1L : 0L;
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, t.fresh);
  }
  if (t.forbid != (forbid ? 1L : 0L)) {
    t.forbid = forbid ? 1L : 0L;
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, t.forbid);
  }
}

void HttpEngine::Impl::endTransfer(Exchange& ex, bool kept) {
  if (!ex.returnsConnection) return;
  ex.returnsConnection = false;
  --returning;
  if (!kept) return;
  curl_easy_getinfo(ex.easy, CURLINFO_HTTP_VERSION, &ex.httpVersion);
  if (ex.httpVersion >= CURL_HTTP_VERSION_2_0) {
    if (ex.urlParts) multiplexHosts.insert(ex.urlParts->host);
    return;
  }
  // A host that answers over HTTP/1.1 leaves the hosts taken to multiplex
  // (which tell a refused stream from a closed connection).
  if (!multiplexHosts.empty() && ex.urlParts) multiplexHosts.erase(ex.urlParts->host);
  if (idleGuess < static_cast<std::size_t>(opts.maxConnections)) ++idleGuess;
}

void HttpEngine::Impl::onDone(Exchange& ex, CURLcode rc) {
  curl_multi_remove_handle(multi, ex.easy);
  ex.inMulti = false;
  endTransfer(ex, rc == CURLE_OK);
  // libcurl's timeout is the exchange's deadline (startHop) once that has
  // come, and fails the exchange as the deadline does.
  if (rc == CURLE_OPERATION_TIMEDOUT && ex.deadline &&
      Clock::now() + std::chrono::milliseconds(1) >= *ex.deadline) {
    abort(ex);
    return;
  }
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) ex.status = status;
  if (rc == CURLE_WRITE_ERROR && ex.truncated) rc = CURLE_OK;  // the cap, not a failure
  if (rc == CURLE_OK && !ex.truncated && ex.gzipStarted && !ex.gzipEnded) {
    ex.decodeError = "gzip: unexpected EOF";  // the stream stopped short of its end
  }

  if (ex.headersDone && isRedirectStatus(ex.status) && ex.location && !ex.location->empty()) {
    // A broken body of a redirect reply does not matter: it is never read.
    follow(ex);
    return;
  }
  if (!ex.decodeError.empty()) {
    fail(ex, HttpFailure::Stage::kRead, Error(ex.decodeError));
    return;
  }
  if (rc == CURLE_OK) {
    // A proxy's own refusal of a plain-HTTP request is no reply of the
    // service's.
    if (ex.status == 407 && ex.transfer && ex.transfer->proxy && !ex.transfer->proxy->empty()) {
      failTransport(ex, proxyAuthText(ex.https));
      return;
    }
    succeed(ex);
    return;
  }
  // libcurl may have counted a try of its own on the handle.
  if (ex.transfer) ex.transfer->retried = true;
  // libcurl ends a hop with CURLE_HTTP2 and nothing to say when the server's
  // GOAWAY ended the connection with the hop's stream beyond its last one
  // (a stream the server reset or left unanswered says more).
  const bool goneAway =
      rc == CURLE_HTTP2 && !ex.curlRetry && ex.transfer && ex.transfer->errbuf[0] == '\0';
  if (!replyBegan(ex) && (ex.curlRetry || connectionDied(rc)) && mayResend(ex, goneAway)) {
    resend(ex);
    return;
  }
  if (ex.readingFinalBody()) {
    fail(ex, HttpFailure::Stage::kRead, Error(curlDetail(ex, rc)));
  } else {
    failTransport(ex, curlDetail(ex, rc));
  }
}

void HttpEngine::Impl::detach(Exchange& ex) {
  if (ex.inMulti) {
    // Cut off: libcurl closes its connection.
    curl_multi_remove_handle(multi, ex.easy);
    endTransfer(ex, false);
  }
  ex.inMulti = false;
  ex.finished = true;
  endHop(ex);
  if (ex.hooked) ex.callerCtx->detach(ex.cancelHook);
  ex.hooked = false;
  if (ex.transfer) {
    // The handle keeps pointers into this exchange (its header list, its
    // body) until startHop() gives them anew for its next use; an idle
    // handle is never run before that.
    ex.transfer->ex = nullptr;
    if (idle.size() < kIdleEasyHandles && !stopped) {
      if (ex.transfer->retried) resetHandle(*ex.transfer);
      idle.push_back(std::move(ex.transfer));
    }
    ex.transfer.reset();
    ex.easy = nullptr;
  }
}

void HttpEngine::Impl::succeed(Exchange& ex) {
  HttpReply reply;
  reply.status = static_cast<int>(ex.status);
  if (ex.contentType) reply.contentType = std::move(*ex.contentType);
  reply.url = std::move(ex.url);
  reply.redirects = ex.redirects;
  reply.truncated = ex.truncated;
  // Read when the transfer ended, unless it gave its connection up.
  long version = ex.httpVersion;
  if (version == 0) curl_easy_getinfo(ex.easy, CURLINFO_HTTP_VERSION, &version);
  reply.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
  reply.body = std::move(ex.respBody);
  complete(ex, std::move(reply));
}

void HttpEngine::Impl::fail(Exchange& ex, HttpFailure::Stage stage, Error err) {
  complete(ex, std::unexpected(HttpFailure{stage, std::move(err)}));
}

void HttpEngine::Impl::complete(Exchange& ex, HttpOutcome out) {
  // Held until the waiter has been resumed, which may let go of its own.
  auto keep = unlink(ex);
  detach(ex);
  ex.outcome.emplace(std::move(out));
  // An exchange that ends while its awaiter starts it is taken there.
  if (!ex.starting) resumeWaiter(ex);
}

}  // namespace lorwick::client
