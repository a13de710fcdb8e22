// The HTTP engine under Client: one libcurl multi handle driven on an event
// loop through libcurl's socket interface, so every exchange shares one
// connection pool (HTTP/1.1 keep-alive and HTTP/2 multiplexing alike), one DNS
// cache and the TLS session caches of the pooled easy handles. The loop wakes
// the engine for the sockets that are ready and for libcurl's timer only; no
// thread of the engine's own waits or polls.
//
// What the engine does on behalf of its callers:
//  - one whole-exchange timeout per call (what is left of it is libcurl's
//    timeout on each hop), covering connecting, every redirect hop and the
//    body; the caller's context ends the exchange
//    at once as well (its on-cancel callback posts the abort to the loop,
//    which removes the transfer; nothing waits for a progress tick);
//  - redirects are followed here, not by libcurl: at most 10 per call; after
//    301/302/303 the next request is a GET without a body (HEAD stays HEAD),
//    307/308 resend method and body; credential headers are dropped for good
//    once a hop leaves the first host and its subdomains;
//  - proxies from the environment (read once when the engine is built),
//    loopback and localhost always direct;
//  - "Accept-Encoding: gzip" with transparent decompression unless the caller
//    sends an Accept-Encoding of its own; the body cap counts decompressed
//    bytes and reading stops at the cap without failing;
//  - TLS verified against the system roots (found at run time, see
//    trust_store.h and handle_options.h), HTTP/2 when the server offers it,
//    connect timeout 30 s, TLS handshake limit 10 s (see tlsHandshakeTimeout),
//    idle connections kept up to 90 s, at most 100 of them, no cookie engine.
//
// Thread safety: an exchange may be awaited on any thread, any number at
// once. Awaited on the engine's loop thread, the transfer begins at once;
// awaited elsewhere, it is posted to the loop. The awaiting coroutine resumes
// on the loop it suspended on, or, when it had none (a thread that is not a
// loop thread), on the engine's loop thread; on the engine's own loop it
// resumes once libcurl's turn is over, never inside libcurl's bookkeeping.
// perform() blocks its thread until the exchange ends; never call it on the
// engine's loop thread.
//
// Lifetime: the engine must be alive when an exchange is first awaited;
// destroying the engine fails the exchanges still running with
// "http engine stopped". An engine with a loop of its own does that on its
// loop thread and then ends the thread; never destroy it on that thread. An
// engine on a caller's loop must be destroyed on that loop's thread, or after
// the loop has stopped running; waiters on other loops are resumed through
// their loops as usual.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_headers.h"
#include "client/proxy.h"
#include "client/trust_store.h"
#include "client/url.h"
#include "support/context.h"
#include "support/error.h"
#include "support/event_loop.h"
#include "support/task.h"

namespace lorwick::client {

namespace detail {
struct Exchange;
}

struct EngineOptions {
  // Whole-exchange limit of every call; zero means none.
  std::chrono::nanoseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30'000};
  // libcurl has no limit of its own for the TLS handshake alone (its connect
  // timeout covers TCP and TLS together), so a hop on a fresh connection gets
  // a loop timer when its socket is first seen connected, and is aborted
  // when the handshake has not finished this long after that.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::seconds maxIdleAge{90};
  long maxConnections = 100;
  // Proxy settings; empty means "read them from the environment".
  std::optional<ProxyEnv> proxy;

  // For tests only; production code leaves them empty. A CA bundle to trust
  // instead of the system roots, and libcurl resolve entries
  // ("host:port:address") that pin names to loopback addresses.
  std::string caFile;
  std::vector<std::string> resolve;
  // For tests only: the trusted roots to use instead of what
  // findTrustStore() finds on the system (caFile, when set, wins over both).
  std::optional<TrustStore> trustStore;
};

// The cap on a reply body: 8 MiB of decompressed bytes.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string url;
  // The pieces of `url`, when the caller has already read them with
  // splitUrl() or splitPlainUrl(); the engine reads them itself otherwise.
  std::shared_ptr<const UrlParts> urlParts;
  // The headers every request of the caller carries (may be null), then the
  // request's own; names are sent as given. How the two are joined:
  // http_headers.h.
  std::shared_ptr<const SharedHeaders> shared;
  HeaderList headers;
  std::optional<std::string> body;
  // Stop reading the body after this many (decompressed) bytes; no failure.
  std::size_t maxBodyBytes = kMaxReplyBytes;
};

struct HttpReply {
  int status = 0;
  std::string contentType;  // first Content-Type value of the final reply
  std::string body;
  std::string url;      // URL of the final hop
  int httpVersion = 0;  // 1 or 2
  int redirects = 0;
  bool truncated = false;  // the body reached maxBodyBytes and was cut there
};

// Why an exchange failed: before the final reply's headers arrived (a
// transport failure) or while its body was being read.
struct HttpFailure {
  enum class Stage { kTransport, kRead };
  Stage stage = Stage::kTransport;
  support::Error error;
};

using HttpOutcome = std::expected<HttpReply, HttpFailure>;

class HttpEngine {
  struct Impl;
  friend struct detail::Exchange;

 public:
  // An engine with an event loop of its own, run on a thread of its own.
  // When the system gives it no loop (no descriptor left), every exchange
  // fails with the reason.
  explicit HttpEngine(EngineOptions opts);
  // An engine that lives on `loop`, which the caller runs (and which must
  // outlive the engine).
  HttpEngine(EngineOptions opts, support::EventLoop& loop);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // One exchange (with its redirects), run when it is first awaited; one that
  // is never awaited never starts. Failure texts read like
  // `Get "http://127.0.0.1:9/api/v1/ping": connection refused`; header
  // values never appear in them. The request is taken at the call, so the
  // awaitable holds no reference into the caller.
  class [[nodiscard]] Call {
   public:
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    ~Call();

    bool await_ready() const noexcept { return false; }
    // False (no suspension) when the outcome is known at once.
    bool await_suspend(std::coroutine_handle<> waiter);
    HttpOutcome await_resume();

   private:
    friend class HttpEngine;
    Call(std::shared_ptr<detail::Exchange> ex, std::weak_ptr<Impl> engine);
    std::shared_ptr<detail::Exchange> ex_;
    std::weak_ptr<Impl> engine_;
  };
  Call exchange(const support::Context::Ptr& ctx, HttpRequest&& req);

  // exchange(), waited for on the calling thread, which must not be the
  // engine's loop thread.
  HttpOutcome perform(const support::Context::Ptr& ctx, HttpRequest req);

  // Gives back what the engine's tables grew to in a burst of calls and no
  // longer hold: idle handles beyond a few, the room of its socket table,
  // its queue of waiters. On the engine's loop thread; the program decides
  // when (see app::releaseAfterBurst).
  void releaseMemory();

  const EngineOptions& options() const { return opts_; }
  // The loop the engine runs on, its own or the caller's; null when the
  // system gave it none.
  support::EventLoop* loop() const { return loop_; }

 private:
  EngineOptions opts_;
  std::unique_ptr<support::EventLoop> ownLoop_;
  support::EventLoop* loop_ = nullptr;
  std::string noLoop_;  // why there is no loop of its own to run on
  // Shared so that work posted to the loop can tell, by a weak reference,
  // whether the engine is still there when it runs.
  std::shared_ptr<Impl> impl_;
};

// Go-style duration text for messages: "30s", "1.5s", "250ms".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace lorwick::client
