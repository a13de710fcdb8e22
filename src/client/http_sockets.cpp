// libcurl's multi interface on the event loop, through its socket interface
// (see http_engine_impl.h): the engine opens and closes libcurl's sockets
// itself; the sockets and the timer libcurl asks for become watches and a
// timer of the loop, whose events drive libcurl; and the TLS handshake limit,
// which starts when a hop's own socket has connected.
#include "client/http_engine_impl.h"
#include "support/platform.h"

namespace lorwick::client {

namespace detail {

// Opens each socket libcurl asks for, keeping the system's reason when there
// is none to give (no descriptor left): libcurl itself only reports that it
// could not connect.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  Exchange* ex = static_cast<Transfer*>(user)->ex;
  long err = 0;
  const auto sock =
      support::platform::openSocket(addr->family, addr->socktype, addr->protocol, err);
  if (!sock) {
    ex->socketError = err;
    return CURL_SOCKET_BAD;
  }
  const auto s = static_cast<curl_socket_t>(*sock);
  (*static_cast<Transfer*>(user)->sockets)[static_cast<SocketTable::Handle>(s)].opened = true;
  return s;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    Exchange* ex = static_cast<Transfer*>(user)->ex;
    ex->hopSocket = fd;
    ex->tcpUp = false;
    ++ex->socketsOpened;
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace detail

using namespace detail;

int HttpEngine::Impl::onCurlSocket(CURL* easy, curl_socket_t s, int what, void* user,
                                   void* /*socketp*/) {
  auto* impl = static_cast<Impl*>(user);
  const auto handle = static_cast<support::platform::SocketHandle>(s);
  if (what == CURL_POLL_REMOVE) {
    SocketState* st = impl->sockets.find(handle);
    if (st != nullptr) st->awaitingTcp.reset();
    if (st != nullptr && st->opened) {
      // A connection that goes back to the pool: the next call on it most
      // likely waits for its reply just as this one did, so it stays
      // watched; its closing is announced (onCurlCloseSocket).
      impl->loop.park(handle);
    } else {
      impl->loop.unwatch(handle);
      if (st != nullptr) st->watched = false;
      impl->forgetIfDone(s);
    }
    return 0;
  }
  int events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= support::EventLoop::kRead;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= support::EventLoop::kWrite;
  // Watched again on every call, even with unchanged events: a socket
  // libcurl made itself may have been closed, and its number may come back
  // as a new connection's socket. (A parked one costs no system call.)
  SocketState& st = impl->sockets[handle];
  st.watched = true;
  impl->loop.watch(handle, events, [impl, s](int ready) { impl->onSocketReady(s, ready); });

  // The first word about a socket that this hop opened itself: a TLS hop's
  // handshake limit starts once its TCP connection is up.
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  Exchange* ex = t != nullptr ? t->ex : nullptr;
  if (ex != nullptr && ex->https && ex->hopSocket == s && !ex->tcpUp) {
    if (support::platform::socketHasPeer(handle)) {
      impl->startHandshakeLimit(*ex);
    } else if (ex->self) {
      st.awaitingTcp = ex->self;
    }
  }
  return 0;
}

int HttpEngine::Impl::onCurlCloseSocket(void* user, curl_socket_t s) {
  auto* impl = static_cast<Impl*>(user);
  const auto handle = static_cast<support::platform::SocketHandle>(s);
  impl->loop.forget(handle);
  impl->sockets.erase(handle);
  support::platform::closeSocket(handle);
  return 0;
}

void HttpEngine::Impl::forgetIfDone(curl_socket_t s) {
  const auto h = static_cast<SocketTable::Handle>(s);
  const SocketState* st = sockets.find(h);
  if (st != nullptr && !st->watched && !st->opened) sockets.erase(h);
}

int HttpEngine::Impl::onCurlTimer(CURLM* /*multi*/, long timeoutMs, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (timeoutMs >= 0) {
    // libcurl must not be driven from inside its own callback; the loop runs
    // the timer on its next turn even when it is due at once.
    impl->curlAlarm->set(Clock::now() + std::chrono::milliseconds(timeoutMs));
  } else {
    impl->curlAlarm->clear();
  }
  return 0;
}

void HttpEngine::Impl::onSocketReady(curl_socket_t s, int events) {
  SocketState* st = sockets.find(static_cast<SocketTable::Handle>(s));
  if (std::shared_ptr<Exchange> ex = st != nullptr ? st->awaitingTcp.lock() : nullptr) {
    st->awaitingTcp.reset();
    // Readiness of a connecting socket means it connected or failed; only a
    // socket with a peer has a handshake ahead of it.
    if (ex && !ex->finished && ex->hopSocket == s && !ex->tcpUp &&
        support::platform::socketHasPeer(static_cast<support::platform::SocketHandle>(s))) {
      startHandshakeLimit(*ex);
    }
  }
  int mask = 0;
  if ((events & support::EventLoop::kRead) != 0) mask |= CURL_CSELECT_IN;
  if ((events & support::EventLoop::kWrite) != 0) mask |= CURL_CSELECT_OUT;
  if ((events & support::EventLoop::kError) != 0) mask |= CURL_CSELECT_ERR;
  driveCurl(s, mask);
}

void HttpEngine::Impl::onCurlTimeout() {
  driveCurl(CURL_SOCKET_TIMEOUT, 0);
}

void HttpEngine::Impl::driveCurl(curl_socket_t s, int mask) {
  inCurl = true;
  int stillRunning = 0;
  curl_multi_socket_action(multi, s, mask, &stillRunning);
  drainDone();
  inCurl = false;
  // The waiters run now that libcurl is done: what they start next (another
  // exchange, an answer) starts from the loop, not from inside libcurl.
  if (ready.empty()) return;
  auto self = shared_from_this();
  std::vector<std::coroutine_handle<>> batch;
  batch.swap(ready);
  for (std::coroutine_handle<> h : batch) h.resume();
  // The buffer serves the next turn.
  batch.clear();
  if (ready.empty()) ready.swap(batch);
}

void HttpEngine::Impl::drainDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    Exchange* ex = t != nullptr ? t->ex : nullptr;
    CURLcode rc = msg->data.result;
    if (ex != nullptr && ex->self) onDone(*ex, rc);
  }
}

void HttpEngine::Impl::startHandshakeLimit(Exchange& ex) {
  ex.tcpUp = true;
  if (ex.handshakeTimer != 0) loop.cancelTimer(ex.handshakeTimer);
  ex.handshakeTimer = loop.addTimer(Clock::now() + opts.tlsHandshakeTimeout,
                                    [this, e = &ex] { onHandshakeLimit(*e); });
}

void HttpEngine::Impl::onHandshakeLimit(Exchange& ex) {
  ex.handshakeTimer = 0;
  if (!ex.inMulti || ex.connectionReady) return;
  curl_off_t readyUs = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
  if (readyUs > 0 || ex.headersDone) {
    ex.connectionReady = true;
    return;
  }
  failTransport(ex, "TLS handshake timeout");
}

}  // namespace lorwick::client
