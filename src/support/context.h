// A cancellable context for one call: a stop flag with its cause, an optional
// deadline, and callbacks that run once the context ends. Children follow their
// parent: when the parent ends, every child ends with the parent's error and
// cause. A deadline ends the context by itself when it passes: it is a timer
// of the event loop it was given with, so waiting code never has to poll.
//
// Callbacks come two ways: onCancel() takes any function and keeps it on the
// heap; a Hook is linked into the context where it stands, allocating
// nothing, for what registers one per call (a child context, an HTTP
// exchange). Both run in the order they were registered.
//
// Thread safety: every member function may be called from any thread at any
// time. Callbacks run on the thread that ends the context (or on the caller of
// onCancel when the context has already ended), outside the context's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/error.h"

namespace lorwick::support {

class EventLoop;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Context>;
  using CallbackId = std::uint64_t;

  // The texts of the two ways a context ends.
  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // A callback that lives in its owner: `fn` runs once, with the hook, when
  // the context it is attached to ends. It must stay where it is while it is
  // attached.
  class Hook {
   public:
    using Fn = void (*)(Hook&);
    explicit Hook(Fn fn) : fn_(fn) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class Context;
    Fn fn_;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
    bool linked_ = false;
  };

  // A value a context carries for every call under it (who the caller is,
  // for one): given when the context is made, the same in each of its
  // children, never changed.
  struct Value {
    virtual ~Value() = default;
  };

  // A context that never ends by itself.
  static Ptr background();
  // A child of `parent` (which may be null) that carries `value`.
  static Ptr withValue(const Ptr& parent, std::shared_ptr<const Value> value);
  // The value this context carries, or null.
  const Value* value() const { return value_.get(); }
  static Ptr withCancel(const Ptr& parent);
  // A child that ends with "context deadline exceeded" at `deadline` (at
  // once when that has passed), by a timer of `timers`, added from any
  // thread. The timer holds the context weakly: a context dropped or ended
  // before its deadline leaves a timer that does nothing when it falls due.
  // `timers` must run for the deadline to end the context.
  static Ptr withDeadline(const Ptr& parent, Clock::time_point deadline, EventLoop& timers);
  // The same `timeout` from now; one that reaches past the end of the clock
  // is no deadline at all.
  static Ptr withTimeout(const Ptr& parent, Clock::duration timeout, EventLoop& timers);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context; the first end wins and later calls do nothing. err()
  // becomes "context canceled"; cause() becomes `cause`.
  void cancel();
  void cancel(Error cause);

  bool done() const;
  // Empty while the context runs; afterwards "context canceled" or
  // "context deadline exceeded".
  std::optional<Error> err() const;
  // Empty while the context runs; afterwards the cause given to cancel(), or
  // the same as err() when none was given.
  std::optional<Error> cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Registers `f` to run once when the context ends. If it has already ended,
  // `f` runs at once on the calling thread and 0 is returned.
  CallbackId onCancel(std::function<void()> f);
  // Unregisters a callback. When this returns, the callback either has
  // finished or will never run (unless it is the caller itself).
  void removeCallback(CallbackId id);

  // Attaches `hook`: its function runs once when the context ends. If it has
  // already ended, the function runs at once on the calling thread and false
  // is returned (the hook is then not attached).
  bool attach(Hook& hook);
  // Detaches `hook`, if it is attached. When this returns, its function
  // either has finished or will never run (unless it is the caller itself).
  void detach(Hook& hook);

  // Blocks until the context ends or `timeout` passes; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  struct FunctionHook;

  void finish(Error err, Error cause);
  static Ptr makeChild(const Ptr& parent);
  static void followParent(Hook& hook);
  // With mu_ held.
  void link(Hook& hook);
  void unlink(Hook& hook);
  // With mu_ held in `lock`: waits until `hook` is not running on another
  // thread.
  void waitNotRunning(std::unique_lock<std::mutex>& lock, const Hook* hook) const;

  mutable std::mutex mu_;
  std::optional<Error> err_;
  // Set with err_, for the checks that find a context still running without
  // taking the lock.
  std::atomic<bool> ended_{false};
  std::optional<Error> cause_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Value> value_;
  // The callbacks, oldest first.
  Hook* first_ = nullptr;
  Hook* last_ = nullptr;
  CallbackId nextId_ = 1;
  const Hook* running_ = nullptr;  // the callback being run, if any
  CallbackId runningId_ = 0;       // its id when it was given as a function
  std::thread::id runner_;
  std::weak_ptr<Context> parent_;
  // Attached to the parent: ends this context when the parent ends.
  struct ParentHook : Hook {
    explicit ParentHook(Context* c) : Hook(&Context::followParent), child(c) {}
    Context* child;
  };
  ParentHook parentHook_{this};
};

}  // namespace lorwick::support
