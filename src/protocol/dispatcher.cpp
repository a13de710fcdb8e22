#include "protocol/dispatcher.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/answer.h"
#include "support/text.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::fail;
using support::Result;
using support::Status;

// Batches are part of the protocol only before this revision.
constexpr std::string_view kNoBatchRevision = "2025-06-18";
constexpr std::string_view kCancelledMethod = "notifications/cancelled";
// Text ids may be as long as a message; log records show their start.
constexpr std::size_t kLoggedIdBytes = 200;

// The target of a "notifications/cancelled": its params must be an object
// whose "requestId" converts like an id and whose "reason", if any, is text.
Result<std::optional<Id>> cancelTarget(const std::optional<json::Value>& params) {
  if (!params || !params->isObject()) return fail(Error("cancellation without params object"));
  const json::Value* reason = params->find("reason");
  if (reason != nullptr && !reason->isNull() && !reason->isString()) {
    return fail(Error("cancellation reason is not text"));
  }
  return decodeId(params->find("requestId"));
}

}  // namespace

struct Dispatcher::Impl : std::enable_shared_from_this<Impl> {
  // The responses of one batch, handed on together once the last is ready.
  struct Batch {
    std::vector<std::optional<std::string>> slots;
    std::size_t pending = 1;  // submit()'s own hold until it queued them all
  };

  // A call keeps its dispatcher alive until it has ended, so a handler that
  // finishes after the dispatcher's owner let go of it finds it still there.
  struct CallState final : Call, std::enable_shared_from_this<CallState> {
    std::shared_ptr<Impl> owner;
    Message msg;
    Context::Ptr ctx;
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
    bool released = false;  // loop thread only
    bool finished = false;  // loop thread only
    // The handler's task, and the hold that keeps this call alive until the
    // task has ended.
    support::Task<std::optional<Result<json::Value>>> task;
    std::shared_ptr<CallState> hold;

    const Message& message() const override { return msg; }
    const Context::Ptr& context() const override { return ctx; }
    SessionState& session() override { return owner->state; }
    void release() override {
      if (owner->loop.inLoopThread()) return owner->release(*this);
      owner->loop.post([self = shared_from_this()] { self->owner->release(*self); });
    }
    void notify(std::string_view method, json::Value params) override {
      std::string line = encodeNotification(method, std::move(params));
      if (owner->loop.inLoopThread()) return owner->sendNotification(*this, std::move(line));
      owner->loop.post([self = shared_from_this(), line = std::move(line)]() mutable {
        self->owner->sendNotification(*self, std::move(line));
      });
    }
  };

  Impl(Handler& h, support::EventLoop& l, Sink& s, const Context::Ptr& parent,
       std::shared_ptr<support::Logger> log, SessionState st)
      : handler(h),
        loop(l),
        sink(&s),
        logger(log ? std::move(log) : support::defaultLogger()),
        state(std::move(st)),
        session(Context::withCancel(parent ? parent : Context::background())) {}

  Handler& handler;
  support::EventLoop& loop;
  Sink* sink;  // null once the owner has let go
  std::shared_ptr<support::Logger> logger;
  SessionState state;
  Context::Ptr session;

  // Loop thread only from here on.
  std::unordered_map<Id, std::shared_ptr<CallState>, IdHash> inflight;
  std::deque<std::shared_ptr<CallState>> queue;
  std::shared_ptr<CallState> running;  // started and not yet released
  bool dispatching = false;
  std::size_t active = 0;      // queued, running or unanswered
  std::size_t peakActive = 0;  // the most at once since forgetBurst()
  bool closing = false;
  std::string closingReason;

  // ---- taking messages in

  Status admitBatch() const {
    const std::string& rev = state.negotiated;
    if (!rev.empty() && rev >= kNoBatchRevision) {
      return fail(Error(
          fmt::format("JSON-RPC batching is not supported in {} and later (request version: {})",
                      kNoBatchRevision, rev)));
    }
    return {};
  }

  Status submit(Incoming in) {
    if (!in.isBatch) {
      if (in.messages.empty()) {
        logger->debug("dropped a response: no request of ours is waiting for one");
        return {};
      }
      acceptOne(std::move(in.messages.front()), nullptr);
      return {};
    }

    for (const Message& m : in.messages) {
      if (!m.id) continue;
      auto it = inflight.find(*m.id);
      if (it != inflight.end() && it->second->batch != nullptr) {
        return fail(Error(
            fmt::format("invalid request: batch contains previously seen request {}", m.id->text()),
            standardError(kInvalidRequest)));
      }
    }
    auto batch = std::make_shared<Batch>();
    for (Message& m : in.messages) acceptOne(std::move(m), batch);
    if (auto combined = takeBatch(*batch)) deliver(nullptr, std::move(*combined));
    return {};
  }

  void acceptOne(Message&& msg, const std::shared_ptr<Batch>& batch) {
    if (msg.method == kCancelledMethod) {
      auto target = cancelTarget(msg.params);
      if (!target) {
        logger->debug("dropped a malformed cancellation", {{"error", target.error().message()}});
        return;
      }
      if (*target) cancel(**target);
    }

    if (closing) {
      logger->debug("refused a message: the session is closing", {{"method", msg.method}});
      return;
    }

    auto call = std::make_shared<CallState>();
    call->owner = shared_from_this();
    call->ctx = Context::withCancel(session);
    call->msg = std::move(msg);
    if (call->msg.id && !inflight.emplace(*call->msg.id, call).second) {
      std::string idText = support::cutBytes(call->msg.id->text(), kLoggedIdBytes);
      logger->debug("dropped a request whose id is already in flight", {{"id", idText}});
      return;
    }
    if (call->msg.id && batch) {
      call->batch = batch;
      call->slot = batch->slots.size();
      batch->slots.emplace_back();
      ++batch->pending;
    }
    queue.push_back(call);
    ++active;
    if (active > peakActive) peakActive = active;
    dispatch();
  }

  // Drops one hold on the batch; its combined line when that was the last.
  static std::optional<std::string> takeBatch(Batch& batch) {
    if (--batch.pending != 0 || batch.slots.empty()) return std::nullopt;
    return encodeBatch(batch.slots);
  }

  void cancel(const Id& id) {
    auto it = inflight.find(id);
    if (it == inflight.end()) return;
    Context::Ptr ctx = it->second->ctx;
    ctx->cancel();
    std::string idText = support::cutBytes(id.text(), kLoggedIdBytes);
    logger->debug("request cancelled", {{"id", idText}});
  }

  // ---- dispatching

  // Starts queued messages until one is running and not yet released.
  void dispatch() {
    if (dispatching) return;  // the loop further up the stack goes on
    dispatching = true;
    while (!running && !queue.empty()) {
      auto call = std::move(queue.front());
      queue.pop_front();
      if (call->ctx->done()) {
        // Cancelled while waiting: answered with the cause, never handled.
        Error cause = call->ctx->cause().value_or(Error(Context::kCanceled));
        complete(call, Result<json::Value>(std::unexpected(std::move(cause))));
        continue;
      }
      running = call;
      start(call);
    }
    dispatching = false;
  }

  void release(CallState& call) {
    if (call.released) return;
    call.released = true;
    if (running.get() == &call) running.reset();
    dispatch();
  }

  // Runs the handler as a coroutine; it goes as far as its first wait here.
  void start(const std::shared_ptr<CallState>& call) {
    try {
      call->task = handler.handle(*call);
    } catch (...) {
      finish(call, std::nullopt, std::current_exception());
      return;
    }
    call->hold = call;
    call->task.start(&Impl::onHandled, call.get());
  }

  // The handler's task has ended (on whatever thread ended it).
  static void onHandled(void* arg) {
    std::shared_ptr<CallState> call = std::move(static_cast<CallState*>(arg)->hold);
    std::optional<Result<json::Value>> outcome;
    std::exception_ptr error;
    try {
      outcome = call->task.result();
    } catch (...) {
      error = std::current_exception();
    }
    // The task's frame goes now that its value is out.
    call->task = {};
    Impl& self = *call->owner;
    if (self.loop.inLoopThread()) return self.finish(call, std::move(outcome), error);
    self.loop.post([call, outcome = std::move(outcome), error]() mutable {
      call->owner->finish(call, std::move(outcome), error);
    });
  }

  void finish(const std::shared_ptr<CallState>& call, std::optional<Result<json::Value>>&& outcome,
              std::exception_ptr error) {
    std::optional<std::string> internal;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        internal = fmt::format("internal error: handling {}: {}", support::quote(call->msg.method),
                               e.what());
      } catch (...) {
        internal = fmt::format("internal error: handling {}: unknown exception",
                               support::quote(call->msg.method));
      }
    }
    if (!internal && call->msg.isRequest() && !outcome) {
      internal = fmt::format("internal error: handling {}: no result and no error",
                             support::quote(call->msg.method));
    }
    if (internal) {
      logger->error("message handler fault", {{"error", *internal}});
      outcome = std::unexpected(Error(*internal, standardError(kInternalError)));
    }
    complete(call, std::move(outcome));
  }

  // Answers a request (notifications get nothing), then lets the dispatcher
  // go on and counts the message as done.
  void complete(const std::shared_ptr<CallState>& call,
                std::optional<Result<json::Value>>&& outcome) {
    if (call->finished) return;
    call->finished = true;
    if (call->msg.id && outcome) {
      // The id is free again before the answer can reach the client, so a
      // client that reuses it at once is not mistaken for a duplicate.
      auto it = inflight.find(*call->msg.id);
      if (it != inflight.end() && it->second == call) inflight.erase(it);
      // Once the session is closing no answer is handed on: none is encoded.
      std::string line = closing ? std::string() : encodeAnswer(*call->msg.id, std::move(*outcome));
      if (call->batch) {
        call->batch->slots[call->slot] = std::move(line);
        if (auto combined = takeBatch(*call->batch)) deliver(nullptr, std::move(*combined));
      } else {
        deliver(&*call->msg.id, std::move(line));
      }
    }
    call->released = true;
    if (running == call) running.reset();
    --active;
    dispatch();
    reportIdle();
  }

  // ---- handing lines on

  bool dropped(std::string_view what) {
    if (!closing && sink != nullptr) return false;
    logger->debug(what, {{"error", fmt::format("server is closing: {}", closingReason)}});
    return true;
  }

  void deliver(const Id* id, std::string line) {
    if (dropped("answer not written")) return;
    sink->answer(id, std::move(line));
  }

  void sendNotification(const CallState& call, std::string line) {
    if (dropped("answer not written")) return;
    sink->notification(call.msg.id ? &*call.msg.id : nullptr, std::move(line));
  }

  void reportIdle() {
    if (active == 0 && sink != nullptr) sink->idle();
  }

  // ---- ending

  void end(const Error& cause, std::string_view reason) {
    if (closing) return;
    closing = true;
    closingReason = std::string(reason);
    // Calls that finish on their cancellation do so at once, in here.
    session->cancel(cause);
    reportIdle();
  }
};

Dispatcher::Dispatcher(Handler& handler, support::EventLoop& loop, Sink& sink,
                       const Context::Ptr& parent, std::shared_ptr<support::Logger> logger,
                       SessionState session)
    : impl_(std::make_shared<Impl>(handler, loop, sink, parent, std::move(logger),
                                   std::move(session))) {}

Dispatcher::~Dispatcher() {
  // Whatever still runs holds the state it needs and hands nothing on.
  impl_->sink = nullptr;
  impl_->end(Error("the session's dispatcher is gone"), "the session's dispatcher is gone");
}

support::Status Dispatcher::admitBatch() const {
  return impl_->admitBatch();
}

support::Status Dispatcher::submit(Incoming in) {
  // Held while it runs: a sink call may let go of this dispatcher.
  std::shared_ptr<Impl> keep = impl_;
  return keep->submit(std::move(in));
}

void Dispatcher::cancel(const Id& id) {
  std::shared_ptr<Impl> keep = impl_;
  keep->cancel(id);
}

void Dispatcher::end(const support::Error& cause, std::string_view reason) {
  std::shared_ptr<Impl> keep = impl_;
  keep->end(cause, reason);
}

bool Dispatcher::idle() const {
  return impl_->active == 0;
}

std::size_t Dispatcher::peakCalls() const {
  return impl_->peakActive;
}

void Dispatcher::forgetBurst() {
  Impl& d = *impl_;
  d.peakActive = 0;
  // Nothing is in flight: the tables sized for the burst go too.
  decltype(d.inflight)().swap(d.inflight);
  decltype(d.queue)().swap(d.queue);
}

const SessionState& Dispatcher::session() const {
  return impl_->state;
}

}  // namespace lorwick::protocol
