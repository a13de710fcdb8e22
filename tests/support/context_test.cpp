/*
 * Exercises how a context ends: by cancel, by its parent, or by a deadline, and what it then
 * reports. Ending is one-way and recorded once, with err() giving a fixed text and cause() the
 * specific reason; both travel down from parent to child. Deadlines are timers on an EventLoop, so
 * those tests either run the loop on its own thread or leave it unstarted to show that no timer is
 * needed. Each loop is declared before the contexts using it and so outlives them. Waits on other
 * threads are bounded at 10 s, so a lost wake-up fails a test instead of hanging it.
 */
#include "support/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_loop.h"

namespace lorwick::support {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRecordsErrAndCauseOnce) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->err().has_value());
  ctx->cancel(Error("server is closing: write failed"));
  ctx->cancel(Error("a later cause"));
  ASSERT_TRUE(ctx->done());
  // err() stays the generic text even when a cause was passed, and the second cancel has replaced
  // neither value.
  EXPECT_EQ(ctx->err()->message(), "context canceled");
  EXPECT_EQ(ctx->cause()->message(), "server is closing: write failed");
}

TEST(Context, PlainCancelUsesTheStandardText) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_EQ(ctx->err()->message(), "context canceled");
  // With no cause given, cause() falls back to the same text as err().
  EXPECT_EQ(ctx->cause()->message(), "context canceled");
}

TEST(Context, ChildrenFollowTheirParentButNotTheOtherWay) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  auto sibling = Context::withCancel(parent);
  sibling->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done());
  parent->cancel(Error("EOF"));
  ASSERT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  // The cause crosses two levels unchanged: parent to child to grandchild.
  EXPECT_EQ(grandchild->cause()->message(), "EOF");
}

struct Caller : Context::Value {
  explicit Caller(std::string n) : name(std::move(n)) {}
  std::string name;
};

std::string callerOf(const Context::Ptr& ctx) {
  // dynamic_cast gives null both for a missing value and for one of another type, so either case
  // reads as "none".
  const auto* c = dynamic_cast<const Caller*>(ctx->value());
  return c != nullptr ? c->name : "none";
}

TEST(Context, ValueIsInheritedAndTheNearestOneCounts) {
  auto root = Context::withCancel(Context::background());
  auto alice = Context::withValue(root, std::make_shared<Caller>("alice"));
  auto aliceSession = Context::withCancel(alice);
  auto aliceCall = Context::withCancel(aliceSession);
  auto bob = Context::withValue(aliceCall, std::make_shared<Caller>("bob"));
  auto bobCall = Context::withCancel(bob);
  EXPECT_EQ(callerOf(root), "none");
  EXPECT_EQ(callerOf(alice), "alice");
  EXPECT_EQ(callerOf(aliceCall), "alice");
  EXPECT_EQ(callerOf(bobCall), "bob");
  // A null parent is accepted and makes a root that carries only the value.
  EXPECT_EQ(callerOf(Context::withValue(nullptr, std::make_shared<Caller>("carol"))), "carol");
  // A context with a value still follows its parent.
  root->cancel();
  // The cancellation passes five links from root to bobCall, two of them contexts made only to
  // carry a value.
  EXPECT_TRUE(bobCall->done());
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto parent = Context::withCancel(Context::background());
  parent->cancel();
  // The parent's cancel is already over, so the child has to look at the parent's state when it is
  // made; no later event would end it.
  EXPECT_TRUE(Context::withCancel(parent)->done());
}

// A deadline is a timer of the loop it is given with, set from any thread.
TEST(Context, DeadlineEndsTheContextByItself) {
  struct Case {
    std::string name;
    bool setOnTheLoop;  // made on the loop's own thread, or on another
    bool cancelFirst;   // cancelled before the deadline comes
    std::string err;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"set from another thread", false, false, "context deadline exceeded",
       "context deadline exceeded"},
      {"set on the loop", true, false, "context deadline exceeded", "context deadline exceeded"},
      {"cancelled before its deadline", false, true, "context canceled", "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop timers;
    const auto deadline = Context::Clock::now() + 20ms;
    Context::Ptr ctx;
    if (c.setOnTheLoop) {
      timers.startThread();
      std::promise<Context::Ptr> made;
      timers.post(
          [&] { made.set_value(Context::withDeadline(Context::background(), deadline, timers)); });
      auto f = made.get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      ctx = f.get();
    } else {
      // The loop starts only now: the timer waits in its queue until then,
      // and a cancellation comes first whatever the machine's load.
      ctx = Context::withDeadline(Context::background(), deadline, timers);
      // Only this branch reads cancelFirst; a row with both flags set would simply run into its
      // deadline.
      if (c.cancelFirst) ctx->cancel();
      timers.startThread();
    }
    // The deadline stays readable after the context has ended, as it already has in the cancelled
    // row.
    ASSERT_EQ(ctx->deadline(), deadline);
    ASSERT_TRUE(ctx->waitFor(10s));
    // A timer due after the deadline's has run once the deadline's has.
    std::promise<void> later;
    timers.post([&] { timers.addTimer(deadline + 1ms, [&] { later.set_value(); }); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    // In the cancelled row the deadline has passed by now, so "context canceled" here shows that
    // the first ending wins.
    EXPECT_EQ(ctx->err()->message(), c.err);
    EXPECT_EQ(ctx->cause()->message(), c.cause);
  }
}

TEST(Context, ADroppedContextLeavesATimerThatDoesNothing) {
  EventLoop timers;
  timers.startThread();
  const auto deadline = Context::Clock::now() + 10ms;
  std::weak_ptr<Context> weak;
  {
    auto ctx = Context::withDeadline(Context::background(), deadline, timers);
    weak = ctx;
  }
  // The queued timer must not own the context: a shared pointer held by the loop would keep it
  // alive until the timer fired.
  EXPECT_TRUE(weak.expired());
  std::promise<void> later;
  timers.post([&] { timers.addTimer(deadline + 1ms, [&] { later.set_value(); }); });
  // This timer is due 1 ms after the dropped context's, so its running shows the loop got past
  // that deadline unharmed.
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  EventLoop timers;  // never run: nothing waits for a timer
  auto ctx = Context::withDeadline(Context::background(), Context::Clock::now() - 1s, timers);
  // With no loop running, only withDeadline itself can have ended the context.
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  EventLoop timers;
  auto parent = Context::withTimeout(Context::background(), 1h, timers);
  auto child = Context::withTimeout(parent, 2h, timers);
  // The child asked for 2 h but gets the parent's 1 h; below, 1 min is earlier than 1 h and is
  // kept.
  EXPECT_EQ(child->deadline(), parent->deadline());
  auto tighter = Context::withTimeout(parent, 1min, timers);
  EXPECT_LT(*tighter->deadline(), *parent->deadline());
}

TEST(Context, ChildEndsWithItsParentsDeadline) {
  EventLoop timers;
  timers.startThread();
  auto parent = Context::withTimeout(Context::background(), 10ms, timers);
  auto child = Context::withTimeout(parent, 1h, timers);
  ASSERT_TRUE(child->waitFor(10s));
  // The child's own hour cannot pass within the 10 s wait, so this is the parent's ending, handed
  // on as a deadline and not as a cancel.
  EXPECT_EQ(child->err()->message(), "context deadline exceeded");
}

TEST(Context, TimeoutBeyondTheClockMeansNoDeadline) {
  EventLoop timers;
  auto ctx = Context::withTimeout(Context::background(), Context::Clock::duration::max(), timers);
  // Adding the longest duration to the current time would overflow; a wrapped sum would lie in the
  // past and end the context at once.
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->deadline().has_value());
  // A whole number of seconds as large as a 64-bit nanosecond count allows.
  auto big = Context::withTimeout(Context::background(), std::chrono::seconds(9223372036), timers);
  // 9223372036 s fits in 64-bit nanoseconds with about 0.85 s to spare, so the conversion succeeds
  // and it is adding the current time that can overflow.
  EXPECT_FALSE(big->done());
}

TEST(Context, CallbacksRunOnceAndImmediatelyWhenAlreadyDone) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> runs{0};
  ctx->onCancel([&] { ++runs; });
  auto removed = ctx->onCancel([&] { runs += 100; });
  ctx->removeCallback(removed);
  ctx->cancel();
  ctx->cancel();
  // A removed callback that still ran would make this 101, and a repeated run on the second cancel
  // would make it 2.
  EXPECT_EQ(runs.load(), 1);
  // On an ended context the callback runs inside onCancel, and the id is 0 because nothing stays
  // registered.
  EXPECT_EQ(ctx->onCancel([&] { ++runs; }), 0u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  std::promise<void> entered;
  std::promise<void> proceed;
  auto proceedFuture = proceed.get_future().share();
  std::atomic<bool> finished{false};
  auto id = ctx->onCancel([&] {
    entered.set_value();
    proceedFuture.wait_for(10s);
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  // Removal must start while the callback is running, so wait until it has been entered.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto remover = std::async(std::launch::async, [&] {
    ctx->removeCallback(id);
    // Read straight after removeCallback returns: true means the callback had finished, so a
    // caller may then destroy what it captured.
    return finished.load();
  });
  // Release the callback before waiting for the remover, which is blocked until the callback ends.
  proceed.set_value();
  ASSERT_EQ(remover.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(remover.get());
  canceller.join();
}

TEST(Context, DroppedChildLeavesNoHookBehind) {
  auto parent = Context::withCancel(Context::background());
  // Each child dies at the end of its own statement, so the cancel below must cope with 100
  // children that no longer exist.
  for (int i = 0; i < 100; ++i) (void)Context::withCancel(parent);
  std::atomic<int> runs{0};
  parent->onCancel([&] { ++runs; });
  parent->cancel();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace lorwick::support
