#include "support/event_loop.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace lorwick::support {

namespace {

thread_local EventLoop* tCurrent = nullptr;

// Workers beyond the first are started only while every worker is busy.
constexpr std::size_t kMaxWorkers = 2;

}  // namespace

EventLoop::EventLoop() {
  auto p = platform::Poller::create();
  if (!p) throw std::runtime_error(p.error().message());
  poller_ = std::move(*p);
}

// The workers are joined before any member goes, since their jobs still call post(), which uses
// mu_ and poller_. Jobs already queued are run first, but what they post after the loop has ended
// is not.
EventLoop::~EventLoop() {
  if (ownThread_.joinable()) {
    stop();
    ownThread_.join();
  }
  {
    std::lock_guard lock(workMu_);
    workersStop_ = true;
  }
  workCv_.notify_all();
  for (auto& t : workers_) t.join();
}

EventLoop* EventLoop::current() {
  return tCurrent;
}

bool EventLoop::inLoopThread() const {
  return tCurrent == this;
}

void EventLoop::startThread() {
  ownThread_ = std::thread([this] { run(); });
}

// stop() and post() wake the loop while they hold its lock: the loop thread
// sees the stop or the work only once they let go of it, so a thread whose
// post ends the loop's last run never touches a loop that its owner has
// destroyed meanwhile.
void EventLoop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  pending_.store(true, std::memory_order_release);
  poller_->wake();
}

void EventLoop::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
  pending_.store(true, std::memory_order_release);
  // The loop thread looks at the queue before it waits again; others wake
  // it, once until it has drained the queue (a refused wake-up is tried
  // again by the next post).
  if (tCurrent != this && !woken_) woken_ = poller_->wake();
}

EventLoop::TimerId EventLoop::addTimer(Clock::time_point when, std::function<void()> fn) {
  TimerId id = nextTimer_++;
  // The id makes the key unique and fires timers with equal times in the order they were added.
  // timerTimes_ keeps the time so that cancelTimer() can rebuild this key.
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timerTimes_.emplace(id, when);
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  auto it = timerTimes_.find(id);
  if (it == timerTimes_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerTimes_.erase(it);
}

void EventLoop::TurnEnd::queue() {
  if (queued_) return;
  queued_ = true;
  loop_.turnEnd_.push_back(this);
}

EventLoop::TurnEnd::~TurnEnd() {
  if (!queued_) return;
  std::erase(loop_.turnEnd_, this);
  // Nulled, not erased: run() walks this vector by index, and erasing would shift an entry past
  // it.
  std::replace(loop_.turnEndRunning_.begin(), loop_.turnEndRunning_.end(), this,
               static_cast<TurnEnd*>(nullptr));
}

EventLoop::Alarm::Alarm(EventLoop& loop, std::function<void()> fn)
    : loop_(loop), fn_(std::move(fn)) {
  loop_.alarms_.push_back(this);
}

EventLoop::Alarm::~Alarm() {
  std::erase(loop_.alarms_, this);
}

bool EventLoop::watch(platform::SocketHandle handle, int events, std::function<void(int)> fn) {
  if (events == 0) {
    unwatch(handle);
    return true;
  }
  Watch* w = watches_.find(handle);
  if (w != nullptr && w->parked && w->events == events) {
    // Still watched by the poller for just these events.
    w->fn = std::move(fn);
    w->parked = false;
    return true;
  }
  if (!poller_->set(handle, events)) return false;
  Watch& made = watches_[handle];
  made.fn = std::move(fn);
  made.events = events;
  made.parked = false;
  return true;
}

void EventLoop::park(platform::SocketHandle handle) {
  Watch* w = watches_.find(handle);
  if (w == nullptr) return;
  w->fn = nullptr;
  w->parked = true;
}

bool EventLoop::parked(platform::SocketHandle handle) {
  const Watch* w = watches_.find(handle);
  return w != nullptr && w->parked;
}

void EventLoop::unwatch(platform::SocketHandle handle) {
  if (watches_.find(handle) == nullptr) return;
  watches_.erase(handle);
  poller_->remove(handle);
}

void EventLoop::forget(platform::SocketHandle handle) {
  if (watches_.find(handle) == nullptr) return;
  watches_.erase(handle);
  poller_->forget(handle);
}

void EventLoop::runPosted() {
  if (!pending_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue lets the functions run without mu_, so they may post() themselves;
    // what they add waits for the next turn. woken_ is cleared under the same lock, so a later
    // post from another thread sends a new wake.
    batch.swap(posted_);
    woken_ = false;
    // Stays true after stop(), or run() would skip its check of stopped_.
    pending_.store(stopped_, std::memory_order_relaxed);
  }
  for (auto& fn : batch) fn();
  // The queue gets the storage back when nothing was posted meanwhile, so a
  // turn allocates nothing for it.
  batch.clear();
  std::lock_guard lock(mu_);
  if (posted_.empty()) posted_.swap(batch);
}

EventLoop::Clock::time_point EventLoop::runTimers() {
  // Read once: a timer callback that adds a timer for a later moment leaves it to the next turn,
  // so this loop ends.
  const auto now = Clock::now();
  // Alarms first; one that is set again while it runs waits for its time.
  for (std::size_t i = 0; i < alarms_.size(); ++i) {
    Alarm* a = alarms_[i];
    if (a->due_ > now) continue;
    a->due_ = Clock::time_point::max();
    a->fn_();
  }
  while (!timers_.empty()) {
    auto first = timers_.begin();
    if (first->first.first > now) break;
    std::function<void()> fn = std::move(first->second);
    timerTimes_.erase(first->first.second);
    timers_.erase(first);
    fn();
  }
  return firstTimerDue();
}

EventLoop::Clock::time_point EventLoop::firstTimerDue() const {
  Clock::time_point first =
      timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
  for (const Alarm* a : alarms_) first = std::min(first, a->due_);
  return first;
}

void EventLoop::run() {
  EventLoop* outer = std::exchange(tCurrent, this);
  for (;;) {
    runPosted();
    Clock::time_point next = runTimers();
    if (!turnEnd_.empty()) {
      // Both vectors keep their storage, so a turn allocates nothing here.
      while (!turnEnd_.empty()) {
        turnEndRunning_.swap(turnEnd_);
        // An entry is nulled when its owner goes while the batch runs.
        for (std::size_t i = 0; i < turnEndRunning_.size(); ++i) {
          if (TurnEnd* t = turnEndRunning_[i]) {
            t->queued_ = false;
            t->fn_();
          }
        }
        turnEndRunning_.clear();
      }
      next = firstTimerDue();
    }
    int timeoutMs = -1;
    if (pending_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!posted_.empty()) {
        timeoutMs = 0;
      } else if (stopped_) {
        stopped_ = false;
        pending_.store(false, std::memory_order_relaxed);
        break;
      }
    }
    if (timeoutMs != 0 && next != Clock::time_point::max()) {
      // Rounded up, so a timer is never polled for before it is due.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    poller_->wait(timeoutMs, events_);
    for (const auto& ev : events_) {
      Watch* watch = watches_.find(ev.handle);
      if (watch == nullptr) continue;  // unwatched by an earlier callback
      if (watch->parked) {
        // Nobody waits on it: a parked socket that speaks is watched no more.
        unwatch(ev.handle);
        continue;
      }
      // A copy: the callback may replace or remove its own watch.
      std::function<void(int)> fn = watch->fn;
      fn(ev.events);
    }
  }
  tCurrent = outer;
}

void EventLoop::releaseMemory() {
  watches_.shrink();
  turnEnd_.shrink_to_fit();
  turnEndRunning_.shrink_to_fit();
  std::lock_guard lock(mu_);
  posted_.shrink_to_fit();
}

void EventLoop::offload(std::function<void()> work, std::function<void()> done) {
  auto job = [this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    post(std::move(done));
  };
  bool inlineRun = false;
  {
    std::lock_guard lock(workMu_);
    if (idleWorkers_ == 0 && workers_.size() < kMaxWorkers) {
      try {
        workers_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error&) {
        // No thread to give: with no worker at all the work runs here.
        inlineRun = workers_.empty();
      }
    }
    // If a thread could not be started but another worker exists, the job waits here for that one.
    if (!inlineRun) work_.push_back(std::move(job));
  }
  if (inlineRun) {
    job();
    return;
  }
  workCv_.notify_one();
}

void EventLoop::workerLoop() {
  std::unique_lock lock(workMu_);
  for (;;) {
    ++idleWorkers_;
    workCv_.wait(lock, [&] { return workersStop_ || !work_.empty(); });
    --idleWorkers_;
    // An empty queue here means workersStop_ is set; while jobs remain, a stopping worker keeps
    // taking them.
    if (work_.empty()) return;
    auto job = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace lorwick::support
