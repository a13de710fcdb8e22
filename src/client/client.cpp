/*
 * Forms requests to the note service, hands them to the HTTP engine and turns what comes back into
 * an Outcome. Send brings a JSON body into canonical order and passes its bytes to Do, which joins
 * base and path, checks the URL and wraps the engine's exchange in a Call. Awaiting that Call maps
 * transport failures and statuses outside 200-299 to errors. Header lists and the pieces of a
 * plain base URL are computed at construction and shared by the requests, so Do changes nothing in
 * the Client.
 */
#include "client/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "client/api_error.h"
#include "client/http_engine.h"
#include "client/http_headers.h"
#include "client/url.h"
#include "support/text.h"

#ifndef LORWICK_HOME_PAGE
#define LORWICK_HOME_PAGE "https://quorvel.io"
#endif

namespace lorwick::client {

namespace json = support::json;

namespace {

constexpr std::string_view kUserAgent = "lorwick-mcp/1.0 (+" LORWICK_HOME_PAGE ")";
constexpr std::string_view kAccept = "application/json, text/markdown;q=0.9, */*;q=0.5";

// The request URL must parse; libcurl's parser has the last word, since it is
// the one that will send the request. A URL of the plain shape the client
// builds is one libcurl always accepts: its pieces come back, so that the
// engine need not read it again.
support::Result<std::optional<UrlParts>> checkUrl(const std::string& url) {
  // Callers tell three results apart: pieces for a plain URL, an empty optional for one that only
  // libcurl vouches for, and an error for one it refuses.
  if (auto parts = splitPlainUrl(url)) return parts;
  CURLU* u = curl_url();
  if (u == nullptr) return support::fail("parse: out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // Freed before rc is examined, so both outcomes release the handle; the code and its message do
  // not depend on it.
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::optional<UrlParts>{};
  return support::fail(fmt::format("parse {}: {}", support::quote(redactUrl(url)),
                                   lowerFirst(curl_url_strerror(rc))));
}

// Space and DEL fail the test. Bytes from 0x80 up fail too, whether char is signed (they are
// negative) or unsigned (they exceed 0x7f).
bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A copy of `v` with the members of every object in ascending byte order of
// their keys, checked on the way: every number must be a JSON number token.
support::Result<json::Value> canonical(const json::Value& v) {
  // Members inside raw text are therefore not sorted, nor are its numbers checked.
  if (v.isRaw()) {
    // RawJson reports itself as null; it is copied verbatim when written.
    return v;
  }
  switch (v.type()) {
    case json::Type::kNumber:
      if (!json::isNumberToken(v.asNumber().text)) {
        return support::fail(
            fmt::format("json: invalid number literal {}", support::quote(v.asNumber().text)));
      }
      return v;
    case json::Type::kArray: {
      json::Array out;
      out.reserve(v.asArray().size());
      for (const auto& item : v.asArray()) {
        // The first bad number at any depth ends the whole walk, so no partly converted value is
        // returned.
        auto c = canonical(item);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return json::Value(std::move(out));
    }
    case json::Type::kObject: {
      json::Object out;
      out.reserve(v.asObject().size());
      for (const auto& [key, item] : v.asObject()) {
        auto c = canonical(item);
        if (!c) return c;
        out.emplace_back(key, std::move(*c));
      }
      // Stable, so duplicate keys keep their relative order: {"b":1,"a":2,"a":3} becomes
      // {"a":2,"a":3,"b":1}.
      std::stable_sort(out.begin(), out.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

Client::Client(std::string base, std::string key, std::chrono::nanoseconds timeout)
    : Client(std::move(base), std::move(key), std::make_unique<HttpEngine>([&] {
               EngineOptions opts;
               opts.timeout = timeout;
               return opts;
             }())) {}

Client::Client(std::string base, std::string key, std::chrono::nanoseconds timeout,
               support::EventLoop& loop)
    : Client(std::move(base), std::move(key),
             std::make_unique<HttpEngine>(
                 [&] {
                   EngineOptions opts;
                   opts.timeout = timeout;
                   return opts;
                 }(),
                 loop)) {}

// hc_ is read from ownEngine_, since the parameter has been moved from by then. This relies on
// ownEngine_ being declared before hc_ in the class.
Client::Client(std::string base, std::string key, std::unique_ptr<HttpEngine> engine)
    : base_(std::move(base)), ownEngine_(std::move(engine)), hc_(ownEngine_.get()) {
  makeFixedHeaders(key);
  if (auto parts = splitPlainUrl(base_)) {
    baseParts_ = std::make_shared<const UrlParts>(std::move(*parts));
    const std::size_t end = base_.find_first_of("/?#", base_.find("://") + 3);
    baseTargetBytes_ = end == std::string::npos ? 0 : base_.size() - end;
  }
}

// ownEngine_ stays null, so destroying a view leaves the pool's engine running. Only the headers
// are built anew, because they hold the key.
Client::Client(const Client& pool, std::string key)
    : base_(pool.base_),
      hc_(pool.hc_),
      baseParts_(pool.baseParts_),
      baseTargetBytes_(pool.baseTargetBytes_) {
  makeFixedHeaders(key);
}

void Client::makeFixedHeaders(const std::string& key) {
  // The fixed headers in the order they are sent, made and checked once:
  // the body's type, when there is a body, goes before the key.
  auto fixed = [&](bool withBody) {
    HeaderList list = {{"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
    if (withBody) list.emplace_back("Content-Type", "application/json");
    // With an empty key no Authorization header is sent at all.
    if (!key.empty()) list.emplace_back("Authorization", "Bearer " + key);
    return std::make_shared<const SharedHeaders>(std::move(list));
  };
  readHeaders_ = fixed(false);
  bodyHeaders_ = fixed(true);
}

Client::~Client() = default;

// A non-null early_ makes await_ready true, so the coroutine never suspends and the empty http_ is
// not touched.
Client::Call::Call(Outcome early) : early_(std::make_unique<Outcome>(std::move(early))) {}

Client::Call::Call(HttpEngine::Call http, std::string normalised, bool addedSlash,
                   std::string_view base)
    : http_(std::move(http)),
      normalised_(std::move(normalised)),
      addedSlash_(addedSlash),
      base_(base) {}

// The exchange's outcome as the client reports it.
Outcome Client::Call::await_resume() {
  // The stored outcome is moved out, so a Call can be awaited only once.
  if (early_) return std::move(*early_);
  HttpOutcome got = http_->await_resume();
  if (!got) {
    const HttpFailure& f = got.error();
    // A failure while reading names the path, a failure at another stage names the base. Both keep
    // the engine's error as the cause.
    if (f.stage == HttpFailure::Stage::kRead) {
      return Outcome{
          std::nullopt,
          Error(fmt::format("read response from {}: {}", normalised_, f.error.message()), f.error)};
    }
    return Outcome{
        std::nullopt,
        Error(fmt::format("cannot reach {}: {}", redactUrl(base_), f.error.message()), f.error)};
  }
  Outcome out;
  out.response = Response{got->status, std::move(got->contentType), std::move(got->body)};
  // A status such as 404 leaves both response and error set. The error makes ok() false, which
  // keeps Decoding from reading an error body as a record.
  if (out.response->Status < 200 || out.response->Status > 299) {
    out.error = toError(parseError(out.response->Status, out.response->Body));
  }
  return out;
}

Client::Call Client::Do(const Context::Ptr& ctx, std::string_view method, std::string_view path,
                        const Headers* extra, const std::string* body) const {
  std::string normalised;
  normalised.reserve(path.size() + 1);
  // The empty test must come first, as front() on an empty view is undefined. The flag lets a
  // decode failure name the path as the caller wrote it: "notes" is sent as "/notes" but reported
  // as "notes".
  const bool addedSlash = path.empty() || path.front() != '/';
  if (addedSlash) normalised.push_back('/');
  normalised.append(path);

  if (!isToken(method))
    return Call(
        Outcome{std::nullopt, Error(fmt::format("invalid method {}", support::quote(method)))});

  HttpRequest req;
  req.url.reserve(base_.size() + normalised.size());
  req.url += base_;
  req.url += normalised;
  // A plain base and a path of printable ASCII make a plain URL with the
  // base's pieces (see splitPlainUrl); any other goes to libcurl's parser.
  if (baseParts_ && baseTargetBytes_ + normalised.size() <= kMaxPlainTarget &&
      printableAscii(normalised)) {
    // The pieces are shared, not copied. The length test counts the base's own path too: "/api"
    // (4) and "/notes" (6) put 10 against kMaxPlainTarget.
    req.urlParts = baseParts_;
  } else {
    auto parts = checkUrl(req.url);
    if (!parts) return Call(Outcome{std::nullopt, parts.error()});
    // Without pieces urlParts stays unset, though the URL has passed libcurl's check.
    if (*parts) req.urlParts = std::make_shared<const UrlParts>(std::move(**parts));
  }
  req.method = std::string(method);
  // The caller's extra headers come after the fixed ones and win over them
  // (see http_headers.h).
  req.shared = body != nullptr ? bodyHeaders_ : readHeaders_;
  // A null pointer means no body; an empty string still counts as one and has already selected the
  // headers with Content-Type.
  if (body != nullptr) req.body = *body;
  if (extra != nullptr) {
    req.headers.reserve(extra->size());
    for (const auto& [name, value] : *extra)
      req.headers.emplace_back(canonicalHeaderName(name), value);
  }
  // normalised can be moved here because req.url already holds its own copy of the path.
  return Call(hc_->exchange(ctx, std::move(req)), std::move(normalised), addedSlash, base_);
}

Client::Call Client::Send(const Context::Ptr& ctx, std::string_view method, std::string_view path,
                          const json::Value* body, const Headers* extra) const {
  // Null here means no body, unlike a JSON null value, which is encoded and sent.
  if (body == nullptr) return Do(ctx, method, path, extra, nullptr);
  // Encoding problems surface here, before any request is formed, as an early Call.
  auto sorted = canonical(*body);
  if (!sorted) {
    return Call(Outcome{
        std::nullopt,
        Error(fmt::format("encode request: {}", sorted.error().message()), sorted.error())});
  }
  std::string bytes = json::write(*sorted, json::Escape::kHtmlSafe);
  // bytes is local, but Do copies it into the request before returning, so the pointer need not
  // outlast this statement.
  return Do(ctx, method, path, extra, &bytes);
}

Error Client::decodeFailure(std::string_view path, const Error& cause, const std::string& body) {
  // The message quotes just the start of the body; the full body remains in the Outcome's
  // response.
  return Error(fmt::format("unexpected response from {}: {} (body: {})", path, cause.message(),
                           support::prefixRunes(body, 200)),
               cause);
}

const Client& clientFor(const Context& ctx, const Client& fallback) {
  // The cast gives null both for a context without a value and for a value of another type, and
  // either case uses the fallback. A caller's Client lives inside the context's value, so the
  // returned reference is good only as long as that value.
  const auto* caller = dynamic_cast<const CallerClient*>(ctx.value());
  return caller != nullptr ? caller->client : fallback;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> members) {
  // Sorting pairs orders equal names by value, and it happens before encoding: q="a b" and
  // limit="5" give "limit=5&q=a+b".
  std::sort(members.begin(), members.end());
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    // Unsigned, because a negative char would index kHex out of range. The bytes C3 A9 come out as
    // "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : members) {
    // Each member adds at least its "=", so out is empty only before the first one, even when
    // names are empty.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

}  // namespace lorwick::client
