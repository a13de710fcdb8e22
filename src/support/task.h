// Coroutines for the event loop: Task<T>, the lazily started coroutine that
// handlers and HTTP exchanges are written as; Signal<T>, a one-shot value that
// a coroutine waits for and any thread supplies; spawn(), which starts a task
// nobody awaits; and syncWait(), which runs a task to its end from a thread
// that is not a loop thread (tests and the start-up self-test).
//
// Where a coroutine resumes: a Task resumes its awaiter on the thread that
// finishes it. A Signal resumes its waiter on the event loop that was running
// on the waiter's thread when it suspended (posted there, never inline inside
// the code that supplies the value), or inline on the supplying thread when the
// waiter had no loop. So a coroutine that starts on a loop thread stays there.
//
// Thread safety: a Task is owned by one awaiter. Signal::set may be called from
// any thread; the first call counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/context.h"
#include "support/event_loop.h"

namespace lorwick::support {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // For a task started with no awaiter (Task::start): called once it ends.
  void (*onDone)(void*) = nullptr;
  void* onDoneArg = nullptr;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      // The callback may destroy this very frame: nothing of it is touched
      // afterwards.
      if (p.onDone != nullptr) p.onDone(p.onDoneArg);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

// A coroutine that starts at once and frees itself when it ends; used to run
// a Task that nobody awaits.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Starts the task with no coroutine awaiting it: `done(arg)` runs once when
  // it has ended, on the thread where it ends, and takes its value there with
  // result(). The task must be kept until then; `done` may destroy it.
  void start(void (*done)(void*), void* arg) {
    detail::PromiseBase& p = h_.promise();
    p.onDone = done;
    p.onDoneArg = arg;
    // `done` may have destroyed this Task by the time this returns.
    Handle h = h_;
    h.resume();
  }
  // The value of a task that has ended (or its exception, thrown).
  T result() { return h_.promise().take(); }

  // Awaiting starts the task; the awaiter resumes when it has ended, with its
  // value or its exception.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// A one-shot value: one coroutine awaits it, one producer sets it. Held by
// shared pointer on both sides, since either may finish first.
template <class T>
class Signal {
 public:
  // Supplies the value; the waiter resumes (see the file comment for where).
  // Only the first call counts; later ones do nothing.
  void set(T v) { set(std::move(v), nullptr); }
  // The same, for a producer that must not have the waiter resume inside its
  // own call stack: a waiter that suspended on no loop resumes from a task
  // posted to `otherwise` instead of inline.
  void set(T v, EventLoop* otherwise) {
    if (supplied_.exchange(true, std::memory_order_acq_rel)) return;
    value_.emplace(std::move(v));
    if (flag_.exchange(true, std::memory_order_acq_rel)) resume(otherwise);
  }
  // Awaits the value of a shared signal.
  static auto wait(std::shared_ptr<Signal> s) {
    struct Awaiter {
      std::shared_ptr<Signal> s;
      bool await_ready() const noexcept { return s->flag_.load(std::memory_order_acquire); }
      bool await_suspend(std::coroutine_handle<> h) noexcept {
        s->waiter_ = h;
        s->loop_ = EventLoop::current();
        // Whoever comes second resumes: if the value was set meanwhile, do
        // not suspend at all.
        return !s->flag_.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() { return std::move(*s->value_); }
    };
    return Awaiter{std::move(s)};
  }

 private:
  void resume(EventLoop* otherwise) {
    std::coroutine_handle<> h = waiter_;
    EventLoop* loop = loop_ != nullptr ? loop_ : otherwise;
    if (loop != nullptr) {
      loop->post([h] { h.resume(); });
    } else {
      h.resume();
    }
  }

  std::optional<T> value_;
  std::atomic<bool> supplied_{false};
  std::atomic<bool> flag_{false};
  std::coroutine_handle<> waiter_;
  EventLoop* loop_ = nullptr;
};

// Ends when `ctx` ends (at once if it already has).
inline Task<void> whenDone(Context::Ptr ctx) {
  if (ctx->done()) co_return;
  auto signal = std::make_shared<Signal<bool>>();
  Context::CallbackId hook = ctx->onCancel([signal] { signal->set(true); });
  co_await Signal<bool>::wait(signal);
  ctx->removeCallback(hook);
}

namespace detail {
template <class A>
using AwaitResult = decltype(std::declval<A&>().await_resume());

template <class A>
Task<AwaitResult<A>> awaitOnce(A awaitable) {
  if constexpr (std::is_void_v<AwaitResult<A>>) {
    co_await std::move(awaitable);
  } else {
    co_return co_await std::move(awaitable);
  }
}
}  // namespace detail

namespace detail {
template <class T, class F>
Detached runDetached(Task<T> task, F done) {
  if constexpr (std::is_void_v<T>) {
    std::exception_ptr error;
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done(error);
  } else {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done(std::move(value), error);
  }
}
}  // namespace detail

// Starts `task` on the calling thread and runs `done` where it ends: with
// (std::optional<T> value, std::exception_ptr error), or (error) for a Task<void>.
template <class T, class F>
void spawn(Task<T> task, F done) {
  detail::runDetached(std::move(task), std::move(done));
}
// The same for any other awaitable.
template <class A, class F>
  requires requires(A& a) { a.await_resume(); }
void spawn(A awaitable, F done) {
  spawn(detail::awaitOnce(std::move(awaitable)), std::move(done));
}

// Runs `task` to its end and returns its value (or throws its exception). The
// task starts on the calling thread; the caller blocks until it ends wherever
// it ends. Never call it on a loop thread whose loop the task needs.
template <class T>
T syncWait(Task<T> task);


// The same for any other awaitable (an HTTP exchange, say).
template <class A>
  requires requires(A& a) { a.await_resume(); }
detail::AwaitResult<A> syncWait(A awaitable) {
  return syncWait(detail::awaitOnce(std::move(awaitable)));
}

template <class T>
T syncWait(Task<T> task) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto finish = [&](std::exception_ptr e, auto&&... v) {
    std::lock_guard lock(mu);
    if constexpr (sizeof...(v) != 0) value = std::move(v...);
    error = e;
    finished = true;
    cv.notify_all();
  };
  if constexpr (std::is_void_v<T>) {
    spawn(std::move(task), [&](std::exception_ptr e) { finish(e); });
  } else {
    spawn(std::move(task),
          [&](std::optional<T> v, std::exception_ptr e) { finish(e, std::move(v)); });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace lorwick::support
