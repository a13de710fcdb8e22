// The session dispatcher: the JSON-RPC rules of one session, whatever carries
// its messages. A transport hands it decoded messages (one, or a batch) and
// takes the answer lines back through its Sink.
//
// Messages start in arrival order, each as a coroutine (Handler::handle), and
// the next starts only when the running one is released (by Call::release or
// by finishing); a released request runs on while the next starts, side by
// side with no limit. The dispatcher keeps the requests in flight by id (a
// request whose id is already in flight is dropped), applies cancellations
// ("notifications/cancelled", or cancel()), holds a batch's responses back
// until the last is ready and hands them on as one line, answers every
// request exactly once (a handler's fault with code -32603), and tells its
// transport when nothing is queued, running or unanswered. end() closes the
// session: every call is cancelled and no answer is handed on any more.
//
// Thread safety: a Dispatcher belongs to its loop's thread: it is created,
// fed, ended and destroyed there, and its Sink is called there. Handlers
// start there too; Call::release and Call::notify may be called from any
// thread (they are carried over to the loop), and a handler may finish on
// another thread (its answer is then handed on on the loop thread). The
// session state needs no lock: the handler reads and changes it only while
// the dispatcher starts its message, and messages start one at a time. A
// dispatcher is small; any number may live on one loop at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "protocol/message_decode.h"
#include "protocol/session.h"
#include "support/context.h"
#include "support/event_loop.h"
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
  // The session's state. Read and changed only before the handler's first
  // wait (see the opening comment).
  virtual SessionState& session() = 0;
  // Lets the dispatcher start the next queued message while this one keeps
  // running. Calling it more than once is harmless.
  virtual void release() = 0;
  // Sends a notification ({"jsonrpc":"2.0","method":...,"params":...}) at
  // once, ahead of this call's answer. Dropped once the session is closing,
  // like any answer.
  virtual void notify(std::string_view method, json::Value params) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Handles one request or notification. For a request, the returned value is
  // the answer: a result or an error (an empty optional is an internal fault
  // and answered with code -32603). For a notification it is ignored.
  virtual support::Task<std::optional<support::Result<json::Value>>> handle(Call& call) = 0;
};

// A burst of at least this many messages in hand at once is worth giving the
// memory it took back once it has ended (releasing is not free, and small
// bursts leave little behind).
inline constexpr std::size_t kBurstCalls = 256;

// Moments at which the program may manage its memory. The protocol layer
// only reports them; what is released is the program's choice.
enum class MemoryMoment {
  // A burst of at least kBurstCalls calls has ended and nothing is pending.
  kBurstEnded,
  // The session is ending with calls in flight, all about to be freed at once.
  kEndingWithCalls,
};
using MemoryHook = std::function<void(MemoryMoment)>;

class Dispatcher {
 public:
  // Where the dispatcher's lines go, on the loop thread. A line has no line
  // break at its end.
  class Sink {
   public:
    virtual ~Sink() = default;
    // The response to the request `id`; for a batch, the responses of its
    // requests as one array, and `id` null.
    virtual void answer(const Id* id, std::string line) = 0;
    // A notification that the handler of message `from` sends ahead of its
    // answer; `from` is null when that message is a notification itself.
    virtual void notification(const Id* from, std::string line) = 0;
    // Nothing is queued, running or unanswered (now; more may come in).
    // Called after every answer that leaves the dispatcher so, and after
    // end() once the last call has finished, possibly more than once.
    virtual void idle() = 0;
  };

  // `parent` is the parent of every call's context; `session` the state the
  // session starts in. `logger` takes the records of handler faults and of
  // dropped messages. `handler` and `sink` must outlive the dispatcher.
  Dispatcher(Handler& handler, support::EventLoop& loop, Sink& sink, const Context::Ptr& parent,
             std::shared_ptr<support::Logger> logger, SessionState session = {});
  // Ends the session first if it has not ended (calls still in flight then
  // finish unanswered, without the dispatcher).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The batch rule of the session's revision: once the handshake chose
  // 2025-06-18 or later, batches are refused. A transport asks before it
  // decodes a value that is a JSON array, so that a refused batch is refused
  // whatever it holds.
  support::Status admitBatch() const;

  // Takes one decoded value (a batch must have been admitted). Fails only
  // for a batch that repeats a request of an earlier batch still in flight;
  // such a fault ends the session, which is the transport's to end.
  support::Status submit(Incoming in);

  // Cancels the request in flight with this id ("context canceled"), if any.
  void cancel(const Id& id);

  // Ends the session: every call's context ends with `cause`, calls still
  // queued are never handled, and no answer or notification is handed on
  // any more (each dropped one is logged at debug level with "server is
  // closing: " and `reason`); messages submitted later are refused. The first
  // end counts.
  void end(const support::Error& cause, std::string_view reason);

  // Nothing is queued, running or unanswered.
  bool idle() const;
  // The most messages in hand at once since the last forgetBurst().
  std::size_t peakCalls() const;
  // Starts counting the next burst and gives back the tables the last one
  // grew. Only when idle().
  void forgetBurst();

  // The session's state as the messages handled so far left it.
  const SessionState& session() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lorwick::protocol
