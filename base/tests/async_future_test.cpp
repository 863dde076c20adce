/*
 * Pins down how Future and Completer behave: awaiters and then callbacks run after the completing
 * call has returned, coroutines start eagerly, and exceptions travel as stored failures. Helper
 * coroutines write what they see into logs or counters that the tests compare. Tests without a
 * scheduler wait with runToCompletion on the Qt loop, while those with a ManualScheduler and an
 * ExecutorScope use virtual time. The last test checks the watchdog of runToCompletion itself.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/async.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;

Future<int> recordValue(Future<int> source, std::vector<std::string>* log, std::string name) {
  const int value = co_await source;
  log->push_back(name + "=" + std::to_string(value));
  co_return value;
}

// Turns the failure into a log entry, so the returned future completes normally and
// runToCompletion on it does not throw.
Future<void> recordFailure(Future<int> source, std::vector<std::string>* log, std::string name) {
  try {
    co_await source;
    log->push_back(name + " resumed without failure");
  } catch (const Failure& failure) {
    log->push_back(name + ":" + failure.code());
  }
}

TEST(Future, ThreeAwaitersShareOneValueAndResumeOnlyAfterTheCompletingCallReturned) {
  Completer<int> completer;
  std::vector<std::string> log;
  Future<int> a = recordValue(completer.future(), &log, "a");
  Future<int> b = recordValue(completer.future(), &log, "b");
  Future<int> c = recordValue(completer.future(), &log, "c");
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(a.isReady());

  EXPECT_TRUE(completer.complete(7));
  log.push_back("completed");
  EXPECT_EQ(log, std::vector<std::string>{"completed"});

  EXPECT_EQ(test::runToCompletion(a), 7);
  EXPECT_EQ(test::runToCompletion(b), 7);
  EXPECT_EQ(test::runToCompletion(c), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"completed", "a=7", "b=7", "c=7"}));
}

TEST(Future, AFailureIsRethrownToEveryAwaiter) {
  Completer<int> completer;
  std::vector<std::string> log;
  std::vector<Future<void>> awaiters;
  for (const char* name : {"a", "b", "c"})
    awaiters.push_back(recordFailure(completer.future(), &log, name));
  completer.fail(TimeoutError());
  EXPECT_TRUE(log.empty());
  for (auto& awaiter : awaiters) test::runToCompletion(awaiter);
  EXPECT_EQ(log, (std::vector<std::string>{"a:timeout", "b:timeout", "c:timeout"}));
  EXPECT_TRUE(completer.future().hasFailure());
  EXPECT_THROW(completer.future().result(), TimeoutError);
}

TEST(Future, ThenCallbacksRunFromTheLoopEvenWhenAlreadyReady) {
  Completer<int> completer;
  std::vector<int> seen;
  completer.future().then([&seen](const Future<int>& f) { seen.push_back(f.result()); });
  completer.complete(1);
  // The callback still waits for the loop although the future is ready. This form of then takes
  // the plain value, with a separate failure handler that is null here.
  Future<int>::ready(2).then([&seen](int v) { seen.push_back(v); }, nullptr);
  EXPECT_TRUE(seen.empty());
  test::runQtLoopUntil([&seen] { return seen.size() == 2; });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Future, CoroutineRunsEagerlyUpToItsFirstSuspension) {
  Completer<void> gate;
  std::vector<std::string> log;
  // The gate and the log come in as parameters, which are copied into the coroutine frame;
  // captures would stay in the lambda object and be reached through it after a suspension.
  auto body = [](Future<void> gate, std::vector<std::string>* log) -> Future<void> {
    log->push_back("started");
    co_await gate;
    log->push_back("resumed");
  };
  Future<void> running = body(gate.future(), &log);
  EXPECT_EQ(log, std::vector<std::string>{"started"});
  gate.complete();
  test::runToCompletion(running);
  EXPECT_EQ(log, (std::vector<std::string>{"started", "resumed"}));
}

TEST(Future, AwaitingAReadyFutureContinuesImmediately) {
  // No loop runs in this test: had the co_await suspended, f would not be ready on return. The
  // result is 5 + 1 = 6.
  auto body = []() -> Future<int> { co_return co_await Future<int>::ready(5) + 1; };
  Future<int> f = body();
  ASSERT_TRUE(f.isReady());
  EXPECT_EQ(f.result(), 6);
}

TEST(Future, ExceptionBeforeTheFirstSuspensionFailsTheFuture) {
  auto body = []() -> Future<int> {
    throw FormatError(QStringLiteral("bad"));
    // Not reached, but the co_return makes the lambda a coroutine. Without it the throw would
    // leave body() directly instead of being stored in the future.
    co_return 1;
  };
  Future<int> f = body();
  ASSERT_TRUE(f.hasFailure());
  EXPECT_THROW(f.result(), FormatError);
}

TEST(Completer, AbandonedCompleterFailsItsFutureAndSecondCompletionIsRefused) {
  Future<int> orphan;
  {
    Completer<int> completer;
    // The completer dies at the end of this block with nothing delivered, which fails the future
    // that outlives it.
    orphan = completer.future();
  }
  ASSERT_TRUE(orphan.hasFailure());
  try {
    orphan.result();
    FAIL() << "no failure";
  } catch (const StateError& error) {
    EXPECT_EQ(error.code(), "state.abandoned");
  }

  Completer<int> completer;
  EXPECT_TRUE(completer.complete(1));
  // The first outcome stands: later attempts return false and leave the 1 in place.
  EXPECT_FALSE(completer.complete(2));
  EXPECT_FALSE(completer.fail(StateError(QStringLiteral("late"))));
  EXPECT_EQ(completer.future().result(), 1);
  EXPECT_THROW(Completer<int>().future().result(), StateError);  // pending
  EXPECT_THROW(Future<int>().isReady(), StateError);             // invalid handle
}

// Counts live coroutine frames through a local whose destructor runs when the frame goes.
struct FrameCounter {
  explicit FrameCounter(int* live) : live_(live) { ++*live_; }
  ~FrameCounter() { --*live_; }
  int* live_;
};

// Pauses grow by 10 ms a round, so three rounds end at 10 + 20 + 30 = 60 ms and two at 30 ms.
// finished counts only bodies that got through all their rounds.
Future<void> sleeper(ManualScheduler* scheduler, int* live, int* finished, int rounds) {
  FrameCounter counter(live);
  for (int i = 0; i < rounds; ++i) co_await scheduler->delay(milliseconds(10 * (i + 1)));
  ++*finished;
}

TEST(Future, DroppedHandlesKeepWorkRunningAndFramesAreFreed) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  int live = 0;
  int finished = 0;
  for (int i = 0; i < 1000; ++i) sleeper(&scheduler, &live, &finished, 3);  // handles dropped
  EXPECT_EQ(live, 1000);
  scheduler.advance(milliseconds(60));
  EXPECT_EQ(finished, 1000);
  EXPECT_EQ(live, 0);
}

TEST(Future, FramesSuspendedOnADestroyedSchedulerAreFreedAndFailAsAbandoned) {
  int live = 0;
  int finished = 0;
  Future<void> outer;
  {
    ManualScheduler scheduler;
    ExecutorScope scope(scheduler);
    for (int i = 0; i < 100; ++i) sleeper(&scheduler, &live, &finished, 2);
    outer = sleeper(&scheduler, &live, &finished, 2);
    // At 10 ms the sleepers have passed their first pause and wait in the second, due at 30 ms,
    // when the scheduler is destroyed.
    scheduler.advance(milliseconds(10));
    EXPECT_EQ(live, 101);
  }
  EXPECT_EQ(live, 0);
  EXPECT_EQ(finished, 0);
  ASSERT_TRUE(outer.hasFailure());
  EXPECT_THROW(outer.result(), StateError);
}

TEST(FutureTesting, WatchdogFailsTheTestInsteadOfHanging) {
  Completer<int> never;
  // The helper both reports a test failure and throws FutureStillPending; the inner macro takes
  // the exception and the outer one the failure, matched by its text.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(test::runToCompletion(never.future(), milliseconds(20)),
                                       test::FutureStillPending),
                          "still pending after 20 ms on the Qt loop");
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  // Due after two hours against a limit of one, so its timer is still pending when the helper
  // gives up.
  Future<void> late = scheduler.delay(std::chrono::hours(2));
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THROW(test::runToCompletion(scheduler, late, std::chrono::hours(1)),
                   test::FutureStillPending),
      "of virtual time (1 timers pending)");
}

}  // namespace
}  // namespace nuvrel
