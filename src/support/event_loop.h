// The event loop: one thread that waits for sockets and descriptors to become
// ready, for timers to fall due and for work posted from other threads, and
// runs the callbacks of each on itself. The channel and the HTTP engine both
// live on one loop, so a tool call costs no thread and no hand-off.
//
// Work that would stall the loop (decoding a message of many megabytes) goes
// to offload(), which runs it on a small pool of worker threads and brings the
// follow-up back to the loop. When the system has no thread to give, the work
// runs on the loop itself: slower, but it still makes progress.
//
// Thread safety: post(), stop(), offload() and inLoopThread() may be called
// from any thread; a thread whose post() or stop() ends a run is done with the
// loop by the time run() returns, so the owner may destroy it then. Timers and watches belong to
// the loop thread (or to set-up before run()). Callbacks run on the loop thread, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/handle_table.h"
#include "support/platform.h"

namespace lorwick::support {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  // Readiness, as watch() asks for it and its callback reports it. kError
  // (hang-up or a socket error) is reported whatever was asked for.
  static constexpr int kRead = platform::Poller::kRead;
  static constexpr int kWrite = platform::Poller::kWrite;
  static constexpr int kError = platform::Poller::kError;

  // Fails (throws std::runtime_error, whose text is the reason) only when the
  // system has no descriptor for the poller.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop whose run() is on the calling thread, or nullptr.
  static EventLoop* current();

  // Runs callbacks on the calling thread until stop(). Posted work that is
  // queued when stop() is seen is still run first.
  void run();
  // Makes run() return; any thread.
  void stop();
  // Runs run() on a thread of the loop's own, until the loop is destroyed.
  void startThread();
  bool inLoopThread() const;

  // Queues `fn` to run on the loop thread, after what is already queued.
  void post(std::function<void()> fn);

  // Work run at the end of a turn of the loop: after the callbacks, posted
  // work and due timers of the turn, before the loop waits again. Lets what
  // many callbacks of one turn produced (answers to write) be finished
  // together. It stays with its owner and is queued again and again without
  // allocating; queued twice in a turn it runs once; destroyed, it is no
  // longer queued. Loop thread only; it must not outlive the loop.
  class TurnEnd {
   public:
    TurnEnd(EventLoop& loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {}
    ~TurnEnd();
    TurnEnd(const TurnEnd&) = delete;
    TurnEnd& operator=(const TurnEnd&) = delete;

    void queue();

   private:
    friend class EventLoop;
    EventLoop& loop_;
    std::function<void()> fn_;
    bool queued_ = false;
  };

  // Runs `fn` once at `when` (or soon after). 0 is never a timer's id.
  TimerId addTimer(Clock::time_point when, std::function<void()> fn);
  void cancelTimer(TimerId id);

  // A timer that stays with its owner and is set again and again without
  // allocating, for one that moves on almost every turn (libcurl's): its
  // function runs once each time the time it was set to comes. Loop thread
  // only (or set-up before run()); it must not outlive the loop.
  class Alarm {
   public:
    Alarm(EventLoop& loop, std::function<void()> fn);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    void set(Clock::time_point when) { due_ = when; }
    void clear() { due_ = Clock::time_point::max(); }

   private:
    friend class EventLoop;
    EventLoop& loop_;
    std::function<void()> fn_;
    Clock::time_point due_ = Clock::time_point::max();
  };

  // Watches a socket (or, on Linux, any pollable descriptor) for the given
  // events, replacing an earlier watch of it; events 0 stops watching. False
  // when the handle cannot be watched (a regular file, or a non-socket on
  // Windows).
  bool watch(platform::SocketHandle handle, int events, std::function<void(int)> fn);
  void unwatch(platform::SocketHandle handle);
  // Stops the watch's callback but leaves the poller watching, for a socket
  // that stays open and will likely be watched again for the same events
  // soon (a pooled connection between two calls): that watch() then costs
  // no system call. Whatever the socket reports meanwhile ends the watch for
  // real. Only for a descriptor whose closing its owner announces with
  // forget() first: a parked number that comes back as another descriptor
  // would otherwise be taken for the parked one.
  void park(platform::SocketHandle handle);
  bool parked(platform::SocketHandle handle);
  // Stops watching a descriptor its owner is about to close, without the
  // system call where closing it ends the poller's watch by itself.
  void forget(platform::SocketHandle handle);

  // Runs `work` on a worker thread, then `done` on the loop thread.
  void offload(std::function<void()> work, std::function<void()> done);

  // Gives back what the loop's own tables grew to in a burst (watches of
  // many sockets, work of many calls) and no longer hold. Loop thread only.
  void releaseMemory();

 private:
  void runPosted();
  Clock::time_point runTimers();
  Clock::time_point firstTimerDue() const;
  void workerLoop();
  struct Watch {
    std::function<void(int)> fn;
    int events = 0;  // as the poller watches for them
    bool parked = false;
  };

  std::unique_ptr<platform::Poller> poller_;
  std::thread ownThread_;

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool woken_ = false;  // a wake is on its way to the poller
  bool stopped_ = false;
  // Whether posted_ or stopped_ may hold something, so that a turn with
  // nothing posted takes no lock. Set under mu_, read without it.
  std::atomic<bool> pending_{false};

  // Loop thread only.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> timerTimes_;
  TimerId nextTimer_ = 1;
  std::vector<Alarm*> alarms_;
  HandleTable<Watch> watches_;
  std::vector<platform::Poller::Event> events_;
  std::vector<TurnEnd*> turnEnd_;
  std::vector<TurnEnd*> turnEndRunning_;

  // The worker pool.
  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;
  std::vector<std::thread> workers_;
  std::size_t idleWorkers_ = 0;
  bool workersStop_ = false;
};

}  // namespace lorwick::support
