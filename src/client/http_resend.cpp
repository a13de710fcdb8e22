// Sending a request again, and what a failed connection says (see
// http_engine_impl.h).
//
// libcurl sends a request again by itself when a pooled connection dies
// before any byte of the reply or an HTTP/2 stream is refused. It does that
// for writes too, where the service may already have acted; it takes
// whatever connection its pool offers next (another dead one, after an
// outage); and it counts its tries over a handle's whole life, so a handle
// that met five closed connections in its time gives up on the sixth at
// once. So the engine decides (onPrereq stops libcurl where it does not
// agree):
//  - a request the server provably did not process goes out again, whatever
//    its method: an HTTP/2 stream the server refused or that lay beyond its
//    GOAWAY's last stream, or a request of which no byte was written;
//  - a safe request (GET, HEAD, OPTIONS, TRACE) that failed on a pooled
//    connection before any byte of its reply goes out again, once;
//  - anything else fails as it is: a write that may have reached the
//    service is never sent twice.
// A request goes out again on a connection opened for it, within the
// exchange's one deadline. When a pooled connection turned out dead, the
// idle ones go too: after a network outage or a server restart they are
// most likely dead as well, and each would cost a call.
#include <fmt/format.h>

#include "client/http_engine_impl.h"
#include "support/platform.h"

namespace lorwick::client {

using namespace detail;

namespace detail {

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string proxyAuthText(bool https) {
  return fmt::format(
      "the proxy requires authentication (HTTP 407): put its user name and password in {}, as "
      "http://user:password@host:port",
      https ? "HTTPS_PROXY" : "HTTP_PROXY");
}

bool connectionDied(CURLcode rc) {
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

bool replyBegan(Exchange& ex) {
  if (ex.headersDone || ex.status != 0 || !ex.respBody.empty()) return true;
  long headerBytes = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_HEADER_SIZE, &headerBytes);
  return headerBytes > 0;
}

}  // namespace detail

namespace {

constexpr std::string_view kClosed = "the server closed the connection";

}  // namespace

int HttpEngine::Impl::onPrereq(void* user, char* /*primaryIp*/, char* /*localIp*/,
                               int /*primaryPort*/, int /*localPort*/) {
  auto* t = static_cast<Transfer*>(user);
  Exchange* ex = t->ex;
  if (ex == nullptr) return CURL_PREREQFUNC_OK;
  const bool onNewConnection = ex->socketsOpened != ex->socketsAtAttempt;
  ex->socketsAtAttempt = ex->socketsOpened;
  if (ex->attempts++ == 0) {
    ex->reused = !onNewConnection;
    return CURL_PREREQFUNC_OK;
  }
  // libcurl is about to send the request again. What it said about the
  // connection before, and whether it wrote any of the request there, tell
  // whether that is safe.
  t->retried = true;
  ex->curlRetry = true;
  ex->retryCause = t->errbuf;
  long written = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written);
  ex->nothingWritten = written == 0;
  auto* impl = static_cast<Impl*>(t->engine);
  // Only on a connection it has just opened: one from the pool may be as
  // dead as the last (the engine then sends it on one of its own).
  if (!onNewConnection || !impl->mayResend(*ex)) return CURL_PREREQFUNC_ABORT;
  // This attempt starts afresh, on a connection of its own.
  ex->reused = false;
  ex->curlRetry = false;
  ex->nothingWritten = false;
  ex->retryCause.clear();
  t->errbuf[0] = '\0';
  return CURL_PREREQFUNC_OK;
}

bool HttpEngine::Impl::mayResend(Exchange& ex, bool goneAway) {
  // libcurl sends a request again by itself only after a pooled connection
  // died or a stream was refused: on a connection of the hop's own, only the
  // latter. On a pooled HTTP/2 connection it says nothing of a refused
  // stream, while a connection that died leaves its reason.
  const bool refused = ex.curlRetry && (!ex.reused || (ex.multiplexed && ex.retryCause.empty()));
  const bool unprocessed = refused || goneAway || (ex.curlRetry && ex.nothingWritten);
  const bool dead = ex.reused && !refused && !goneAway;
  if (dead) distrustIdle();
  if (stopped || ex.resends >= kMaxResends) return false;
  if (unprocessed) {
    ++ex.resends;
    return true;
  }
  if (dead && isSafeMethod(ex.method) && !ex.resentAfterDead) {
    ex.resentAfterDead = true;
    ++ex.resends;
    return true;
  }
  return false;
}

void HttpEngine::Impl::resend(Exchange& ex) {
  ex.freshNext = true;
  if (ex.transfer->retried) resetHandle(*ex.transfer);
  startHop(ex);
}

void HttpEngine::Impl::distrustIdle() {
  // Between two calls a pooled connection's socket is parked on the loop;
  // one that is not is in use (or has spoken, and libcurl reads it next).
  sockets.forEach([&](SocketTable::Handle h, const SocketState& st) {
    const auto handle = static_cast<support::platform::SocketHandle>(h);
    if (st.opened && loop.parked(handle)) support::platform::shutdownSocket(handle);
  });
}

std::string HttpEngine::Impl::connectionFailure(Exchange& ex, CURLcode rc) {
  long connectCode = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == 407) return proxyAuthText(ex.https);
  // What libcurl said about the connection: when it set out to send the
  // request again, what it had said by then (its abort is the engine's).
  std::string_view said = ex.transfer ? std::string_view(ex.transfer->errbuf) : "";
  if (ex.curlRetry) said = ex.retryCause;
  // libcurl keeps the first thing it says: a getpeername() of its own that
  // failed right after connecting means the peer had gone already, and
  // hides what failed after it.
  if (said.starts_with("getpeername() failed")) return std::string(kClosed);
  if (rc == CURLE_GOT_NOTHING || (said.empty() && (ex.curlRetry || rc == CURLE_HTTP2)))
    return std::string(kClosed);
  if (ex.curlRetry) return lowerFirst(trimAscii(said));
  return {};
}

}  // namespace lorwick::client
