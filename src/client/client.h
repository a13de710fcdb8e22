// The note service client: one HTTP exchange per call with the knowledge base,
// with the fixed headers and the API key, a cap of 8 MiB on the reply body,
// service errors for replies outside 200-299, and decoding of JSON replies into
// records.
//
// A call returns an awaitable that runs the exchange when it is awaited. The
// arguments are taken when the call is made, so an awaitable holds no
// reference into its caller, except `out` of SendJSON and GetJSON, which must
// live until the awaitable has been awaited (callers await at once).
//
// Thread safety: a Client is immutable once built and may be used by any
// number of calls at once, from any thread; its HTTP engine pools connections
// for all of them. The Client must outlive every call it returns. Where a
// call resumes is the engine's rule (see http_engine.h): on the loop the
// awaiting coroutine suspended on, else on the engine's loop thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_engine.h"
#include "client/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/event_loop.h"
#include "support/json.h"
#include "support/task.h"

namespace lorwick::client {

using support::Context;
using support::Error;

struct Response {
  int Status = 0;
  std::string ContentType;  // first Content-Type value, "" when none
  std::string Body;         // decompressed, at most kMaxReplyBytes (http_engine.h)
};

// Extra request headers: name and value. Names are put into canonical form
// ("if-match" -> "If-Match") when sent.
using Headers = HeaderList;

// What a call returns. `response` is present whenever a reply was read (also
// together with a service error or a decode failure); `error` is present on
// every failure.
struct Outcome {
  std::optional<Response> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class Client {
 public:
  // One exchange of the client: awaiting it runs the exchange and gives its
  // Outcome. A request that cannot be formed gives its failure at once.
  class [[nodiscard]] Call {
   public:
    bool await_ready() const noexcept { return early_ != nullptr; }
    bool await_suspend(std::coroutine_handle<> waiter) { return http_->await_suspend(waiter); }
    Outcome await_resume();

   private:
    friend class Client;
    explicit Call(Outcome early);
    Call(HttpEngine::Call http, std::string normalised, bool addedSlash, std::string_view base);

    std::unique_ptr<Outcome> early_;
    std::optional<HttpEngine::Call> http_;
    std::string normalised_;   // the path with its leading "/"
    bool addedSlash_ = false;  // the caller's path lacked it
    std::string_view base_;    // the Client's, which outlives the call
    template <class T>
    friend class Decoding;
  };

  // A call whose reply is then decoded into `out`, by the lenient reading
  // rules; a body that does not decode gives the decode failure
  // "unexpected response from %s: %w (body: %.200s)".
  template <class T>
  class [[nodiscard]] Decoding {
   public:
    bool await_ready() const noexcept { return call_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> waiter) { return call_.await_suspend(waiter); }
    Outcome await_resume() {
      Outcome o = call_.await_resume();
      if (o.ok() && call_.http_) {
        support::Status st = decodeReply(o.response->Body, *out_);
        if (!st) {
          std::string_view path = call_.normalised_;
          if (call_.addedSlash_) path.remove_prefix(1);
          o.error = decodeFailure(path, st.error(), o.response->Body);
        }
      }
      return o;
    }

   private:
    friend class Client;
    Decoding(Call call, T& out) : call_(std::move(call)), out_(&out) {}
    Call call_;
    T* out_;
  };

  // `base` must already be without trailing "/"; `timeout` is the whole-exchange
  // limit of every request. The engine runs on an event loop of its own.
  Client(std::string base, std::string key, std::chrono::nanoseconds timeout);
  // The same with the engine on `loop`, which the caller runs; the Client
  // must then be destroyed on that loop's thread or after the loop stopped.
  Client(std::string base, std::string key, std::chrono::nanoseconds timeout,
         support::EventLoop& loop);
  // The same over an engine the caller configured (tests pass a CA file or
  // pinned host names this way).
  Client(std::string base, std::string key, std::unique_ptr<HttpEngine> engine);
  // A view of `pool` with another key: the same base, the same engine and
  // so the same connections, and nothing else of `pool`'s (an HTTP caller's
  // own key, for that caller's requests only). `pool` must outlive it.
  Client(const Client& pool, std::string key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }
  // The loop its engine runs on (see HttpEngine::loop): where a caller with
  // no loop of its own keeps the timers of its calls' deadlines.
  support::EventLoop* loop() const { return hc_->loop(); }
  // See HttpEngine::releaseMemory.
  void releaseMemory() { hc_->releaseMemory(); }

  // One exchange: method, path (a "/" is put in front when missing), extra
  // headers (may be null), body bytes (null for no body).
  Call Do(const Context::Ptr& ctx, std::string_view method, std::string_view path,
          const Headers* extra, const std::string* body) const;

  // Encodes `body` (null for none) as compact JSON, object members in
  // ascending key order, with < > & escaped, then Do().
  Call Send(const Context::Ptr& ctx, std::string_view method, std::string_view path,
            const support::json::Value* body, const Headers* extra) const;

  // Send(), then decodes the reply into `out`, a fresh record, by the
  // lenient reading rules.
  template <class T>
  Decoding<T> SendJSON(const Context::Ptr& ctx, std::string_view method, std::string_view path,
                       const support::json::Value& body, const Headers* extra, T& out) const {
    return Decoding<T>(Send(ctx, method, path, &body, extra), out);
  }

  // Do("GET", path), then decodes the reply into `out`, a fresh record.
  template <class T>
  Decoding<T> GetJSON(const Context::Ptr& ctx, std::string_view path, T& out) const {
    return Decoding<T>(Do(ctx, "GET", path, nullptr, nullptr), out);
  }

 private:
  static Error decodeFailure(std::string_view path, const Error& cause, const std::string& body);
  // The fixed headers, made and checked once per Client; the key lives only
  // in them.
  void makeFixedHeaders(const std::string& key);

  std::string base_;
  std::unique_ptr<HttpEngine> ownEngine_;  // null in a view
  HttpEngine* hc_ = nullptr;
  // The fixed headers of a request without a body and of one with a body.
  std::shared_ptr<const SharedHeaders> readHeaders_;
  std::shared_ptr<const SharedHeaders> bodyHeaders_;
  // The pieces of a plain base URL (see splitPlainUrl), which every request
  // URL made of it and a plain path shares, and the length of its own path.
  std::shared_ptr<const UrlParts> baseParts_;
  std::size_t baseTargetBytes_ = 0;
};

// The Client of one caller (an HTTP request's own key), carried by the
// context of that caller's calls (Context::withValue); the tools then use it
// instead of the process's own. `pool` must outlive it.
struct CallerClient final : support::Context::Value {
  CallerClient(const Client& pool, std::string key) : client(pool, std::move(key)) {}
  const Client client;
};

// The Client for a call under `ctx`: its caller's when the context carries
// one, else `fallback`.
const Client& clientFor(const Context& ctx, const Client& fallback);

// The query rule: members sorted by name (byte order), name=value joined by
// "&"; A-Z a-z 0-9 - . _ ~ kept, space as "+", every other byte as %XX.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> members);

}  // namespace lorwick::client
