#include "protocol/channel.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/framer.h"
#include "protocol/message_decode.h"
#include "protocol/output_queue.h"
#include "support/event_loop.h"
#include "support/platform.h"
#include "support/text.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::EventLoop;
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
// A value at least this long is decoded on a worker thread, so that other
// calls go on meanwhile (decoding runs at a few hundred MB/s).
constexpr std::size_t kOffloadBytes = 256 * 1024;
// Values handled per turn of the loop before the loop's other work gets a go.
// Small, so that a burst of calls does not start all its transfers before any
// reply has come back: connections freed by early replies serve later calls,
// instead of each call opening one of its own.
constexpr int kFramesPerTurn = 16;
// A burst of at least this many calls at once gives its memory back when it
// has ended (releasing is not free, and small bursts leave little behind).
constexpr std::size_t kShrinkAfterCalls = 256;
// The chunk a pump thread reads at a time.
constexpr std::size_t kPumpChunk = 256 * 1024;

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

  struct CallState final : Call, std::enable_shared_from_this<CallState> {
    Impl* owner = nullptr;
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
    void release() override {
      if (owner->loop->inLoopThread()) return owner->release(*this);
      owner->post([self = shared_from_this()] { self->owner->release(*self); });
    }
    void notify(std::string_view method, json::Value params) override {
      std::string line = encodeNotification(method, std::move(params));
      owner->onLoop(
          [o = owner, line = std::move(line)]() mutable { o->writeAnswer(std::move(line)); });
    }
  };

  // Chunks a pump thread has read and the loop has not yet consumed; used
  // where the loop cannot watch the input itself.
  struct Pump {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<std::string>> chunks;  // an empty chunk is the end
    std::size_t offset = 0;                  // consumed bytes of the front chunk
    bool consumed = true;                    // the thread may read the next chunk
    bool stopping = false;
    std::thread thread;
  };

  Impl(Handler& h, ChannelOptions o) : handler(h), opt(std::move(o)) {
    if (opt.loop != nullptr) {
      loop = opt.loop;
      return;
    }
    try {
      ownLoop = std::make_unique<EventLoop>();
      loop = ownLoop.get();
    } catch (const std::runtime_error& e) {
      loopFault = Error(e.what());
    }
  }

  Handler& handler;
  ChannelOptions opt;
  std::unique_ptr<EventLoop> ownLoop;
  EventLoop* loop = nullptr;
  std::optional<Error> loopFault;
  // Work posted from other threads runs only while this lives, so a loop
  // that outlives the session never runs a stale callback.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Loop thread only from here on.
  std::unordered_map<Id, std::shared_ptr<CallState>, IdHash> inflight;
  std::deque<std::shared_ptr<CallState>> queue;
  std::shared_ptr<CallState> running;  // started and not yet released
  bool dispatching = false;
  std::size_t active = 0;      // queued, running or being written
  std::size_t peakActive = 0;  // the most at once since memory was last given back
  bool readerStopped = false;
  bool writeFailed = false;
  bool stopRequested = false;
  bool ended = false;
  std::optional<Error> fault;
  Context::Ptr session;

  // The writer.
  std::unique_ptr<OutputQueue> output;
  bool closing = false;
  std::optional<std::string> closingReason;

  // The input.
  std::unique_ptr<support::platform::InputReader> input;
  std::unique_ptr<Framer> framer;
  bool watched = false;     // the loop watches the descriptor
  bool readable = false;    // the loop saw it readable and it was not read since
  bool decoding = false;    // a value is being decoded on a worker
  bool pumpQueued = false;  // a turn of reading is already posted
  std::unique_ptr<Pump> pump;

  std::shared_ptr<support::Logger> logger() const {
    return opt.logger ? opt.logger : support::defaultLogger();
  }

  // Runs `fn` on the loop thread: at once when already there.
  void onLoop(std::function<void()> fn) {
    if (loop->inLoopThread()) {
      fn();
    } else {
      post(std::move(fn));
    }
  }

  void post(std::function<void()> fn) {
    loop->post([weak = std::weak_ptr<int>(alive), fn = std::move(fn)] {
      if (weak.lock()) fn();
    });
  }

  // ---- reading

  Result<std::size_t> readInput(char* buf, std::size_t cap) {
    if (pump) return takeChunk(buf, cap);
    if (!readable) return kNoInputYet;
    readable = false;
    auto n = support::platform::readSome(opt.inFd, buf, cap);
    if (!n) return fail(Error(fmt::format("read input: {}", n.error().message())));
    if (*n == support::platform::kNothingYet) return kNoInputYet;
    return *n;
  }

  Result<std::size_t> takeChunk(char* buf, std::size_t cap) {
    std::lock_guard lock(pump->mu);
    if (pump->chunks.empty()) return kNoInputYet;
    auto& front = pump->chunks.front();
    if (!front) return fail(Error(fmt::format("read input: {}", front.error().message())));
    if (front->empty()) return 0;
    std::size_t n = std::min(cap, front->size() - pump->offset);
    std::memcpy(buf, front->data() + pump->offset, n);
    pump->offset += n;
    if (pump->offset == front->size()) {
      pump->chunks.pop_front();
      pump->offset = 0;
      pump->consumed = true;
      pump->cv.notify_all();
    }
    return n;
  }

  void pumpLoop() {
    for (;;) {
      {
        std::unique_lock lock(pump->mu);
        pump->cv.wait(lock, [&] { return pump->consumed || pump->stopping; });
        if (pump->stopping) return;
        pump->consumed = false;
      }
      // Read straight into the chunk's room, which is never filled first.
      std::string chunk;
      Result<std::size_t> n = std::size_t{0};
      chunk.resize_and_overwrite(kPumpChunk, [&](char* room, std::size_t cap) {
        n = input->read(room, cap);
        return n ? *n : 0;
      });
      bool last = !n || *n == 0;
      if (chunk.capacity() > chunk.size() * 2 + 4096) chunk.shrink_to_fit();
      {
        std::lock_guard lock(pump->mu);
        if (pump->stopping) return;
        if (n) {
          pump->chunks.emplace_back(std::move(chunk));
        } else {
          pump->chunks.emplace_back(std::unexpected(n.error()));
        }
      }
      post([this] { readTurn(); });
      if (last) return;
    }
  }

  void schedule() {
    if (pumpQueued) return;
    pumpQueued = true;
    loop->post([this] {
      pumpQueued = false;
      readTurn();
    });
  }

  // Hands on the values the input holds now, a bounded number per turn.
  void readTurn() {
    for (int i = 0; i < kFramesPerTurn; ++i) {
      if (readerStopped || decoding) return;
      auto frame = framer->next();
      if (!frame) return readerDone(frame.error(), true);
      if (!*frame) {
        if (framer->starved()) return;
        return readerDone(Error(kEndOfInput), false);
      }
      takeFrame(**frame);
    }
    schedule();
  }

  void takeFrame(const Frame& frame) {
    if (!frame.text.empty() && frame.text.front() == '[') {
      std::string rev = handler.negotiatedRevision();
      if (!rev.empty() && rev >= kNoBatchRevision) {
        return readerDone(
            Error(fmt::format(
                "JSON-RPC batching is not supported in {} and later (request version: {})",
                kNoBatchRevision, rev)),
            true);
      }
    }
    if (frame.text.size() < kOffloadBytes) return accept(decodeFrame(frame, opt.maxDepth));

    // The frame's bytes stay put until the framer is asked for the next one,
    // which waits for the decoding to end.
    decoding = true;
    setWatch(false);
    auto decoded = std::make_shared<std::optional<Result<Incoming>>>();
    loop->offload(
        [decoded, frame, depth = opt.maxDepth] { decoded->emplace(decodeFrame(frame, depth)); },
        [this, weak = std::weak_ptr<int>(alive), decoded] {
          if (!weak.lock()) return;
          decoding = false;
          if (readerStopped) return checkEnd();
          setWatch(true);
          accept(std::move(**decoded));
          readTurn();
        });
  }

  void accept(Result<Incoming> in) {
    if (auto st = acceptIncoming(std::move(in)); !st) readerDone(st.error(), true);
  }

  Status acceptIncoming(Result<Incoming> in) {
    if (!in) return fail(in.error());
    if (!in->isBatch) {
      if (in->messages.empty()) {
        logger()->debug("dropped a response: no request of ours is waiting for one");
        return {};
      }
      acceptOne(std::move(in->messages.front()), nullptr);
      return {};
    }

    for (const Message& m : in->messages) {
      if (!m.id) continue;
      auto it = inflight.find(*m.id);
      if (it != inflight.end() && it->second->batch != nullptr) {
        return fail(Error(
            fmt::format("invalid request: batch contains previously seen request {}", m.id->text()),
            standardError(kInvalidRequest)));
      }
    }
    auto batch = std::make_shared<Batch>();
    for (Message& m : in->messages) acceptOne(std::move(m), batch);
    if (auto combined = takeBatch(*batch)) writeAnswer(std::move(*combined));
    return {};
  }

  void acceptOne(Message&& msg, const std::shared_ptr<Batch>& batch) {
    if (msg.method == kCancelledMethod) {
      auto target = cancelTarget(msg.params);
      if (!target) {
        logger()->debug("dropped a malformed cancellation", {{"error", target.error().message()}});
        return;
      }
      if (*target) cancelId(**target);
    }

    auto call = std::make_shared<CallState>();
    call->owner = this;
    call->ctx = Context::withCancel(session);
    call->msg = std::move(msg);

    if (writeFailed) {
      logger()->debug("refused a message: the output has failed", {{"method", call->msg.method}});
      return;
    }
    if (call->msg.id && !inflight.emplace(*call->msg.id, call).second) {
      std::string idText = support::cutBytes(call->msg.id->text(), kLoggedIdBytes);
      logger()->debug("dropped a request whose id is already in flight", {{"id", idText}});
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
    std::string out = "[";
    for (std::size_t i = 0; i < batch.slots.size(); ++i) {
      if (i > 0) out += ',';
      out += *batch.slots[i];
    }
    out += "]";
    return out;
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
    Impl* self = call->owner;
    if (self->loop->inLoopThread()) return self->finish(call, std::move(outcome), error);
    self->post([self, call, outcome = std::move(outcome), error]() mutable {
      self->finish(call, std::move(outcome), error);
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
      logger()->error("message handler fault", {{"error", *internal}});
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
      // Once the session is closing no answer is written: none is encoded.
      std::string line = closing ? std::string() : encodeAnswer(*call->msg.id, std::move(*outcome));
      if (call->batch) {
        call->batch->slots[call->slot] = std::move(line);
        if (auto combined = takeBatch(*call->batch)) writeAnswer(std::move(*combined));
      } else {
        writeAnswer(std::move(line));
      }
    }
    call->released = true;
    if (running == call) running.reset();
    --active;
    dispatch();
    checkEnd();
    shrinkAfterBurst();
  }

  // Once a burst of calls has ended and its answers are out, the memory it
  // took is given back to the system, not kept for a burst that may never
  // come again.
  void shrinkAfterBurst() {
    // A session that is ending gives everything back by ending.
    if (active != 0 || peakActive < kShrinkAfterCalls || closing || !output->idle()) return;
    peakActive = 0;
    // Nothing is in flight: the tables sized for the burst go too.
    decltype(inflight)().swap(inflight);
    decltype(queue)().swap(queue);
    loop->releaseMemory();
    support::platform::releaseFreeMemory();
  }

  // The text of {"jsonrpc":"2.0","id":...,"result" or "error":...}, written in that
  // order straight into one string.
  // Room is made for the line feed that writeAnswer() adds.
  static std::string encodeAnswer(const Id& id, Result<json::Value>&& outcome) {
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
    std::string out;
    const std::size_t idBytes = id.isInt() ? 20 : std::get<std::string>(id.v).size() + 2;
    if (outcome && outcome->isRaw() && id.isInt()) {
      // A tool result, encoded on its own with room to spare: the answer is
      // written around it in place.
      char head[kHead.size() + 32];
      std::memcpy(head, kHead.data(), kHead.size());
      const auto r =
          std::to_chars(head + kHead.size(), head + sizeof head - 10, std::get<std::int64_t>(id.v));
      constexpr std::string_view kResult = R"(,"result":)";
      std::memcpy(r.ptr, kResult.data(), kResult.size());
      const auto headBytes = static_cast<std::size_t>(r.ptr + kResult.size() - head);
      out = std::move(outcome->asRaw().text);
      out.insert(0, head, headBytes);
      out.push_back('}');
      return out;
    }
    out.reserve(kHead.size() + idBytes + 16 +
                (outcome && outcome->isRaw() ? outcome->asRaw().text.size() : 64));
    out += kHead;
    if (id.isInt()) {
      support::appendInt(out, std::get<std::int64_t>(id.v));
    } else {
      json::writeString(out, std::get<std::string>(id.v), json::Escape::kPlain);
    }
    if (outcome) {
      out += R"(,"result":)";
      json::writeTo(out, *outcome, json::Escape::kPlain);
    } else {
      out += R"(,"error":)";
      json::writeTo(out, errorObject(outcome.error()), json::Escape::kPlain);
    }
    out.push_back('}');
    return out;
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
    if (!closingReason) closingReason = reason;
    closing = true;
  }

  // Queues one answer line (a line feed is added); it goes out whole, after
  // the lines queued before it.
  void writeAnswer(std::string line) {
    if (closing) {
      logger()->debug(
          "answer not written",
          {{"error", fmt::format("server is closing: {}", closingReason.value_or(""))}});
      return;
    }
    line.push_back('\n');
    output->push(std::move(line));
  }

  void onOutputFailure(const Error& cause) {
    Error failure(fmt::format("write output: {}", cause.message()));
    setClosing(failure.message());
    onWriteFailure(failure);
    logger()->debug("answer not written", {{"error", failure.message()}});
  }

  void onWriteFailure(const Error& err) {
    if (writeFailed) return;
    writeFailed = true;
    if (!fault) fault = err;
    session->cancel(
        Error(fmt::format("server is closing: {}", err.message()), standardError(kServerClosing)));
    // Nothing more can be answered: stop reading.
    requestStop();
    checkEnd();
  }

  void cancelId(const Id& id) {
    auto it = inflight.find(id);
    if (it == inflight.end()) return;
    Context::Ptr ctx = it->second->ctx;
    ctx->cancel();
    std::string idText = support::cutBytes(id.text(), kLoggedIdBytes);
    logger()->debug("request cancelled", {{"id", idText}});
  }

  // ---- stopping

  void setWatch(bool on) {
    if (!watched) return;
    if (on) {
      loop->watch(static_cast<support::platform::SocketHandle>(opt.inFd), EventLoop::kRead,
                  [this](int) {
                    readable = true;
                    readTurn();
                  });
    } else {
      loop->watch(static_cast<support::platform::SocketHandle>(opt.inFd), 0, nullptr);
    }
  }

  void stopInput() {
    if (watched) {
      setWatch(false);
      watched = false;
    }
    if (pump) {
      {
        std::lock_guard lock(pump->mu);
        pump->stopping = true;
      }
      pump->cv.notify_all();
      input->stop();
    }
  }

  void readerDone(Error err, bool isFault) {
    if (readerStopped) return;
    readerStopped = true;
    stopInput();
    // A stop the channel asked for is not a reading fault: the write failure
    // or the cancelled run is what gets reported, and it is also why the
    // session closes.
    if (stopRequested && fault) {
      err = *fault;
    } else if (isFault && !stopRequested && !fault) {
      fault = err;
    }
    setClosing(err.message());
    if (active != 0) support::platform::expectBurstOfFrees();
    session->cancel(err);
    checkEnd();
  }

  // Stops reading; the reader then ends without a fault of its own.
  void requestStop() {
    if (stopRequested) return;
    stopRequested = true;
    readerDone(Error("read input: input closed"), true);
  }

  void checkEnd() {
    if (ended || active != 0 || decoding || !(readerStopped || writeFailed)) return;
    // Answers already queued still go out, however slowly the client reads.
    if (!writeFailed && !output->idle()) return;
    ended = true;
    loop->stop();
  }

  Status run(const Context::Ptr& ctx) {
    if (loopFault) return fail(*loopFault);
    auto opened = support::platform::InputReader::open(opt.inFd);
    if (!opened) return fail(opened.error());
    input = std::move(*opened);
    output = std::make_unique<OutputQueue>(
        *loop, opt.outFd, [this](const Error& err) { onOutputFailure(err); },
        [this] {
          checkEnd();
          shrinkAfterBurst();
        });
    Context::Ptr parent = ctx ? ctx : Context::background();
    session = Context::withCancel(parent);

    FramerOptions fo;
    fo.maxBytes = opt.maxMessageBytes;
    framer =
        std::make_unique<Framer>([this](char* b, std::size_t n) { return readInput(b, n); }, fo);

    // The input is watched by the loop where the system can poll it (pipes,
    // sockets, terminals); otherwise (a regular file, or any input on
    // Windows) a pump thread reads it.
    watched = loop->watch(static_cast<support::platform::SocketHandle>(opt.inFd), EventLoop::kRead,
                          [this](int) {
                            readable = true;
                            readTurn();
                          });
    std::optional<Error> startFault;
    if (!watched) {
      pump = std::make_unique<Pump>();
      try {
        pump->thread = std::thread([this] { pumpLoop(); });
      } catch (const std::system_error& e) {
        startFault = Error(fmt::format("read input: {}", e.what()));
      }
    }

    // A cancelled run stops reading; calls end with it through their contexts.
    Context* parentRaw = parent.get();
    auto hook = parent->onCancel([this, parentRaw] {
      Error err = parentRaw->err().value_or(Error(Context::kCanceled));
      post([this, err] {
        if (!readerStopped && !fault) fault = err;
        requestStop();
      });
    });

    if (startFault) {
      post([this, err = *startFault] { readerDone(err, true); });
    }
    loop->run();

    parent->removeCallback(hook);
    stopInput();
    if (pump && pump->thread.joinable()) pump->thread.join();
    if (writeFailed) (void)input->closeInput();
    output.reset();
    input.reset();
    framer.reset();
    // Work the handlers left on the loop (a resumption after their end)
    // belongs to nobody now.
    alive.reset();
    ownLoop.reset();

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
  Impl* impl = impl_.get();
  if (impl->loop == nullptr) return;
  impl->onLoop([impl, id] { impl->cancelId(id); });
}

}  // namespace lorwick::protocol
