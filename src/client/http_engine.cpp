#include "client/http_engine.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "client/http_engine_impl.h"
#include "support/text.h"

namespace lorwick::client {

using namespace detail;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    prepareTlsLibrary();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  double ns = static_cast<double>(d.count());
  if (d >= seconds(1) || d <= -seconds(1)) return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  if (d >= milliseconds(1)) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  if (d >= microseconds(1)) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  return fmt::format("{}ns", d.count());
}

HttpEngine::Impl::Impl(const EngineOptions& o, support::EventLoop& l) : opts(o), loop(l) {}

bool HttpEngine::Impl::setUp() {
  if (multi != nullptr) return true;
  // Done at the first exchange, not when the program starts: initialising
  // libcurl and its TLS library and finding the trusted roots take longer
  // than everything else a start needs, and a client waits on the start
  // for its first answer.
  globalInit();
  proxy = opts.proxy ? *opts.proxy : ProxyEnv::fromEnvironment();
  tls = tlsSetup(opts);
  handleOpts.clear();
  trustOpts.clear();
  for (HandleOption& o : handleOptions(opts, tls)) {
    (isTrustOption(o.option) ? trustOpts : handleOpts).push_back(std::move(o));
  }
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.maxConnections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curlAlarm.emplace(loop, [this] { onCurlTimeout(); });
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  for (const auto& r : opts.resolve) resolveList = curl_slist_append(resolveList, r.c_str());
  return true;
}

bool HttpEngine::Impl::submit(const std::shared_ptr<Exchange>& ex) {
  if (loop.inLoopThread()) {
    ex->starting = true;
    start(ex);
    ex->starting = false;
    return !ex->outcome;
  }
  loop.post([weak = weak_from_this(), ex] {
    if (auto impl = weak.lock()) {
      impl->start(ex);
    } else {
      // The engine is gone, and with it the loop it ran on: the waiter
      // resumes here, where the loop that would have run it was.
      ex->outcome.emplace(std::unexpected(
          HttpFailure{HttpFailure::Stage::kTransport, Error("http engine stopped")}));
      if (auto h = std::exchange(ex->waiter, {})) h.resume();
    }
  });
  return true;
}

void HttpEngine::Impl::resumeWaiter(Exchange& ex) {
  std::coroutine_handle<> h = std::exchange(ex.waiter, {});
  if (!h) return;
  support::EventLoop* target = ex.waiterLoop;
  if (stopped) {
    // Shutting down: the waiter never runs inside the engine's teardown.
    // Once the loop has stopped (a shared loop whose owner destroys the
    // engine afterwards) there is no later turn to post to.
    if (target == nullptr && loop.inLoopThread()) target = &loop;
    if (target != nullptr) {
      target->post([h] { h.resume(); });
    } else {
      h.resume();
    }
    return;
  }
  if (target != nullptr && target != &loop) {
    target->post([h] { h.resume(); });
  } else if (inCurl) {
    ready.push_back(h);
  } else {
    h.resume();
  }
}

void HttpEngine::Impl::shutdown() {
  if (stopped) return;
  stopped = true;
  while (active != nullptr) {
    Exchange& ex = *active;
    fail(ex, HttpFailure::Stage::kTransport, Error("http engine stopped"));
  }
  if (multi == nullptr) return;  // libcurl was never set up
  // Nothing libcurl says while it closes its connections matters any more.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  sockets.forEach([&](SocketTable::Handle h, SocketState& st) {
    if (st.watched) loop.unwatch(h);
    st.watched = false;
    st.awaitingTcp.reset();
  });
  curlAlarm.reset();
  idle.clear();
  // libcurl closes its connections here, each through onCurlCloseSocket.
  curl_multi_cleanup(multi);
  multi = nullptr;
  sockets.clear();
  curl_slist_free_all(resolveList);
  resolveList = nullptr;
}

HttpEngine::HttpEngine(EngineOptions opts) : opts_(std::move(opts)) {
  try {
    ownLoop_ = std::make_unique<support::EventLoop>();
  } catch (const std::runtime_error& e) {
    noLoop_ = e.what();
    return;
  }
  loop_ = ownLoop_.get();
  impl_ = std::make_shared<Impl>(opts_, *loop_);
  ownLoop_->startThread();
}

HttpEngine::HttpEngine(EngineOptions opts, support::EventLoop& loop)
    : opts_(std::move(opts)), loop_(&loop), impl_(std::make_shared<Impl>(opts_, *loop_)) {}

HttpEngine::~HttpEngine() {
  if (ownLoop_) {
    // libcurl and the loop's watches and timers belong to the loop thread:
    // shut down there, then let the thread end (the loop runs what is still
    // queued, the failed exchanges' hand-overs among it, before it stops).
    ownLoop_->post([impl = impl_] { impl->shutdown(); });
    ownLoop_.reset();
  } else if (impl_) {
    impl_->shutdown();
  }
  impl_.reset();
}

namespace {

HttpOutcome transportFailure(const Exchange& ex, const std::string& detail,
                             std::optional<Error> cause = std::nullopt) {
  std::string text = fmt::format("{} \"{}\": {}", ex.op, redactUrl(ex.url), detail);
  Error err = cause ? Error(std::move(text), *cause) : Error(std::move(text));
  return std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, std::move(err)});
}

}  // namespace

HttpEngine::Call::Call(std::shared_ptr<Exchange> ex, std::weak_ptr<Impl> engine)
    : ex_(std::move(ex)), engine_(std::move(engine)) {}
HttpEngine::Call::Call(Call&&) noexcept = default;
HttpEngine::Call& HttpEngine::Call::operator=(Call&&) noexcept = default;
HttpEngine::Call::~Call() = default;

bool HttpEngine::Call::await_suspend(std::coroutine_handle<> waiter) {
  Exchange& ex = *ex_;
  if (ex.outcome) return false;  // refused when it was made
  // Before it is handed over, only the caller's context can have ended it.
  if (auto ended = ex.callerCtx->err()) {
    ex.outcome = transportFailure(ex, ended->message(), *ended);
    return false;
  }
  auto impl = engine_.lock();
  if (!impl) {
    ex.outcome.emplace(
        std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, Error("http engine stopped")}));
    return false;
  }
  ex.waiter = waiter;
  ex.waiterLoop = support::EventLoop::current();
  // Once posted to another thread, the exchange may end and resume the
  // waiter at any moment: nothing here is touched after submit().
  return impl->submit(ex_);
}

HttpOutcome HttpEngine::Call::await_resume() {
  return std::move(*ex_->outcome);
}

HttpEngine::Call HttpEngine::exchange(const Context::Ptr& ctx, HttpRequest&& req) {
  auto ex = std::make_shared<Exchange>();
  ex->callerCtx = ctx ? ctx : Context::background();
  ex->timeout = opts_.timeout;
  if (opts_.timeout.count() > 0) {
    // A timeout that reaches past the end of the clock is no limit at all.
    const auto now = Clock::now();
    if (opts_.timeout < Clock::time_point::max() - now)
      ex->deadline = now + std::chrono::duration_cast<Clock::duration>(opts_.timeout);
  }
  ex->op = opName(req.method);
  ex->maxBody = req.maxBodyBytes;
  ex->method = std::move(req.method);
  ex->url = std::move(req.url);
  ex->shared = std::move(req.shared);
  ex->headers = std::move(req.headers);
  ex->body = std::move(req.body);
  if (req.urlParts) {
    ex->urlParts = std::move(req.urlParts);
  } else if (auto parts = splitUrl(ex->url)) {
    ex->urlParts = std::make_shared<const UrlParts>(std::move(*parts));
  }
  ex->firstParts = ex->urlParts;
  // A request that cannot be sent is refused at once, without a trip to the
  // loop; so is every request of an engine that got no loop.
  if (ex->shared && !ex->shared->fault().empty()) {
    ex->outcome = transportFailure(*ex, ex->shared->fault());
  } else {
    for (const auto& [name, value] : ex->headers) {
      if (auto fault = headerFault(name, value)) {
        ex->outcome = transportFailure(*ex, *fault);
        break;
      }
    }
  }
  if (!ex->outcome && !impl_) {
    auto ended = ex->callerCtx->err();
    ex->outcome =
        ended ? transportFailure(*ex, ended->message(), *ended) : transportFailure(*ex, noLoop_);
  }
  return Call(std::move(ex), impl_);
}

void HttpEngine::releaseMemory() {
  if (impl_) impl_->releaseMemory();
}

HttpOutcome HttpEngine::perform(const Context::Ptr& ctx, HttpRequest req) {
  return support::syncWait(exchange(ctx, std::move(req)));
}

}  // namespace lorwick::client
