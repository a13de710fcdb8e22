#include "protocol/stdio_transport.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/framer.h"
#include "protocol/message_decode.h"
#include "protocol/output_queue.h"
#include "support/platform.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::EventLoop;
using support::fail;
using support::Result;

// The reading error at the end of input; never a fault.
constexpr const char* kEndOfInput = "EOF";
// A value at least this long is decoded on a worker thread, so that other
// calls go on meanwhile (decoding runs at a few hundred MB/s).
constexpr std::size_t kOffloadBytes = 256 * 1024;
// Values handled per turn of the loop before the loop's other work gets a go.
// Small, so that a burst of calls does not start all its transfers before any
// reply has come back: connections freed by early replies serve later calls,
// instead of each call opening one of its own.
constexpr int kFramesPerTurn = 16;
// The chunk a pump thread reads at a time.
constexpr std::size_t kPumpChunk = 256 * 1024;

}  // namespace

struct StdioTransport::Impl final : Dispatcher::Sink {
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

  Impl(Handler& h, StdioOptions o) : handler(h), opt(std::move(o)) {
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
  StdioOptions opt;
  std::unique_ptr<EventLoop> ownLoop;
  EventLoop* loop = nullptr;
  std::optional<Error> loopFault;
  // Work posted from other threads runs only while this lives, so a loop
  // that outlives the session never runs a stale callback.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Loop thread only from here on; the dispatcher lives while run() runs.
  std::unique_ptr<Dispatcher> dispatcher;
  bool readerStopped = false;
  bool writeFailed = false;
  bool stopRequested = false;
  bool ended = false;
  std::optional<Error> fault;

  // The writer.
  std::unique_ptr<OutputQueue> output;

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

  // ---- what the dispatcher hands back

  void answer(const Id*, std::string line) override { writeLine(std::move(line)); }
  void notification(const Id*, std::string line) override { writeLine(std::move(line)); }
  void idle() override {
    checkEnd();
    afterBurst();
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
    post([this] {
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
      if (auto admitted = dispatcher->admitBatch(); !admitted) {
        return readerDone(admitted.error(), true);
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
    if (!in) return readerDone(in.error(), true);
    if (auto st = dispatcher->submit(std::move(*in)); !st) readerDone(st.error(), true);
  }

  // ---- writing

  // Queues one line (a line feed is added); it goes out whole, after the
  // lines queued before it.
  void writeLine(std::string line) {
    line.push_back('\n');
    output->push(std::move(line));
  }

  void onOutputFailure(const Error& cause) {
    Error failure(fmt::format("write output: {}", cause.message()));
    onWriteFailure(failure);
    logger()->debug("answer not written", {{"error", failure.message()}});
  }

  void onWriteFailure(const Error& err) {
    if (writeFailed) return;
    writeFailed = true;
    if (!fault) fault = err;
    dispatcher->end(
        Error(fmt::format("server is closing: {}", err.message()), standardError(kServerClosing)),
        err.message());
    // Nothing more can be answered: stop reading.
    requestStop();
    checkEnd();
  }

  // Once a burst of calls has ended and its answers are out, the program may
  // give back the memory it took rather than keep it for a burst that may
  // never come again. A session that is ending gives everything back by
  // ending.
  void afterBurst() {
    if (readerStopped || writeFailed || !dispatcher->idle() ||
        dispatcher->peakCalls() < kBurstCalls || !output->idle()) {
      return;
    }
    dispatcher->forgetBurst();
    if (opt.memory) opt.memory(MemoryMoment::kBurstEnded);
  }

  // ---- stopping

  // Watches the input for reading (or stops); false where the system cannot
  // poll it.
  bool watchInput(bool on) {
    const auto fd = static_cast<support::platform::SocketHandle>(opt.inFd);
    if (!on) return loop->watch(fd, 0, nullptr);
    return loop->watch(fd, EventLoop::kRead, [this](int) {
      readable = true;
      readTurn();
    });
  }

  void setWatch(bool on) {
    if (watched) watchInput(on);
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
    // A stop the transport asked for is not a reading fault: the write
    // failure or the cancelled run is what gets reported, and it is also why
    // the session closes.
    if (stopRequested && fault) {
      err = *fault;
    } else if (isFault && !stopRequested && !fault) {
      fault = err;
    }
    if (!dispatcher->idle() && opt.memory) opt.memory(MemoryMoment::kEndingWithCalls);
    dispatcher->end(err, err.message());
    checkEnd();
  }

  // Stops reading; the reader then ends without a fault of its own.
  void requestStop() {
    if (stopRequested) return;
    stopRequested = true;
    readerDone(Error("read input: input closed"), true);
  }

  void checkEnd() {
    if (ended || !dispatcher->idle() || decoding || !(readerStopped || writeFailed)) return;
    // Answers already queued still go out, however slowly the client reads.
    if (!writeFailed && !output->idle()) return;
    ended = true;
    loop->stop();
  }

  support::Status run(const Context::Ptr& ctx) {
    if (loopFault) return fail(*loopFault);
    auto opened = support::platform::InputReader::open(opt.inFd);
    if (!opened) return fail(opened.error());
    input = std::move(*opened);
    Context::Ptr parent = ctx ? ctx : Context::background();
    dispatcher = std::make_unique<Dispatcher>(handler, *loop, *this, parent, logger(),
                                              std::move(opt.session));
    output = std::make_unique<OutputQueue>(
        *loop, opt.outFd, [this](const Error& err) { onOutputFailure(err); },
        [this] {
          checkEnd();
          afterBurst();
        });

    framer = std::make_unique<Framer>([this](char* b, std::size_t n) { return readInput(b, n); });

    // The input is watched by the loop where the system can poll it (pipes,
    // sockets, terminals); otherwise (a regular file, or any input on
    // Windows) a pump thread reads it.
    watched = watchInput(true);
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
    dispatcher.reset();
    // Work the handlers left on the loop (a resumption after their end)
    // belongs to nobody now.
    alive.reset();
    ownLoop.reset();

    if (fault) return fail(*fault);
    return {};
  }
};

StdioTransport::StdioTransport(Handler& handler, StdioOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

StdioTransport::~StdioTransport() = default;

support::Status StdioTransport::run(const Context::Ptr& ctx) {
  return impl_->run(ctx);
}

void StdioTransport::cancel(const Id& id) {
  Impl* impl = impl_.get();
  if (impl->loop == nullptr) return;
  impl->onLoop([impl, id] {
    if (impl->dispatcher) impl->dispatcher->cancel(id);
  });
}

}  // namespace lorwick::protocol
