// EventLoop: timers in order and cancelled, work posted from many threads,
// watches of a socket pair, offloaded work, stopping; and a Signal's waiter
// resuming on the loop it suspended on.
#include "support/event_loop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/start_line.h"
#include "support/task.h"

namespace lorwick::support {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Runs `fn` on the loop thread and waits (bounded) for it to finish.
template <class F>
bool onLoop(EventLoop& loop, F fn) {
  std::promise<void> done;
  auto f = done.get_future();
  loop.post([&] {
    fn();
    done.set_value();
  });
  return f.wait_for(kWait) == std::future_status::ready;
}

// Work queued for the end of a turn runs after everything else of that
// turn, once however often it was queued, also when it queues more; work
// whose owner is gone before the turn ends never runs.
TEST(EventLoop, TurnEndWorkRunsAfterTheTurnsOtherWork) {
  EventLoop loop;
  loop.startThread();
  std::vector<std::string> order;  // loop thread only
  std::promise<void> done;
  std::unique_ptr<EventLoop::TurnEnd> again, end, gone;
  ASSERT_TRUE(onLoop(loop, [&] {
    again = std::make_unique<EventLoop::TurnEnd>(loop, [&] { order.push_back("end again"); });
    end = std::make_unique<EventLoop::TurnEnd>(loop, [&] {
      order.push_back("end");
      again->queue();
    });
    gone = std::make_unique<EventLoop::TurnEnd>(loop, [&] { order.push_back("gone"); });
    end->queue();
    end->queue();
    gone->queue();
    order.push_back("callback");
    loop.addTimer(EventLoop::Clock::now(), [&] { order.push_back("due timer"); });
    loop.post([&] { loop.post([&] { done.set_value(); }); });
    gone.reset();
  }));
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  std::vector<std::string> seen;
  ASSERT_TRUE(onLoop(loop, [&] {
    seen = order;
    again.reset();
    end.reset();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"callback", "due timer", "end", "end again"}));
}

// An alarm fires once for each time it is set to, the last setting counting;
// a cleared one never fires. (Within one turn the loop runs the alarms that
// are due before the timers that are, so how "moved in" and "timer" are
// ordered depends on when the loop woke: only what fired is compared.)
TEST(EventLoop, AnAlarmFiresAtTheTimeItWasLastSetTo) {
  EventLoop loop;
  loop.startThread();
  std::vector<std::string> fired;  // loop thread only
  std::promise<void> done;
  std::unique_ptr<EventLoop::Alarm> movedIn, movedOut, cleared;
  ASSERT_TRUE(onLoop(loop, [&] {
    const auto now = EventLoop::Clock::now();
    movedIn = std::make_unique<EventLoop::Alarm>(loop, [&] { fired.push_back("moved in"); });
    movedOut = std::make_unique<EventLoop::Alarm>(loop, [&] { fired.push_back("moved out"); });
    cleared = std::make_unique<EventLoop::Alarm>(loop, [&] { fired.push_back("cleared"); });
    movedIn->set(now + 1h);
    movedIn->set(now + 20ms);
    movedOut->set(now + 20ms);
    movedOut->set(now + 1h);
    cleared->set(now + 10ms);
    cleared->clear();
    loop.addTimer(now + 10ms, [&] { fired.push_back("timer"); });
    loop.addTimer(now + 60ms, [&] { done.set_value(); });
  }));
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  std::vector<std::string> seen;
  ASSERT_TRUE(onLoop(loop, [&] {
    seen = fired;
    movedIn.reset();
    movedOut.reset();
    cleared.reset();
  }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"moved in", "timer"}));
}

TEST(EventLoop, TimersRunInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  loop.startThread();
  std::vector<std::string> fired;  // loop thread only
  std::promise<void> last;
  ASSERT_TRUE(onLoop(loop, [&] {
    const auto base = EventLoop::Clock::now();
    // Added out of order; two share one time and keep the order they were
    // added in.
    loop.addTimer(base + 30ms, [&] { fired.push_back("c"); });
    loop.addTimer(base + 10ms, [&] { fired.push_back("a"); });
    EventLoop::TimerId gone = loop.addTimer(base + 20ms, [&] { fired.push_back("cancelled"); });
    loop.addTimer(base + 20ms, [&] { fired.push_back("b1"); });
    loop.addTimer(base + 20ms, [&] { fired.push_back("b2"); });
    loop.cancelTimer(gone);
    loop.cancelTimer(gone);  // twice is harmless
    loop.addTimer(base + 40ms, [&] { last.set_value(); });
  }));
  ASSERT_EQ(last.get_future().wait_for(kWait), std::future_status::ready);
  std::vector<std::string> seen;
  ASSERT_TRUE(onLoop(loop, [&] { seen = fired; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

TEST(EventLoop, TimerAddedByATimerAndDueAtOnceStillRuns) {
  EventLoop loop;
  loop.startThread();
  std::promise<int> result;
  ASSERT_TRUE(onLoop(loop, [&] {
    loop.addTimer(EventLoop::Clock::now(), [&] {
      loop.addTimer(EventLoop::Clock::now() - 1s, [&] { result.set_value(2); });
    });
  }));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), 2);
}

TEST(EventLoop, PostsFromManyThreadsAllRunOnTheLoopInEachThreadsOrder) {
  EventLoop loop;
  loop.startThread();
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> perThread(kThreads);  // loop thread only
  std::atomic<int> offLoop{0};
  std::atomic<int> ran{0};
  std::promise<void> all;
  fakes::StartLine go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arriveAndWait();
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          if (!loop.inLoopThread() || EventLoop::current() != &loop) ++offLoop;
          perThread[t].push_back(i);
          if (++ran == kThreads * kEach) all.set_value();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(offLoop.load(), 0);
  EXPECT_FALSE(loop.inLoopThread());
  EXPECT_EQ(EventLoop::current(), nullptr);
  std::vector<std::vector<int>> seen;
  ASSERT_TRUE(onLoop(loop, [&] { seen = perThread; }));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// Threads that post while the loop sleeps each wake it, often at the same
// moment: no wake-up may be lost, or the loop sleeps with work queued.
TEST(EventLoop, PostsThatRaceToWakeASleepingLoopAllRun) {
  EventLoop loop;
  loop.startThread();
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> lost{0};
  fakes::StartLine go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.arriveAndWait();
      for (int i = 0; i < kRounds && lost == 0; ++i) {
        // Each post waits for its work to run, so the loop goes back to
        // sleep between them and every post has to wake it.
        auto ran = std::make_shared<std::promise<void>>();
        loop.post([ran] { ran->set_value(); });
        if (ran->get_future().wait_for(kWait) != std::future_status::ready) {
          ++lost;
          loop.stop();  // a later wake-up, so that the test can end
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
}

#ifndef _WIN32
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  platform::SocketHandle handle(int i) const { return static_cast<platform::SocketHandle>(fds[i]); }

  int fds[2] = {-1, -1};
};

TEST_F(SocketPair, WatchReportsReadinessAndAReplacedWatchTakesOver) {
  EventLoop loop;
  loop.startThread();
  std::promise<std::string> first;
  std::promise<std::string> second;
  std::atomic<int> firstCalls{0};
  ASSERT_TRUE(onLoop(loop, [&] {
    ASSERT_TRUE(loop.watch(handle(0), EventLoop::kRead, [&](int events) {
      char c = 0;
      ASSERT_EQ(::read(fds[0], &c, 1), 1);
      ++firstCalls;
      first.set_value(std::string(1, c) + ((events & EventLoop::kRead) ? "r" : "-") +
                      (loop.inLoopThread() ? "L" : "-"));
      // The callback replaces its own watch.
      loop.watch(handle(0), EventLoop::kRead, [&](int) {
        char d = 0;
        ASSERT_EQ(::read(fds[0], &d, 1), 1);
        second.set_value(std::string(1, d));
        loop.unwatch(handle(0));
      });
    }));
  }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto f1 = first.get_future();
  ASSERT_EQ(f1.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f1.get(), "xrL");
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  auto f2 = second.get_future();
  ASSERT_EQ(f2.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f2.get(), "y");
  EXPECT_EQ(firstCalls.load(), 1);
}

TEST_F(SocketPair, WritableAndHangUp) {
  EventLoop loop;
  loop.startThread();
  std::promise<int> writable;
  std::promise<int> hangUp;
  ASSERT_TRUE(onLoop(loop, [&] {
    // An empty socket buffer: writable at once.
    loop.watch(handle(0), EventLoop::kWrite, [&](int events) {
      loop.unwatch(handle(0));
      writable.set_value(events);
    });
  }));
  auto w = writable.get_future();
  ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(w.get() & EventLoop::kWrite, 0);

  ASSERT_TRUE(onLoop(loop, [&] {
    loop.watch(handle(0), EventLoop::kRead, [&](int events) {
      loop.unwatch(handle(0));
      hangUp.set_value(events);
    });
  }));
  ::close(fds[1]);
  fds[1] = -1;
  auto h = hangUp.get_future();
  ASSERT_EQ(h.wait_for(kWait), std::future_status::ready);
  // The end of the stream reads as readable (a read returns 0).
  EXPECT_NE(h.get() & (EventLoop::kRead | EventLoop::kError), 0);
}

// A parked watch (a pooled connection between two calls) calls nobody; the
// same watch taken up again gets the socket's events; a parked socket that
// speaks is watched no more, and a later watch registers it afresh; a
// forgotten one whose number comes back as another socket is watched anew.
TEST_F(SocketPair, ParkedWatchesTakeUpAgainEndWhenTheirSocketSpeaksAndAreForgotten) {
  EventLoop loop;
  loop.startThread();
  auto expectRead = [&](int reader, int writer, char c) {
    std::promise<char> got;
    auto f = got.get_future();
    EXPECT_TRUE(onLoop(loop, [&] {
      EXPECT_TRUE(loop.watch(static_cast<platform::SocketHandle>(reader), EventLoop::kRead,
                             [&, reader](int) {
                               char d = 0;
                               EXPECT_EQ(::read(reader, &d, 1), 1);
                               loop.park(static_cast<platform::SocketHandle>(reader));
                               got.set_value(d);
                             }));
    }));
    EXPECT_EQ(::write(writer, &c, 1), 1);
    if (f.wait_for(kWait) != std::future_status::ready) return '?';
    return f.get();
  };

  // Watched, parked by its callback, taken up again for the same events.
  EXPECT_EQ(expectRead(fds[0], fds[1], 'a'), 'a');
  EXPECT_EQ(expectRead(fds[0], fds[1], 'b'), 'b');

  // Parked and then spoken to: nobody is called, and the watch ends.
  ASSERT_TRUE(onLoop(loop, [&] { EXPECT_TRUE(loop.parked(handle(0))); }));
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ASSERT_TRUE(onLoop(loop, [&] { ended = !loop.parked(handle(0)); }));
    if (!ended) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');
  EXPECT_EQ(expectRead(fds[0], fds[1], 'd'), 'd');

  // Parked, forgotten and closed; another socket takes its number.
  ASSERT_TRUE(onLoop(loop, [&] { loop.forget(handle(0)); }));
  int other[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_EQ(::dup2(other[0], fds[0]), fds[0]);
  ::close(other[0]);
  ::close(fds[1]);
  fds[1] = other[1];
  EXPECT_EQ(expectRead(fds[0], fds[1], 'e'), 'e');
  ASSERT_TRUE(onLoop(loop, [&] { loop.unwatch(handle(0)); }));
}

#endif

TEST(EventLoop, OffloadRunsTheWorkOffTheLoopThenDoneOnIt) {
  EventLoop loop;
  loop.startThread();
  constexpr int kJobs = 6;
  std::atomic<int> workOnLoop{0};
  std::atomic<int> doneOffLoop{0};
  std::atomic<int> doneBeforeWork{0};
  std::atomic<int> finished{0};
  std::promise<void> all;
  std::vector<int> results(kJobs, 0);
  ASSERT_TRUE(onLoop(loop, [&] {
    for (int i = 0; i < kJobs; ++i) {
      loop.offload(
          [&, i] {
            if (loop.inLoopThread()) ++workOnLoop;
            results[i] = i * i + 1;
          },
          [&, i] {
            if (!loop.inLoopThread()) ++doneOffLoop;
            if (results[i] != i * i + 1) ++doneBeforeWork;
            if (++finished == kJobs) all.set_value();
          });
    }
  }));
  ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(workOnLoop.load(), 0);
  EXPECT_EQ(doneOffLoop.load(), 0);
  EXPECT_EQ(doneBeforeWork.load(), 0);
}

TEST(EventLoop, StopReturnsFromRunAfterTheQueuedWork) {
  EventLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(3); });
    loop.stop();
    loop.post([&] { order.push_back(4); });
  });
  loop.post([&] { order.push_back(2); });
  auto runner = std::async(std::launch::async, [&] { loop.run(); });
  ASSERT_EQ(runner.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(EventLoop::current(), nullptr);
}

// The owner of a loop destroys it as soon as run() returns, while the thread
// whose post or stop ended that run may still be on its way out of the call:
// that thread must be done with the loop by then (the sanitizer builds see a
// use of the destroyed loop).
TEST(EventLoop, TheThreadThatEndsARunIsDoneWithTheLoopWhenRunReturns) {
  struct Case {
    std::string what;
    bool viaPost;  // the thread posts the stop rather than calling stop()
  };
  const std::vector<Case> cases = {{"a post that stops the loop", true}, {"stop()", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 300; ++i) {
      auto loop = std::make_unique<EventLoop>();
      EventLoop* l = loop.get();
      bool guardFired = false;
      l->addTimer(EventLoop::Clock::now() + kWait, [&] {
        guardFired = true;
        l->stop();
      });
      std::thread ender([l, viaPost = c.viaPost] {
        if (viaPost) {
          l->post([l] { l->stop(); });
        } else {
          l->stop();
        }
      });
      l->run();
      loop.reset();
      ender.join();
      ASSERT_FALSE(guardFired) << "run " << i << " ended only by its guard";
    }
  }
}

// A coroutine that suspends on a Signal while on a loop thread resumes on that
// loop, whichever thread supplies the value; one without a loop resumes on
// the supplying thread.
Task<std::string> awaitSignal(std::shared_ptr<Signal<std::string>> s, EventLoop* expected) {
  std::string v = co_await Signal<std::string>::wait(std::move(s));
  co_return v + (EventLoop::current() == expected ? " on the expected loop" : " elsewhere");
}

TEST(Signal, WaiterResumesOnTheLoopItSuspendedOn) {
  EventLoop loop;
  loop.startThread();
  auto sig = std::make_shared<Signal<std::string>>();
  std::promise<std::string> result;
  ASSERT_TRUE(onLoop(loop, [&] {
    spawn(awaitSignal(sig, &loop), [&](std::optional<std::string> v, std::exception_ptr) {
      result.set_value(v.value_or("no value"));
    });
  }));
  std::thread setter([&] { sig->set("value"); });
  setter.join();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "value on the expected loop");

  // Without a loop: inline on the thread that sets it.
  auto plain = std::make_shared<Signal<std::string>>();
  std::promise<std::string> inlineResult;
  spawn(awaitSignal(plain, nullptr), [&](std::optional<std::string> v, std::exception_ptr) {
    inlineResult.set_value(v.value_or("no value"));
  });
  std::thread plainSetter([&] { plain->set("plain"); });
  plainSetter.join();
  auto g = inlineResult.get_future();
  ASSERT_EQ(g.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(g.get(), "plain on the expected loop");
}

TEST(Signal, ValueSetBeforeTheWaitIsTakenWithoutSuspending) {
  auto sig = std::make_shared<Signal<std::string>>();
  sig->set("early");
  EXPECT_EQ(syncWait(awaitSignal(sig, nullptr)), "early on the expected loop");
}

}  // namespace
}  // namespace lorwick::support
