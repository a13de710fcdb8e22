#include "support/context.h"

#include <condition_variable>
#include <thread>

#include "support/event_loop.h"

namespace lorwick::support {

namespace {

// Waits on a context are rare (a thread that blocks until a context ends, a
// callback removed while it runs), so one condition variable serves every
// context; its waiters check their own context's state.
std::condition_variable_any& changes() {
  static auto* cv = new std::condition_variable_any();
  return *cv;
}

}  // namespace

// A callback given as a function, kept on the heap until it has run or is
// removed.
struct Context::FunctionHook : Hook {
  FunctionHook(std::function<void()> f, CallbackId i)
      : Hook(&FunctionHook::run), fn(std::move(f)), id(i) {}
  static void run(Hook& hook) {
    auto* self = static_cast<FunctionHook*>(&hook);
    std::unique_ptr<FunctionHook> owned(self);
    owned->fn();
  }
  std::function<void()> fn;
  CallbackId id;
};

Context::Ptr Context::background() {
  return std::make_shared<Context>(Private{});
}

void Context::followParent(Hook& hook) {
  // A child that is being destroyed waits in its destructor for this to end,
  // and needs ending no more.
  auto child = static_cast<ParentHook&>(hook).child->weak_from_this().lock();
  if (!child) return;
  auto p = child->parent_.lock();
  if (!p) return;
  auto err = p->err();
  auto cause = p->cause();
  if (err && cause) child->finish(*err, *cause);
}

Context::Ptr Context::makeChild(const Ptr& parent) {
  auto child = std::make_shared<Context>(Private{});
  if (!parent) return child;
  child->deadline_ = parent->deadline_;
  child->value_ = parent->value_;
  child->parent_ = parent;
  parent->attach(child->parentHook_);
  return child;
}

Context::Ptr Context::withValue(const Ptr& parent, std::shared_ptr<const Value> value) {
  auto child = makeChild(parent);
  child->value_ = std::move(value);
  return child;
}

Context::Ptr Context::withCancel(const Ptr& parent) {
  return makeChild(parent);
}

Context::Ptr Context::withDeadline(const Ptr& parent, Clock::time_point deadline,
                                   EventLoop& timers) {
  auto child = makeChild(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // the parent's ends it
  child->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    child->cancel(Error(kDeadlineExceeded));
    return child;
  }
  auto fire = [weak = std::weak_ptr<Context>(child)] {
    if (auto ctx = weak.lock()) ctx->cancel(Error(kDeadlineExceeded));
  };
  if (timers.inLoopThread()) {
    timers.addTimer(deadline, std::move(fire));
  } else {
    timers.post([&timers, deadline, fire = std::move(fire)]() mutable {
      timers.addTimer(deadline, std::move(fire));
    });
  }
  return child;
}

Context::Ptr Context::withTimeout(const Ptr& parent, Clock::duration timeout, EventLoop& timers) {
  const Clock::time_point now = Clock::now();
  // Adding a timeout that reaches past the end of the clock would wrap into
  // the past and end the context at once.
  if (timeout > Clock::time_point::max() - now) return withCancel(parent);
  return withDeadline(parent, now + timeout, timers);
}

Context::~Context() {
  if (auto p = parent_.lock()) p->detach(parentHook_);
  // Callbacks given as functions that never ran are freed with the context.
  for (Hook* h = first_; h != nullptr;) {
    Hook* next = h->next_;
    if (h->fn_ == &FunctionHook::run) delete static_cast<FunctionHook*>(h);
    h = next;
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

void Context::link(Hook& hook) {
  hook.prev_ = last_;
  hook.next_ = nullptr;
  if (last_ != nullptr) {
    last_->next_ = &hook;
  } else {
    first_ = &hook;
  }
  last_ = &hook;
  hook.linked_ = true;
}

void Context::unlink(Hook& hook) {
  if (hook.prev_ != nullptr) {
    hook.prev_->next_ = hook.next_;
  } else {
    first_ = hook.next_;
  }
  if (hook.next_ != nullptr) {
    hook.next_->prev_ = hook.prev_;
  } else {
    last_ = hook.prev_;
  }
  hook.prev_ = hook.next_ = nullptr;
  hook.linked_ = false;
}

void Context::finish(Error err, Error cause) {
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = std::move(err);
  ended_.store(true, std::memory_order_release);
  cause_ = std::move(cause);
  runner_ = std::this_thread::get_id();
  changes().notify_all();
  while (first_ != nullptr) {
    Hook* hook = first_;
    unlink(*hook);
    running_ = hook;
    const Hook::Fn fn = hook->fn_;
    // A function hook is freed by its own run, possibly before the lock is
    // taken again: its id is kept here for removeCallback to compare.
    runningId_ = fn == &FunctionHook::run ? static_cast<FunctionHook*>(hook)->id : 0;
    lock.unlock();
    // A function hook frees itself; nothing of `hook` is read after this.
    fn(*hook);
    lock.lock();
    running_ = nullptr;
    runningId_ = 0;
    changes().notify_all();
  }
}

bool Context::done() const {
  return ended_.load(std::memory_order_acquire);
}

std::optional<Error> Context::err() const {
  if (!ended_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

bool Context::attach(Hook& hook) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      link(hook);
      return true;
    }
  }
  hook.fn_(hook);
  return false;
}

void Context::waitNotRunning(std::unique_lock<std::mutex>& lock, const Hook* hook) const {
  if (runner_ == std::this_thread::get_id()) return;
  changes().wait(lock, [&] { return running_ != hook; });
}

void Context::detach(Hook& hook) {
  std::unique_lock lock(mu_);
  if (hook.linked_) {
    unlink(hook);
    return;
  }
  if (running_ == &hook) waitNotRunning(lock, &hook);
}

Context::CallbackId Context::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      link(*new FunctionHook(std::move(f), id));
      return id;
    }
  }
  f();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  for (Hook* h = first_; h != nullptr; h = h->next_) {
    if (h->fn_ == &FunctionHook::run && static_cast<FunctionHook*>(h)->id == id) {
      unlink(*h);
      delete static_cast<FunctionHook*>(h);
      return;
    }
  }
  // Not waiting to run: it is running now, or has run.
  if (runningId_ == id && runner_ != std::this_thread::get_id()) {
    changes().wait(lock, [&] { return runningId_ != id; });
  }
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return changes().wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  changes().wait(lock, [&] { return err_.has_value(); });
}

}  // namespace lorwick::support
