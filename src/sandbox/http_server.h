// The sandbox's HTTP front: serves the Api on 127.0.0.1 only, on a chosen
// port or on a free one picked by the system. Each connection runs on a
// worker thread of a pool that grows with the connections open at once;
// stop() lets the requests in flight finish before it
// returns, so every write that was answered is in the database.
//
// Thread safety: start() once, then stop() from any thread (also more than
// once); port() may be read at any time after start() succeeded.
#pragma once

#include <memory>

#include "sandbox/api.h"
#include "support/error.h"

namespace lorwick::sandbox {

class HttpServer {
 public:
  HttpServer(Store& store, ApiOptions options);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and starts serving on a thread of
  // its own; returns the port. When this returns, connections are accepted.
  support::Result<int> start(int port);
  // Stops accepting, waits for the requests in flight, and joins the threads.
  void stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::sandbox
