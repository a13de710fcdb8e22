// The HTTP engine under Client: one libcurl multi handle driven by one thread
// of its own, so every exchange shares one connection pool (HTTP/1.1
// keep-alive and HTTP/2 multiplexing alike), one DNS cache and the TLS
// session caches of the pooled easy handles.
//
// What the engine does on behalf of its callers:
//  - one whole-exchange timeout per call, covering connecting, every redirect
//    hop and the body; the caller's context ends the exchange at once as well
//    (its on-cancel callback wakes the engine thread, which removes the
//    transfer; nothing waits for a progress tick);
//  - redirects are followed here, not by libcurl: at most 10 per call; after
//    301/302/303 the next request is a GET without a body (HEAD stays HEAD),
//    307/308 resend method and body; credential headers are dropped for good
//    once a hop leaves the first host and its subdomains;
//  - proxies from the environment (read once when the engine is built),
//    loopback and localhost always direct;
//  - "Accept-Encoding: gzip" with transparent decompression unless the caller
//    sends an Accept-Encoding of its own; the body cap counts decompressed
//    bytes and reading stops at the cap without failing;
//  - TLS verified against the system roots, HTTP/2 when the server offers it,
//    connect timeout 30 s, TLS handshake limit 10 s (see tlsHandshakeTimeout),
//    idle connections kept up to 90 s, at most 100 of them, no cookie engine.
//
// Thread safety: perform() may be called from any number of threads at once;
// each call blocks its own thread until its exchange ends. The engine must
// outlive every perform() call; destroying it fails the exchanges still
// running with "http engine stopped".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace lorwick::client {

// The proxy settings of the environment: HTTPS_PROXY / https_proxy,
// HTTP_PROXY / http_proxy and NO_PROXY / no_proxy, the upper-case name
// winning when both are set and non-empty.
struct ProxyEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static ProxyEnv fromEnvironment();
};

// The proxy URL to use for `url` ("" for a direct connection). Loopback
// addresses and "localhost" always go direct; NO_PROXY entries are "*", host
// names (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with a
// ":port". A proxy given without a scheme is taken as http://.
std::string proxyFor(const ProxyEnv& env, std::string_view url);

struct EngineOptions {
  // Whole-exchange limit of every call; zero means none.
  std::chrono::nanoseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30'000};
  // libcurl has no limit of its own for the TLS handshake alone (its connect
  // timeout covers TCP and TLS together), so the engine watches every hop
  // that is still handshaking on a fresh connection and aborts it when the
  // handshake has run this long after the TCP connection was made.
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
};

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent in this order; names are sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Stop reading the body after this many (decompressed) bytes; no failure.
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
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
 public:
  explicit HttpEngine(EngineOptions opts);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Runs one exchange (with its redirects) and blocks until it ends. Failure
  // texts read like `Get "http://127.0.0.1:9/api/v1/ping": connection
  // refused`; header values never appear in them.
  HttpOutcome perform(const support::Context::Ptr& ctx, HttpRequest req);

  const EngineOptions& options() const { return opts_; }

 private:
  struct Impl;
  EngineOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Go-style duration text for messages: "30s", "1.5s", "250ms".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace lorwick::client
