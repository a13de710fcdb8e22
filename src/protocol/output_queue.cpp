#include "protocol/output_queue.h"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/platform.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::platform::Output;

// A buffer that held a burst of answers gives its memory back once drained.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// Written bytes are cut off the front of the buffer once they are this many
// and more than half of it, so a slow client costs no quadratic copying.
constexpr std::size_t kCompactAfter = 64 * 1024;

}  // namespace

struct OutputQueue::State : std::enable_shared_from_this<State> {
  State(support::EventLoop& l, int fd, std::function<void(Error)> failure,
        std::function<void()> idle)
      : loop(l),
        out(Output::open(fd)),
        onFailure(std::move(failure)),
        onIdle(std::move(idle)),
        flushAtTurnEnd(l, [this] {
          flushDue = false;
          flush();
        }) {}

  support::EventLoop& loop;
  std::unique_ptr<Output> out;
  std::function<void(Error)> onFailure;
  std::function<void()> onIdle;
  // Writes what a turn queued once the turn is over.
  support::EventLoop::TurnEnd flushAtTurnEnd;

  // Loop thread only.
  std::string buf;        // queued lines
  std::size_t off = 0;    // bytes at the front of `buf` already written
  bool flushDue = false;  // a flush waits for the end of this turn
  bool watching = false;  // waiting for room in a non-blocking output
  bool failed = false;
  std::size_t withWriter = 0;  // bytes handed to the writer thread, not yet written

  // The writer thread, for an output whose writes may wait.
  struct Writer {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    bool busy = false;
    bool stop = false;
    bool detached = false;  // the queue is gone: hand nothing back
    std::thread thread;
  };
  std::unique_ptr<Writer> writer;
  bool noThread = false;  // the system gave no thread: write directly

  void push(std::string line) {
    if (failed) return;
    if (buf.empty()) {
      buf = std::move(line);
    } else {
      buf += line;
    }
    if (flushDue || watching) return;
    flushDue = true;
    flushAtTurnEnd.queue();
  }

  bool idle() const { return buf.size() == off && withWriter == 0; }

  void flush() {
    if (failed) return;
    if (out->kind() == Output::Kind::kBlocking && !noThread) return handToWriter();
    while (off < buf.size()) {
      auto n = out->writeSome(std::string_view(buf).substr(off));
      if (!n) return fail(n.error());
      if (*n == 0) return waitForRoom();
      off += *n;
    }
    drained();
  }

  void waitForRoom() {
    if (off >= kCompactAfter && off * 2 > buf.size()) {
      buf.erase(0, off);
      off = 0;
    }
    if (watching) return;
    watching =
        loop.watch(out->handle(), support::EventLoop::kWrite, [weak = weak_from_this()](int) {
          if (auto self = weak.lock()) self->flush();
        });
    if (!watching) fail(Error("cannot wait for room in the output"));
  }

  void drained() {
    buf.clear();
    off = 0;
    if (buf.capacity() > kKeptCapacity) std::string().swap(buf);
    if (watching) {
      loop.unwatch(out->handle());
      watching = false;
    }
    onIdle();
  }

  void fail(const Error& err) {
    failed = true;
    std::string().swap(buf);
    off = 0;
    if (watching) {
      loop.unwatch(out->handle());
      watching = false;
    }
    onFailure(err);
  }

  void handToWriter() {
    if (!writer) {
      writer = std::make_unique<Writer>();
      try {
        writer->thread = std::thread([self = shared_from_this()] { self->writeLoop(); });
      } catch (const std::system_error&) {
        // No thread to give: the writes are made here, and may wait.
        writer.reset();
        noThread = true;
        return flush();
      }
    }
    withWriter += buf.size();
    {
      std::lock_guard lock(writer->mu);
      if (writer->pending.empty()) {
        writer->pending.swap(buf);
      } else {
        writer->pending += buf;
      }
    }
    writer->cv.notify_one();
    buf.clear();
    if (buf.capacity() > kKeptCapacity) std::string().swap(buf);
  }

  // On the writer thread.
  void writeLoop() {
    Writer& w = *writer;
    std::string batch;
    std::unique_lock lock(w.mu);
    for (;;) {
      w.cv.wait(lock, [&] { return w.stop || !w.pending.empty(); });
      if (w.pending.empty()) return;
      batch.swap(w.pending);
      w.busy = true;
      lock.unlock();
      auto n = out->writeSome(batch);
      const std::size_t written = batch.size();
      batch.clear();
      if (batch.capacity() > kKeptCapacity) std::string().swap(batch);
      lock.lock();
      w.busy = false;
      if (w.detached) return;
      std::weak_ptr<State> weak = weak_from_this();
      if (!n) {
        loop.post([weak, err = n.error()] {
          if (auto self = weak.lock(); self && !self->failed) {
            self->withWriter = 0;
            self->fail(err);
          }
        });
        return;
      }
      loop.post([weak, written] {
        auto self = weak.lock();
        if (!self || self->failed) return;
        self->withWriter -= written;
        if (self->idle()) self->onIdle();
      });
    }
  }

  void stopWriter() {
    if (!writer) return;
    bool join = false;
    {
      std::lock_guard lock(writer->mu);
      writer->stop = true;
      // A writer still waiting on the client is left to end with the
      // process rather than waited for.
      join = !writer->busy && writer->pending.empty();
      if (!join) writer->detached = true;
    }
    writer->cv.notify_one();
    if (join) {
      writer->thread.join();
    } else {
      writer->thread.detach();
    }
  }
};

OutputQueue::OutputQueue(support::EventLoop& loop, int fd,
                         std::function<void(support::Error)> onFailure,
                         std::function<void()> onIdle)
    : s_(std::make_shared<State>(loop, fd, std::move(onFailure), std::move(onIdle))) {}

OutputQueue::~OutputQueue() {
  if (s_->watching) s_->loop.unwatch(s_->out->handle());
  s_->stopWriter();
}

void OutputQueue::push(std::string line) {
  s_->push(std::move(line));
}

bool OutputQueue::idle() const {
  return s_->idle();
}

}  // namespace lorwick::protocol
