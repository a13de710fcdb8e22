// The HTTP server: libmicrohttpd on the program's event loop. The library
// parses HTTP; everything else happens on the loop thread, the same thread
// that runs the calls and their exchanges with the knowledge base.
//
// How it sits on the loop: the library runs in its "external polling" mode
// with its own epoll set, whose descriptor the loop watches; the loop runs
// the library when that descriptor is ready and when the library's next
// timeout falls due. No thread of the library's own exists. A request whose
// answer has to wait (a tool call) suspends its connection; the answer
// resumes it. While suspended, the library does not look at the connection,
// so the server watches its socket itself for the client going away.
//
// What the server enforces, whatever the endpoint does:
//  - header cap: a request whose request line and headers exceed
//    maxHeaderBytes gets 431 (the library's own pool, a little larger,
//    refuses what is far beyond);
//  - body cap: a body longer than maxBodyBytes gets 413 (a declared length
//    at once, without reading the body; a chunked one once it passes);
//  - deadlines on every connection: its next request line must come within
//    idleTimeout of its opening or of the previous answer; the headers
//    within headerTimeout of the request line; the body within bodyTimeout
//    of the headers; and an answer (not a stream) must be taken by the
//    client within bodyTimeout. A connection that misses one is cut off. The
//    library's own inactivity timeout (idleTimeout) covers a client that
//    stops reading a stream.
//  - at most maxConnections connections; the library refuses more.
//
// One access record per request that reached the endpoint, at the end of
// its answer: method, path, status, milliseconds, bytes in and out, then the
// endpoint's fields.
//
// Thread safety: loop thread only, set-up and destruction included (or
// before the loop runs / after it stopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/event_loop.h"
#include "support/log.h"
#include "transport/http_exchange.h"

namespace lorwick::transport {

struct HttpServerOptions {
  // A numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "0.0.0.0", "::").
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port, which port() then gives
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds idleTimeout{75'000};
  unsigned maxConnections = 4096;
  // Access records (info level); null for none.
  std::shared_ptr<support::Logger> accessLog;
  // The library's own complaints (debug level); null for none.
  std::shared_ptr<support::Logger> logger;
};

class HttpServer {
 public:
  // Binds and listens; fails with the reason ("bind 127.0.0.1:8080: ...").
  static support::Result<std::unique_ptr<HttpServer>> start(support::EventLoop& loop,
                                                            HttpServerOptions options,
                                                            HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Answers from now on close their connection after they are sent.
  void closeAfterAnswers();
  // Connections open now.
  std::size_t connections() const;
  // Requests handed to the handler whose answer has not yet been sent in
  // full (or given up).
  std::size_t answering() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::transport
