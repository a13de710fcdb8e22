#include "support/context.h"

#include <thread>
#include <vector>

namespace lorwick::support {

namespace {

// One thread fires every deadline of the process. It holds weak references, so
// a context that is dropped before its deadline simply disappears from it.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.emplace(when, std::move(ctx));
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->cancel(Error(Context::kDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

Context::Ptr Context::background() {
  return std::make_shared<Context>(Private{});
}

Context::Ptr Context::makeChild(const Ptr& parent) {
  auto child = std::make_shared<Context>(Private{});
  if (!parent) return child;
  child->deadline_ = parent->deadline_;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  CallbackId hook = parent->onCancel([weak, parent = std::weak_ptr<Context>(parent)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c || !p) return;
    auto err = p->err();
    auto cause = p->cause();
    if (err && cause) c->finish(*err, *cause);
  });
  std::lock_guard lock(child->mu_);
  child->parentHook_ = hook;
  return child;
}

Context::Ptr Context::withCancel(const Ptr& parent) {
  return makeChild(parent);
}

Context::Ptr Context::withDeadline(const Ptr& parent, Clock::time_point deadline) {
  auto child = makeChild(parent);
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
    if (Clock::now() >= deadline) {
      child->cancel(Error(kDeadlineExceeded));
    } else {
      DeadlineTimer::instance().add(deadline, child);
    }
  }
  return child;
}

Context::Ptr Context::withTimeout(const Ptr& parent, Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  // A timeout that reaches past the end of the clock is no deadline at all;
  // adding it would wrap into the past and end the context at once.
  if (timeout > Clock::time_point::max() - now) return withCancel(parent);
  return withDeadline(parent, now + timeout);
}

Context::~Context() {
  CallbackId hook;
  {
    std::lock_guard lock(mu_);
    hook = parentHook_;
  }
  if (hook != 0) {
    if (auto p = parent_.lock()) p->removeCallback(hook);
  }
}

void Context::cancel() {
  finish(Error(kCanceled), Error(kCanceled));
}

void Context::cancel(Error cause) {
  // A deadline passing is reported as such by err(); any other cause is a
  // cancellation.
  if (cause.message() == kDeadlineExceeded && cause.cause() == nullptr) {
    finish(cause, cause);
  } else {
    finish(Error(kCanceled), std::move(cause));
  }
}

void Context::finish(Error err, Error cause) {
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = std::move(err);
  cause_ = std::move(cause);
  cv_.notify_all();
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    running_ = it->first;
    auto f = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    f();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

Context::CallbackId Context::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  if (runner_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

}  // namespace lorwick::support
