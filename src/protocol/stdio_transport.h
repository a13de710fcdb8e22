// The stdio transport: one session of JSON-RPC 2.0 over a pair of file
// descriptors (standard input and output in the program), served by a
// Dispatcher.
//
// Everything runs on one event loop thread: reading the input (watched by the
// loop where the system can poll it, otherwise read by a pump thread that
// hands each chunk over), cutting it into JSON values (at most
// kMaxMessageBytes each, each followed by a line break), decoding messages and
// batches and handing them to the dispatcher, and writing its lines, one per
// line of output. A value large enough to stall other calls while it is
// decoded goes to the loop's worker pool; input waits meanwhile, so the order
// of messages never changes. Answers wait in an OutputQueue and are written as
// the output takes them: a client that is slow to read never stops the
// reading of its input, its cancellations or any deadline.
//
// The session ends when the reader has stopped (end of input, a fault of the
// input, or a failed write) and nothing is queued, running or waiting to be
// written; run() then returns. At the end of input every call still in flight
// is cancelled and its answer dropped; a failed write cancels every call with
// "server is closing: " and the failure, and stops the reader by closing the
// input.
//
// Thread safety: run() is called once, and runs the loop on the calling
// thread. cancel() may be called from any thread.
#pragma once

#include <memory>

#include "protocol/dispatcher.h"
#include "protocol/message_decode.h"
#include "protocol/session.h"
#include "support/context.h"
#include "support/event_loop.h"
#include "support/log.h"

namespace lorwick::protocol {

struct StdioOptions {
  int inFd = 0;
  int outFd = 1;
  std::shared_ptr<support::Logger> logger;  // internal faults; may be null
  int maxDepth = kMaxMessageDepth;
  // The loop to run on; null for a loop of the session's own. Whatever else
  // lives on it (the HTTP engine) runs while the session lasts.
  support::EventLoop* loop = nullptr;
  // Told when a burst of calls has ended and when the session ends with calls
  // in flight; may be empty.
  MemoryHook memory;
  // The state the session starts in.
  SessionState session;
};

class StdioTransport {
 public:
  StdioTransport(Handler& handler, StdioOptions options);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Serves the session; returns nothing after a clean end of input, otherwise
  // the fault that ended it. `ctx` is the parent of every call's context;
  // cancelling it ends the session with its cause.
  support::Status run(const Context::Ptr& ctx);

  // Cancels the in-flight request with this id ("context canceled"), if any.
  void cancel(const Id& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::protocol
