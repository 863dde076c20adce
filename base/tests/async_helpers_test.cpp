/*
 * Exercises helpers for overlapping asynchronous work: sharing one pending call, queueing calls in
 * order, discarding results that a newer call has made stale, and stopping a coroutine whose owner
 * was destroyed. The tests start small coroutines that pause on the fixture's scheduler_, then
 * move virtual time with run or advance and compare counters or logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/generation_counter.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/serial_chain.h"
#include "base/async/single_flight.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;

using AsyncHelpers = test::ManualTimeTest;

Future<int> countedFetch(Scheduler* scheduler, int* starts) {
  // Taken before the first suspension, so the result tells which start produced it.
  const int number = ++*starts;
  co_await scheduler->delay(milliseconds(10));
  co_return number;
}

TEST_F(AsyncHelpers, SingleFlightSharesOnePendingResultAndStartsAnewAfterwards) {
  SingleFlight<int> flight;
  int starts = 0;
  auto start = [&] { return countedFetch(&scheduler_, &starts); };
  Future<int> first = flight.run(start);
  Future<int> second = flight.run(start);
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(flight.isRunning());
  EXPECT_EQ(run(first), 1);
  EXPECT_EQ(run(second), 1);
  EXPECT_EQ(starts, 1);

  EXPECT_EQ(run(flight.run(start)), 2);
  EXPECT_EQ(starts, 2);
}

Future<int> loggedStep(Scheduler* scheduler, std::vector<std::string>* log, std::string name,
                       milliseconds pause, bool fails) {
  log->push_back(name + " start");
  co_await scheduler->delay(pause);
  log->push_back(name + " end");
  if (fails) throw StateError(QStringLiteral("boom"));
  co_return static_cast<int>(name.size());
}

TEST_F(AsyncHelpers, SerialChainRunsOneAtATimeInCallOrderAlsoAfterAFailure) {
  SerialChain chain;
  std::vector<std::string> log;
  auto op = [&](const char* name, milliseconds pause, bool fails) {
    // Copies name, pause and fails because the chain may call it after op has returned.
    return [this, &log, name, pause, fails] {
      return loggedStep(&scheduler_, &log, name, pause, fails);
    };
  };
  Future<int> a = chain.run(op("a", milliseconds(30), false));
  Future<int> b = chain.run(op("bb", milliseconds(10), true));
  // A plain function, not a coroutine: it throws from the call itself, before a future exists. The
  // chain has to turn that into a failed future and still go on to "ccc".
  Future<void> thrower =
      chain.run([]() -> Future<void> { throw FormatError(QStringLiteral("sync")); });
  Future<int> c = chain.run(op("ccc", milliseconds(1), false));
  EXPECT_EQ(log, std::vector<std::string>{"a start"});
  EXPECT_TRUE(chain.isBusy());

  // c is last in line, so once it is done the others are too: a ends at 30 ms, bb at 40 ms and ccc
  // at 41 ms.
  EXPECT_EQ(run(c), 3);
  EXPECT_EQ(a.result(), 1);
  EXPECT_THROW(b.result(), StateError);
  EXPECT_THROW(thrower.result(), FormatError);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "bb start", "bb end", "ccc start",
                                           "ccc end"}));
}

Future<void> refresh(Scheduler* scheduler, GenerationCounter* generations,
                     std::vector<int>* applied, int value) {
  // Taken before the pause. In the test both calls wake at 10 ms, but the second next() has made
  // the first token stale, so only 2 is applied.
  const auto token = generations->next();
  co_await scheduler->delay(milliseconds(10));
  if (!generations->isCurrent(token)) co_return;
  applied->push_back(value);
}

TEST_F(AsyncHelpers, StaleWorkGivesUpWhenANewerGenerationStarted) {
  GenerationCounter generations;
  std::vector<int> applied;
  refresh(&scheduler_, &generations, &applied, 1);
  refresh(&scheduler_, &generations, &applied, 2);
  scheduler_.advance(milliseconds(10));
  EXPECT_EQ(applied, std::vector<int>{2});
}

class Owner {
 public:
  explicit Owner(Scheduler& scheduler) : scheduler_(scheduler) {}
  Future<void> poll() {
    // Kept in the coroutine frame, since guard_ goes away with the owner while the coroutine may
    // still be suspended.
    const LifetimeToken token = guard_.token();
    for (;;) {
      co_await token.guard(scheduler_.delay(milliseconds(10)));
      ++ticks_;  // touches `this`: safe only because the guard said the owner is alive
    }
  }
  int ticks_ = 0;

 private:
  Scheduler& scheduler_;
  LifetimeGuard guard_;  // last member: the first to go
};

TEST_F(AsyncHelpers, LifetimeGuardMakesACoroutineGiveUpOnceItsOwnerIsGone) {
  auto owner = std::make_unique<Owner>(scheduler_);
  Future<void> polling = owner->poll();
  // Ticks fall at 10 and 20 ms; the third pause would end at 30 ms, so the owner is destroyed
  // while poll is suspended.
  scheduler_.advance(milliseconds(25));
  EXPECT_EQ(owner->ticks_, 2);
  owner.reset();
  EXPECT_THROW(run(polling), OwnerGoneError);
  EXPECT_EQ(scheduler_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace nuvrel
