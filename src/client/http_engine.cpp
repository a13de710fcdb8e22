#include "client/http_engine.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <functional>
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
  handleOpts = handleOptions(opts, tls);
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.maxConnections);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  for (const auto& r : opts.resolve) resolveList = curl_slist_append(resolveList, r.c_str());
  return true;
}

void HttpEngine::Impl::submit(std::shared_ptr<Exchange> ex) {
  if (loop.inLoopThread()) {
    start(ex);
    return;
  }
  loop.post([weak = weak_from_this(), ex = std::move(ex)] {
    if (auto impl = weak.lock()) {
      impl->start(ex);
    } else {
      ex->result->set(std::unexpected(
          HttpFailure{HttpFailure::Stage::kTransport, Error("http engine stopped")}));
    }
  });
}

void HttpEngine::Impl::shutdown() {
  if (stopped) return;
  stopped = true;
  while (!active.empty()) {
    Exchange& ex = *active.begin()->second;
    fail(ex, HttpFailure::Stage::kTransport, Error("http engine stopped"));
  }
  if (multi == nullptr) return;  // libcurl was never set up
  // Nothing libcurl says while it closes its connections matters any more.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  for (const auto& [s, events] : watched) {
    loop.unwatch(static_cast<support::platform::SocketHandle>(s));
  }
  watched.clear();
  awaitingTcp.clear();
  if (curlTimer != 0) loop.cancelTimer(curlTimer);
  curlTimer = 0;
  for (CURL* h : idle) curl_easy_cleanup(h);
  idle.clear();
  curl_multi_cleanup(multi);
  multi = nullptr;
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

// The engine's side of one exchange: checks the request, hands it to the
// loop and waits for its outcome. Takes everything by value: it runs later
// than the call that created it.
support::Task<HttpOutcome> runExchange(std::shared_ptr<Exchange> ex,
                                       std::function<void(std::shared_ptr<Exchange>)> submit) {
  auto transportFailure = [&](const std::string& detail,
                              std::optional<Error> cause = std::nullopt) {
    std::string text = fmt::format("{} \"{}\": {}", ex->op, redactUrl(ex->url), detail);
    Error err = cause ? Error(std::move(text), *cause) : Error(std::move(text));
    return HttpOutcome(
        std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, std::move(err)}));
  };
  if (ex->shared && !ex->shared->fault().empty()) co_return transportFailure(ex->shared->fault());
  for (const auto& [name, value] : ex->headers) {
    if (auto fault = headerFault(name, value)) co_return transportFailure(*fault);
  }
  // Before it is handed over, only the caller's context can have ended it.
  if (auto ended = ex->callerCtx->err()) co_return transportFailure(ended->message(), *ended);
  auto result = ex->result;
  submit(std::move(ex));
  co_return co_await support::Signal<HttpOutcome>::wait(std::move(result));
}

}  // namespace

support::Task<HttpOutcome> HttpEngine::exchange(const Context::Ptr& ctx, HttpRequest req) {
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
  ex->urlParts = req.urlParts ? std::move(req.urlParts) : splitUrl(ex->url);
  if (ex->urlParts) ex->firstHost = ex->urlParts->host;
  std::weak_ptr<Impl> weak = impl_;
  auto submit = [weak, noLoop = noLoop_](std::shared_ptr<Exchange> e) {
    if (auto impl = weak.lock()) {
      impl->submit(std::move(e));
    } else {
      std::string why = noLoop.empty()
                            ? "http engine stopped"
                            : fmt::format("{} \"{}\": {}", e->op, redactUrl(e->url), noLoop);
      e->result->set(
          std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, Error(std::move(why))}));
    }
  };
  return runExchange(std::move(ex), std::move(submit));
}

HttpOutcome HttpEngine::perform(const Context::Ptr& ctx, HttpRequest req) {
  return support::syncWait(exchange(ctx, std::move(req)));
}

}  // namespace lorwick::client
