// The MCP endpoint of the HTTP service: what each request to /mcp, /healthz
// and /readyz comes to. It adds no protocol rule of its own: each POST's
// messages go to a Dispatcher of their own, over the same protocol handler
// as standard input and output; what is HTTP's is here:
//
//  - the checks before a body is looked at: Host and Origin (403), POST only
//    (405 with Allow), Accept naming both application/json and
//    text/event-stream (406), a JSON body (415), a body that is one message
//    or, while the session's revision allows them, a batch (400);
//  - the request headers of the per-request revisions: MCP-Protocol-Version
//    equal to the revision in the body's _meta, Mcp-Method equal to the
//    method, Mcp-Name equal to the tool's name (or the resource's URI, the
//    prompt's name), else 400 with -32020; an unsupported revision 400 with
//    -32022, an unknown or removed method 404 with -32601; a closed
//    connection cancels the call; subscriptions/listen answered as a stream
//    of server-sent events with keep-alive comments;
//  - sessions of the handshake revisions, with no state kept here: the
//    answer to initialize carries an Mcp-Session-Id that holds the session's
//    state, signed (session_id.h), and every later request brings it back; an
//    id that does not verify, or was made for another key, gets 404; a
//    request without one is served as the first of a new session (only
//    initialize and the few methods allowed before it succeed; an error then
//    comes with 400); notifications/cancelled reaches the calls of the same
//    session on this process;
//  - each caller's key: the request's bearer token, carried by the context of
//    that request's calls (as the value `callerFor` makes of it), never
//    logged: the access record carries a keyed fingerprint;
//  - limits on calls in flight, in all and per key (503 with Retry-After);
//  - /healthz (200, nothing else asked) and /readyz (503 once draining).
//
// Thread safety: loop thread only, like the server it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "protocol/dispatcher.h"
#include "protocol/message_decode.h"
#include "support/context.h"
#include "support/event_loop.h"
#include "support/log.h"
#include "transport/host_check.h"
#include "transport/http_exchange.h"

namespace lorwick::transport {

struct EndpointOptions {
  HostPolicy hosts;
  // Shared by the replicas behind one balancer; empty is an error of the
  // caller's (main makes a random one when none is set).
  std::string secret;
  std::size_t maxCalls = 1024;
  std::size_t maxCallsPerKey = 64;
  // How often a subscription's stream says it is still there.
  std::chrono::milliseconds keepAlive{15'000};
  int maxDepth = protocol::kMaxMessageDepth;
};

// The value the calls of one caller carry in their context (the caller's own
// Client, in the program), made of the request's key ("" for none).
using CallerFactory =
    std::function<std::shared_ptr<const support::Context::Value>(std::string key)>;

class Endpoint {
 public:
  Endpoint(protocol::Handler& handler, support::EventLoop& loop, EndpointOptions options,
           CallerFactory callerFor, std::shared_ptr<support::Logger> logger);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The server's handler.
  void serve(const std::shared_ptr<Exchange>& ex);

  // From now on /readyz answers 503 and no new call is taken (503); open
  // subscriptions end. Calls in flight go on.
  void drain();
  // Cancels every call in flight with `cause`; each is still answered.
  void cancelAll(const support::Error& cause);
  // Requests whose answer is not yet given.
  std::size_t inFlight() const;
  // `fn` runs each time the last request in flight has been answered.
  void onIdle(std::function<void()> fn);
  // The most requests in flight at once since the last forgetBurst(): a
  // burst whose memory may be worth giving back once it has ended.
  std::size_t peakInFlight() const;
  void forgetBurst();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::transport
