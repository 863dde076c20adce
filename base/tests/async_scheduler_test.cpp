/*
 * Checks the timers beneath the asynchronous code: when delays fire, how they are cancelled, what
 * becomes of them when their scheduler is destroyed, and how withTimeout puts a time limit on a
 * future. The ManualScheduler tests move virtual time themselves and use pendingTimers to see what
 * is left armed. The QtScheduler tests run in real time, so they wait only for milliseconds and
 * abandon their 60 s delays.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "base/async/timeout.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualScheduler, AdvanceFiresTimersInDueOrderAtTheirOwnTime) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  const auto start = scheduler.now();
  std::vector<std::pair<int, milliseconds>> fired;
  for (int ms : {30, 10, 20, 10}) {
    // ms is captured by value, as the loop variable is gone when the callback runs. now() inside
    // it gives the timer's due time: the 20 ms timer reads 20 although advance goes on to 25.
    scheduler.delay(milliseconds(ms)).then([&, ms](const Future<void>&) {
      fired.emplace_back(ms, std::chrono::duration_cast<milliseconds>(scheduler.now() - start));
    });
  }
  scheduler.advance(milliseconds(25));
  EXPECT_EQ(fired.size(), 3u);
  scheduler.advance(milliseconds(25));
  EXPECT_EQ(fired, (std::vector<std::pair<int, milliseconds>>{{10, milliseconds(10)},
                                                              {10, milliseconds(10)},
                                                              {20, milliseconds(20)},
                                                              {30, milliseconds(30)}}));
  EXPECT_EQ(scheduler.now() - start, milliseconds(50));
}

// sideEffect is written only after the pause, which lets the test tell work still under way from
// work that has ended.
Future<int> slowWork(Scheduler* scheduler, seconds duration, int* sideEffect) {
  co_await scheduler->delay(duration);
  *sideEffect = 1;
  co_return 42;
}

TEST(WithTimeout, SeventyFiveSecondBudgetPassesInVirtualTime) {
  struct Case {
    seconds work;
    bool timesOut;
  };
  for (const Case& c : {Case{seconds(74), false}, Case{seconds(76), true}}) {
    SCOPED_TRACE(c.work.count());
    // Real clock, to show that more than a minute of virtual time passes in under a second.
    const auto wallStart = std::chrono::steady_clock::now();
    ManualScheduler scheduler;
    ExecutorScope scope(scheduler);
    int sideEffect = 0;
    Future<int> work = slowWork(&scheduler, c.work, &sideEffect);
    Future<int> guarded = withTimeout(scheduler, work, seconds(75));
    if (c.timesOut) {
      EXPECT_THROW(test::runToCompletion(scheduler, guarded), TimeoutError);
      // The budget ends at 75 s and the work at 76 s, so the timeout has failed only guarded.
      EXPECT_FALSE(work.isReady());
      EXPECT_EQ(sideEffect, 0);
      // The work goes on and completes later; its effect still happens.
      EXPECT_EQ(test::runToCompletion(scheduler, work), 42);
      EXPECT_EQ(sideEffect, 1);
    } else {
      EXPECT_EQ(test::runToCompletion(scheduler, guarded), 42);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, seconds(1));
  }
}

TEST(WithTimeout, FailureOfTheWorkReachesTheWaiter) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  Completer<int> completer;
  Future<int> guarded = withTimeout(scheduler, completer.future(), seconds(5));
  completer.fail(FormatError(QStringLiteral("bad")));
  // The waiter gets the work's own exception, not a TimeoutError.
  EXPECT_THROW(test::runToCompletion(scheduler, guarded), FormatError);
}

// A result in time (value or failure) leaves no timer armed to wake the loop later, and the
// budget running out afterwards changes nothing the waiter got.
TEST(WithTimeout, AResultInTimeCallsItsTimerOff) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "value");
    ManualScheduler scheduler;
    ExecutorScope scope(scheduler);
    Completer<int> completer;
    Future<int> guarded = withTimeout(scheduler, completer.future(), seconds(15));
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    if (fails) {
      completer.fail(FormatError(QStringLiteral("bad")));
    } else {
      completer.complete(7);
    }
    // Lets the result reach guarded and the 15 s timer be dropped. The 20 s advance then goes past
    // the old deadline to show that the outcome stays.
    scheduler.runUntilIdle();
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    scheduler.advance(seconds(20));
    ASSERT_TRUE(guarded.isReady());
    if (fails) {
      EXPECT_THROW(guarded.result(), FormatError);
    } else {
      EXPECT_EQ(guarded.result(), 7);
    }
  }
}

TEST(QtScheduler, DelayCompletesOnTheRealLoopAndDestroyedSchedulerAbandonsIt) {
  QtScheduler scheduler;
  const auto start = scheduler.now();
  test::runToCompletion(scheduler.delay(milliseconds(20)));
  // Only a lower bound, since a real loop may fire late.
  EXPECT_GE(scheduler.now() - start, milliseconds(20));

  Future<void> pending;
  {
    QtScheduler shortLived;
    pending = shortLived.delay(seconds(60));
  }
  ASSERT_TRUE(pending.hasFailure());
  EXPECT_THROW(pending.result(), StateError);
}

TEST(ManualScheduler, ACancelledDelayLeavesNoTimerAndNeverFires) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  int fired = 0;
  CancellableDelay cancelled = scheduler.cancellableDelay(milliseconds(10));
  CancellableDelay kept = scheduler.cancellableDelay(milliseconds(10));
  for (const Future<void>* elapsed : {&cancelled.elapsed(), &kept.elapsed()}) {
    // A cancelled delay ends as a failure, so the callback counts only delays that really elapsed.
    elapsed->then([&fired](const Future<void>& f) {
      if (!f.hasFailure()) ++fired;
    });
  }
  EXPECT_EQ(scheduler.pendingTimers(), 2u);
  cancelled.cancel();
  // Cancelling again must be harmless: the count below drops by one, not two.
  cancelled.cancel();
  EXPECT_EQ(scheduler.pendingTimers(), 1u);
  scheduler.advance(milliseconds(20));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(cancelled.elapsed().hasFailure());
  // Calling off a delay that already fired changes nothing.
  kept.cancel();
  EXPECT_FALSE(kept.elapsed().hasFailure());
}

TEST(QtScheduler, ACancelledDelayIsAbandonedAtOnce) {
  QtScheduler scheduler;
  CancellableDelay delay = scheduler.cancellableDelay(seconds(60));
  // The failure is there at once, without the loop having to run.
  delay.cancel();
  ASSERT_TRUE(delay.elapsed().hasFailure());
  EXPECT_THROW(delay.elapsed().result(), StateError);
}

TEST(QtScheduler, TimeoutOnTheRealLoop) {
  QtScheduler scheduler;
  // Has to stay alive until the wait is over; destroying it earlier would fail the future with a
  // StateError before the budget ran out.
  Completer<int> never;
  EXPECT_THROW(test::runToCompletion(withTimeout(scheduler, never.future(), milliseconds(10))),
               TimeoutError);
}

}  // namespace
}  // namespace nuvrel
