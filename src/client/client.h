// The note service client: one HTTP exchange per call with the knowledge base,
// with the fixed headers and the API key, a cap of 8 MiB on the reply body,
// service errors for replies outside 200-299, and decoding of JSON replies into
// records.
//
// Thread safety: a Client is immutable once built and may be used by any
// number of calls at once; its HTTP engine pools connections for all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace lorwick::client {

using support::Context;
using support::Error;

inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

struct Response {
  int Status = 0;
  std::string ContentType;  // first Content-Type value, "" when none
  std::string Body;         // decompressed, at most kMaxReplyBytes
};

// Extra request headers: name and value. Names are put into canonical form
// ("if-match" -> "If-Match") when sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a call returns. `response` is present whenever a reply was read (also
// together with a service error or a decode failure); `error` is present on
// every failure.
struct Outcome {
  std::optional<Response> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class HttpEngine;

class Client {
 public:
  // `base` must already be without trailing "/"; `timeout` is the whole-exchange
  // limit of every request.
  Client(std::string base, std::string key, std::chrono::nanoseconds timeout);
  // The same over an engine the caller configured (tests pass a CA file or
  // pinned host names this way).
  Client(std::string base, std::string key, std::unique_ptr<HttpEngine> engine);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }

  // One exchange: method, path (a "/" is put in front when missing), extra
  // headers (may be null), body bytes (null for no body).
  Outcome Do(const Context::Ptr& ctx, std::string_view method, std::string_view path,
             const Headers* extra, const std::string* body) const;

  // Encodes `body` (null for none) as compact JSON, object members in
  // ascending key order, with < > & escaped, then Do().
  Outcome Send(const Context::Ptr& ctx, std::string_view method, std::string_view path,
               const support::json::Value* body, const Headers* extra) const;

  // Send(), then decodes the reply into `out` by the lenient reading rules.
  template <class T>
  Outcome SendJSON(const Context::Ptr& ctx, std::string_view method, std::string_view path,
                   const support::json::Value& body, const Headers* extra, T& out) const {
    Outcome o = Send(ctx, method, path, &body, extra);
    if (o.ok())
      decodeReply(path, o, [&](const support::json::Value& v) { return decodeRecord(v, out); });
    return o;
  }

  // Do("GET", path), then decodes the reply into `out`.
  template <class T>
  Outcome GetJSON(const Context::Ptr& ctx, std::string_view path, T& out) const {
    Outcome o = Do(ctx, "GET", path, nullptr, nullptr);
    if (o.ok())
      decodeReply(path, o, [&](const support::json::Value& v) { return decodeRecord(v, out); });
    return o;
  }

 private:
  // Parses the body and runs `decode`; on failure sets o.error to the decode
  // failure "unexpected response from %s: %w (body: %.200s)".
  template <class F>
  void decodeReply(std::string_view path, Outcome& o, F&& decode) const {
    support::Status st =
        parseAndDecode(o.response->Body, [&](const support::json::Value& v) { return decode(v); });
    if (!st) o.error = decodeFailure(path, st.error(), o.response->Body);
  }
  static support::Status parseAndDecode(
      const std::string& body,
      const std::function<support::Status(const support::json::Value&)>& decode);
  static Error decodeFailure(std::string_view path, const Error& cause, const std::string& body);

  std::string base_;
  std::string key_;
  std::unique_ptr<HttpEngine> hc_;
};

// The query rule: members sorted by name (byte order), name=value joined by
// "&"; A-Z a-z 0-9 - . _ ~ kept, space as "+", every other byte as %XX.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> members);

}  // namespace lorwick::client
