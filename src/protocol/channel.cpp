#include "protocol/channel.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/framer.h"
#include "support/platform.h"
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
// The reading error at the end of input; never a fault.
constexpr const char* kEndOfInput = "EOF";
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

struct Channel::Impl {
  // The responses of one batch, written together once the last is ready.
  struct Batch {
    std::vector<std::optional<std::string>> slots;
    std::size_t pending = 1;  // the reader's own hold until it queued them all
  };

  struct CallState final : Call {
    Impl* owner = nullptr;
    Message msg;
    Context::Ptr ctx;
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
    bool released = false;  // guarded by owner->mu_

    const Message& message() const override { return msg; }
    const Context::Ptr& context() const override { return ctx; }
    void release() override { owner->release(*this); }
    void notify(std::string_view method, json::Value params) override {
      owner->writeAnswer(encodeNotification(method, std::move(params)));
    }
  };

  Impl(Handler& h, ChannelOptions o) : handler(h), opt(std::move(o)) {}

  Handler& handler;
  ChannelOptions opt;

  // The in-flight state.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Id, std::shared_ptr<CallState>, IdHash> inflight;
  std::deque<std::shared_ptr<CallState>> queue;
  bool dispatching = false;
  std::size_t active = 0;  // queued, running or being written
  bool readerStopped = false;
  bool writeFailed = false;
  bool stopRequested = false;
  std::optional<Error> fault;
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;
  Context::Ptr session;

  // The writer.
  std::mutex writeMu;
  std::atomic<bool> closing{false};
  std::mutex reasonMu;  // a leaf lock for the refusal reason
  std::optional<std::string> closingReason;

  // Standard input, readable in a way requestStop() can interrupt.
  std::unique_ptr<support::platform::InputReader> input;

  std::shared_ptr<support::Logger> logger() const {
    return opt.logger ? opt.logger : support::defaultLogger();
  }

  // ---- threads

  // Starts a tracked thread; false when the system has no thread to give,
  // and the caller then does the work itself. Requires mu.
  bool spawnLocked(std::function<void()> fn) {
    try {
      std::thread t([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu);
        auto it = threads.find(std::this_thread::get_id());
        if (it != threads.end()) {
          finished.push_back(std::move(it->second));
          threads.erase(it);
        }
      });
      auto id = t.get_id();
      threads.emplace(id, std::move(t));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Joins the threads that have finished, so a long session does not pile
  // them up.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  void joinAll() {
    for (;;) {
      std::vector<std::thread> all;
      {
        std::lock_guard lock(mu);
        all.swap(finished);
        for (auto& [id, t] : threads) all.push_back(std::move(t));
        threads.clear();
      }
      if (all.empty()) return;
      for (auto& t : all) t.join();
    }
  }

  // ---- reading

  Result<std::size_t> readInput(char* buf, std::size_t cap) {
    auto n = input->read(buf, cap);
    if (!n) return fail(Error(fmt::format("read input: {}", n.error().message())));
    return *n;
  }

  void readLoop() {
    FramerOptions fo;
    fo.maxBytes = opt.maxMessageBytes;
    Framer framer([this](char* b, std::size_t n) { return readInput(b, n); }, fo);
    for (;;) {
      reap();
      auto frame = framer.next();
      if (!frame) return readerDone(frame.error(), true);
      if (!*frame) return readerDone(Error(kEndOfInput), false);
      if (auto st = acceptFrame(**frame); !st) return readerDone(st.error(), true);
    }
  }

  void readerDone(Error err, bool isFault) {
    {
      std::lock_guard lock(mu);
      readerStopped = true;
      // A stop the channel asked for is not a reading fault: the write
      // failure or the cancelled run is what gets reported, and it is also
      // why the session closes.
      if (stopRequested && fault) {
        err = *fault;
      } else if (isFault && !stopRequested && !fault) {
        fault = err;
      }
    }
    setClosing(err.message());
    session->cancel(err);
    cv.notify_all();
  }

  Status acceptFrame(const Frame& frame) {
    if (!frame.text.empty() && frame.text.front() == '[') {
      std::string rev = handler.negotiatedRevision();
      if (!rev.empty() && rev >= kNoBatchRevision) {
        return fail(Error(
            fmt::format("JSON-RPC batching is not supported in {} and later (request version: {})",
                        kNoBatchRevision, rev)));
      }
    }
    auto in = decodeFrame(frame, opt.maxDepth);
    if (!in) return fail(in.error());
    if (!in->isBatch) {
      if (in->messages.empty()) {
        logger()->debug("dropped a response: no request of ours is waiting for one");
        return {};
      }
      acceptOne(std::move(in->messages.front()), nullptr);
      return {};
    }

    {
      std::lock_guard lock(mu);
      for (const Message& m : in->messages) {
        if (!m.id) continue;
        auto it = inflight.find(*m.id);
        if (it != inflight.end() && it->second->batch != nullptr) {
          return fail(
              Error(fmt::format("invalid request: batch contains previously seen request {}",
                                m.id->text()),
                    standardError(kInvalidRequest)));
        }
      }
    }
    auto batch = std::make_shared<Batch>();
    for (Message& m : in->messages) acceptOne(std::move(m), batch);
    std::optional<std::string> combined;
    {
      std::lock_guard lock(mu);
      combined = takeBatchLocked(*batch);
    }
    if (combined) writeAnswer(*combined);
    return {};
  }

  void acceptOne(Message msg, const std::shared_ptr<Batch>& batch) {
    if (msg.method == kCancelledMethod) {
      auto target = cancelTarget(msg.params);
      if (!target) {
        logger()->debug("dropped a malformed cancellation", {{"error", target.error().message()}});
        return;
      }
      if (*target) {
        // Cancelling runs the call's cancel callbacks (aborting its service
        // request), which must not hold up reading.
        bool started;
        {
          std::lock_guard lock(mu);
          started = spawnLocked([this, id = **target] { cancelId(id); });
        }
        if (!started) cancelId(**target);
      }
    }

    auto call = std::make_shared<CallState>();
    call->owner = this;
    call->ctx = Context::withCancel(session);
    call->msg = std::move(msg);

    enum { kQueued, kRefused, kDuplicate } outcome = kQueued;
    bool dispatchHere = false;
    {
      std::lock_guard lock(mu);
      if (writeFailed) {
        outcome = kRefused;
      } else if (call->msg.id && !inflight.emplace(*call->msg.id, call).second) {
        outcome = kDuplicate;
      } else {
        if (call->msg.id && batch) {
          call->batch = batch;
          call->slot = batch->slots.size();
          batch->slots.emplace_back();
          ++batch->pending;
        }
        queue.push_back(call);
        ++active;
        if (!dispatching) {
          dispatching = true;
          dispatchHere = !spawnLocked([this] { dispatchLoop(); });
        }
      }
    }
    if (outcome == kRefused) {
      logger()->debug("refused a message: the output has failed", {{"method", call->msg.method}});
    } else if (outcome == kDuplicate) {
      std::string idText = support::cutBytes(call->msg.id->text(), kLoggedIdBytes);
      logger()->debug("dropped a request whose id is already in flight", {{"id", idText}});
    }
    // Without a thread of its own the dispatcher runs here, until the queue
    // is empty or the running message is released.
    if (dispatchHere) dispatchLoop();
  }

  // Drops one hold on the batch; its combined line when that was the last.
  // Requires mu.
  static std::optional<std::string> takeBatchLocked(Batch& batch) {
    if (--batch.pending != 0 || batch.slots.empty()) return std::nullopt;
    std::string out = "[";
    for (std::size_t i = 0; i < batch.slots.size(); ++i) {
      if (i > 0) out += ',';
      out += *batch.slots[i];
    }
    out += "]";
    return out;
  }

  // ---- dispatching

  void dispatchLoop() {
    std::unique_lock lock(mu);
    while (!queue.empty()) {
      // Joining finished handlers at once hands their stacks back for reuse;
      // left alone until the reader's next message, every new thread would
      // map a fresh stack and every exit unmap one.
      if (!finished.empty()) {
        std::vector<std::thread> done;
        done.swap(finished);
        lock.unlock();
        for (auto& t : done) t.join();
        lock.lock();
        continue;
      }
      auto call = std::move(queue.front());
      queue.pop_front();
      if (call->ctx->done()) {
        // Cancelled while waiting: answered with the cause, never handled.
        lock.unlock();
        Error cause = call->ctx->cause().value_or(Error(Context::kCanceled));
        complete(call, Result<json::Value>(std::unexpected(std::move(cause))));
        lock.lock();
        continue;
      }
      if (!spawnLocked([this, call] { runCall(call); })) {
        lock.unlock();
        runCall(call);
        lock.lock();
      }
      cv.wait(lock, [&] { return call->released; });
    }
    dispatching = false;
  }

  void release(CallState& call) {
    {
      std::lock_guard lock(mu);
      call.released = true;
    }
    cv.notify_all();
  }

  void runCall(const std::shared_ptr<CallState>& call) {
    std::optional<Result<json::Value>> outcome;
    std::optional<std::string> internal;
    try {
      outcome = handler.handle(*call);
    } catch (const std::exception& e) {
      internal = fmt::format("internal error: handling {}: {}", support::quote(call->msg.method),
                             e.what());
    } catch (...) {
      internal = fmt::format("internal error: handling {}: unknown exception",
                             support::quote(call->msg.method));
    }
    if (!internal && call->msg.isRequest() && !outcome) {
      internal = fmt::format("internal error: handling {}: no result and no error",
                             support::quote(call->msg.method));
    }
    if (internal) {
      logger()->error("message handler fault", {{"error", *internal}});
      outcome = std::unexpected(Error(*internal, standardError(kInternalError)));
    }
    complete(call, std::move(outcome));
  }

  // Answers a request (notifications get nothing), then lets the dispatcher
  // go on and counts the message as done.
  void complete(const std::shared_ptr<CallState>& call,
                std::optional<Result<json::Value>> outcome) {
    if (call->msg.id && outcome) {
      {
        // The id is free again before the answer can reach the client, so a
        // client that reuses it at once is not mistaken for a duplicate.
        std::lock_guard lock(mu);
        auto it = inflight.find(*call->msg.id);
        if (it != inflight.end() && it->second == call) inflight.erase(it);
      }
      std::string line = encodeAnswer(*call->msg.id, std::move(*outcome));
      if (call->batch) {
        std::optional<std::string> combined;
        {
          std::lock_guard lock(mu);
          call->batch->slots[call->slot] = std::move(line);
          combined = takeBatchLocked(*call->batch);
        }
        if (combined) writeAnswer(*combined);
      } else {
        writeAnswer(line);
      }
    }
    {
      std::lock_guard lock(mu);
      call->released = true;
      --active;
    }
    cv.notify_all();
  }

  static std::string encodeAnswer(const Id& id, Result<json::Value> outcome) {
    json::Value msg = json::Value::object();
    msg.set("jsonrpc", json::Value("2.0"));
    msg.set("id", id.toJson());
    if (outcome) {
      msg.set("result", std::move(*outcome));
    } else {
      msg.set("error", errorObject(outcome.error()));
    }
    return json::write(msg, json::Escape::kPlain);
  }

  static std::string encodeNotification(std::string_view method, json::Value params) {
    json::Value msg = json::Value::object();
    msg.set("jsonrpc", json::Value("2.0"));
    msg.set("method", json::Value(std::string(method)));
    msg.set("params", std::move(params));
    return json::write(msg, json::Escape::kPlain);
  }

  // ---- writing

  void setClosing(const std::string& reason) {
    {
      std::lock_guard lock(reasonMu);
      if (!closingReason) closingReason = reason;
    }
    closing.store(true);
  }

  Error refusal() {
    std::lock_guard lock(reasonMu);
    return Error(fmt::format("server is closing: {}", closingReason.value_or("")),
                 standardError(kServerClosing));
  }

  // Writes one answer line (a line feed is added) with a single write.
  void writeAnswer(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    auto st = writeLine(line);
    if (!st) logger()->debug("answer not written", {{"error", st.error().message()}});
  }

  Status writeLine(std::string_view line) {
    std::optional<Error> failure;
    {
      std::lock_guard lock(writeMu);
      if (closing.load()) return fail(refusal());
      if (auto st = support::platform::writeAll(opt.outFd, line); !st) {
        failure = Error(fmt::format("write output: {}", st.error().message()));
      }
      if (failure) setClosing(failure->message());
    }
    if (!failure) return {};
    onWriteFailure(*failure);
    return fail(*failure);
  }

  void onWriteFailure(const Error& err) {
    {
      std::lock_guard lock(mu);
      if (writeFailed) return;
      writeFailed = true;
      if (!fault) fault = err;
    }
    session->cancel(
        Error(fmt::format("server is closing: {}", err.message()), standardError(kServerClosing)));
    cv.notify_all();
  }

  void cancelId(const Id& id) {
    Context::Ptr ctx;
    {
      std::lock_guard lock(mu);
      auto it = inflight.find(id);
      if (it == inflight.end()) return;
      ctx = it->second->ctx;
    }
    ctx->cancel();
    std::string idText = support::cutBytes(id.text(), kLoggedIdBytes);
    logger()->debug("request cancelled", {{"id", idText}});
  }

  // ---- stopping

  // Wakes the reader out of its wait; it then stops without a fault of its
  // own.
  void requestStop() {
    {
      std::lock_guard lock(mu);
      if (stopRequested) return;
      stopRequested = true;
    }
    input->stop();
  }

  Status run(const Context::Ptr& ctx) {
    auto opened = support::platform::InputReader::open(opt.inFd);
    if (!opened) return fail(opened.error());
    input = std::move(*opened);
    Context::Ptr parent = ctx ? ctx : Context::background();
    session = Context::withCancel(parent);

    // A cancelled run stops reading; calls end with it through their contexts.
    Context* parentRaw = parent.get();
    auto hook = parent->onCancel([this, parentRaw] {
      {
        std::lock_guard lock(mu);
        if (!readerStopped && !fault) fault = parentRaw->err().value_or(Error(Context::kCanceled));
      }
      requestStop();
    });

    std::thread reader([this] { readLoop(); });
    bool closeInput = false;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return active == 0 && (readerStopped || writeFailed); });
      closeInput = writeFailed;
    }
    // After a write failure nothing more can be answered: stop reading.
    if (closeInput) requestStop();
    reader.join();
    parent->removeCallback(hook);
    joinAll();
    if (closeInput) (void)input->closeInput();
    input.reset();

    std::lock_guard lock(mu);
    if (fault) return fail(*fault);
    return {};
  }
};

Channel::Channel(Handler& handler, ChannelOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

Channel::~Channel() = default;

support::Status Channel::run(const Context::Ptr& ctx) {
  return impl_->run(ctx);
}

void Channel::cancel(const Id& id) {
  impl_->cancelId(id);
}

}  // namespace lorwick::protocol
