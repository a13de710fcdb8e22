/*
 * Checks the ways a Context ends, by cancel, through its parent or at its deadline, and what it
 * reports afterwards. err gives a fixed text for the kind of ending, while cause keeps the
 * particular Error and passes it down to descendants. Callbacks hang on the same ending, and their
 * tests cover removal and threads. Waits on timers and other threads have a limit of ten seconds.
 */
#include "support/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace lorwick::support {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRecordsErrAndCauseOnce) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->err().has_value());
  ctx->cancel(Error("server is closing: write failed"));
  // The first cancel wins; this cause is dropped.
  ctx->cancel(Error("a later cause"));
  ASSERT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err()->message(), "context canceled");
  EXPECT_EQ(ctx->cause()->message(), "server is closing: write failed");
}

TEST(Context, PlainCancelUsesTheStandardText) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_EQ(ctx->err()->message(), "context canceled");
  // Without an Error of its own, the cause repeats the text of err.
  EXPECT_EQ(ctx->cause()->message(), "context canceled");
}

TEST(Context, ChildrenFollowTheirParentButNotTheOtherWay) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  auto sibling = Context::withCancel(parent);
  // Ending one branch must leave the parent, and through it the other branch, running.
  sibling->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done());
  parent->cancel(Error("EOF"));
  ASSERT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  // The cause travels two levels, from parent through child, unchanged.
  EXPECT_EQ(grandchild->cause()->message(), "EOF");
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto parent = Context::withCancel(Context::background());
  parent->cancel();
  EXPECT_TRUE(Context::withCancel(parent)->done());
}

TEST(Context, DeadlineEndsTheContextByItself) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  // Ten seconds is only the upper limit: the wait returns true once the 20ms deadline ends the
  // context, with no call to cancel.
  ASSERT_TRUE(ctx->waitFor(10s));
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  EXPECT_EQ(ctx->cause()->message(), "context deadline exceeded");
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto ctx = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 1h);
  auto child = Context::withTimeout(parent, 2h);
  // Asking for two hours under a parent with one hour yields the parent's exact time point, not a
  // new one computed from now.
  EXPECT_EQ(child->deadline(), parent->deadline());
  auto tighter = Context::withTimeout(parent, 1min);
  EXPECT_LT(*tighter->deadline(), *parent->deadline());
}

TEST(Context, TimeoutBeyondTheClockMeansNoDeadline) {
  // Adding this to the current time would overflow, so the context gets no deadline instead of one
  // wrapped into the past.
  auto ctx = Context::withTimeout(Context::background(), Context::Clock::duration::max());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->deadline().has_value());
  // A whole number of seconds as large as a 64-bit nanosecond count allows.
  auto big = Context::withTimeout(Context::background(), std::chrono::seconds(9223372036));
  // In nanoseconds this is 9223372036000000000, less than a second below the 64-bit maximum. The
  // timeout itself fits, but adding the clock's current time can still overflow.
  EXPECT_FALSE(big->done());
}

TEST(Context, CallbacksRunOnceAndImmediatelyWhenAlreadyDone) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> runs{0};
  ctx->onCancel([&] { ++runs; });
  // Adding 100 makes a removed callback that still runs easy to tell from one that runs twice: 101
  // against 2.
  auto removed = ctx->onCancel([&] { runs += 100; });
  ctx->removeCallback(removed);
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(runs.load(), 1);
  // On an ended context the callback runs inside this call, and the id 0 says that nothing was
  // registered.
  EXPECT_EQ(ctx->onCancel([&] { ++runs; }), 0u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  // The callback reports through entered that it is running, then waits for proceed, which holds
  // it open while another thread removes it.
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
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto remover = std::async(std::launch::async, [&] {
    ctx->removeCallback(id);
    // Read right after removal returns, so it is true only if the callback had already finished.
    return finished.load();
  });
  // Has to come before waiting for the remover, which may be blocked on a callback that itself
  // waits for this.
  proceed.set_value();
  ASSERT_EQ(remover.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(remover.get());
  canceller.join();
}

TEST(Context, DroppedChildLeavesNoHookBehind) {
  auto parent = Context::withCancel(Context::background());
  // Each child is dropped at once, so the later cancel must not reach for any of the hundred.
  for (int i = 0; i < 100; ++i) (void)Context::withCancel(parent);
  std::atomic<int> runs{0};
  parent->onCancel([&] { ++runs; });
  parent->cancel();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace lorwick::support
