// The message channel: JSON-RPC 2.0 over a pair of file descriptors (standard
// input and output in the program).
//
// Everything runs on one event loop thread: reading the input (watched by the
// loop where the system can poll it, otherwise read by a pump thread that
// hands each chunk over), cutting it into JSON values (at most 16 MiB each,
// each followed by a line break), decoding messages and batches, dispatching
// and writing answers. A value large enough to stall other calls while it is
// decoded goes to the loop's worker pool; input waits meanwhile, so the order
// of messages never changes.
//
// One dispatcher starts queued messages in arrival order, each as a coroutine
// (Handler::handle), and starts the next only when the running one is released
// (by Call::release or by finishing); a released request runs on while the
// next starts, side by side with no limit. Answers are queued one per line,
// in the order in which handlers finish, and written as the output takes them
// (OutputQueue): a client that is slow to read never stops the reading of
// its input, its cancellations or any deadline. The session ends when the
// reader has stopped and nothing is queued, running or waiting to be written;
// run() then returns.
//
// Thread safety: run() is called once, and runs the loop on the calling
// thread. cancel() may be called from any thread. Handler::handle starts on
// the loop thread; Call::release and Call::notify may be called from any
// thread (they are carried over to the loop), and a handler may finish on
// another thread too: its answer is then written on the loop thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "support/context.h"
#include "support/log.h"
#include "support/task.h"

namespace lorwick::protocol {

using support::Context;

// One message being handled, as the handler sees it.
class Call {
 public:
  virtual ~Call() = default;
  virtual const Message& message() const = 0;
  // Ends when the client cancels the request or the session ends.
  virtual const Context::Ptr& context() const = 0;
  // Lets the dispatcher start the next queued message while this one keeps
  // running. Calling it more than once is harmless.
  virtual void release() = 0;
  // Writes a notification ({"jsonrpc":"2.0","method":...,"params":...}) on a
  // line of its own, at once, ahead of this call's answer. Refused silently
  // once the session is closing, like any other write.
  virtual void notify(std::string_view method, json::Value params) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Handles one request or notification. For a request, the returned value is
  // the answer: a result or an error (an empty optional is an internal fault
  // and answered with code -32603). For a notification it is ignored.
  virtual support::Task<std::optional<support::Result<json::Value>>> handle(Call& call) = 0;
  // The protocol revision the handshake chose, or "" while there is none. The
  // reader consults it before accepting a batch.
  virtual std::string negotiatedRevision() const = 0;
};

struct ChannelOptions {
  int inFd = 0;
  int outFd = 1;
  std::shared_ptr<support::Logger> logger;  // internal faults; may be null
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  int maxDepth = 1000;
  // The loop to run on; null for a loop of the channel's own. Whatever else
  // lives on it (the HTTP engine) runs while the session lasts.
  support::EventLoop* loop = nullptr;
};

class Channel {
 public:
  Channel(Handler& handler, ChannelOptions options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Serves the session; returns nothing after a clean end of input, otherwise
  // the fault that ended it. `ctx` is the parent of every call's context.
  support::Status run(const Context::Ptr& ctx);

  // Cancels the in-flight request with this id ("context canceled"), if any.
  void cancel(const Id& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorwick::protocol
