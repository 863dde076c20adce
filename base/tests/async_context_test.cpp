/*
 * Checks that a value bound with AmbientScope follows the work started under it, through coroutine
 * suspensions, then callbacks and posted tasks, without showing up in code that merely runs in
 * between. The tests read the value through currentAttempt, log it into vectors and compare whole
 * sequences. Where work suspends, a ManualScheduler is installed by an ExecutorScope before the
 * first coroutine starts, and coroutines resume when the test drives that scheduler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/ambient_context.h"
#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;

const AmbientKey<std::string> kAttempt;
const AmbientKey<int> kDepth;

// Answers "-" when no attempt is bound, so a missing value appears in the logs as an ordinary
// entry.
std::string currentAttempt() { return AmbientContext::current().get(kAttempt).value_or("-"); }

// Work started inside the attempt's scope; the scope ends before the work does.
template <class F>
auto withAttempt(std::string attempt, F work) {
  // The scope closes when the future is returned, not when it completes. A coroutine started by
  // work has by then run up to its first suspension, so it began with the attempt bound.
  AmbientScope scope(kAttempt, std::move(attempt));
  return work();
}

Future<void> step(ManualScheduler* scheduler, milliseconds pause) {
  co_await scheduler->delay(pause);
}

Future<void> recordAcrossSuspensions(ManualScheduler* scheduler, milliseconds pause,
                                     std::vector<std::string>* seen) {
  for (int i = 0; i < 3; ++i) {
    co_await scheduler->delay(pause);
    co_await step(scheduler, pause);  // a nested coroutine inherits it too
    seen->push_back(currentAttempt());
  }
}

// A logs after every second 7 ms pause, at 14, 28 and 42 ms, and B after every second 5 ms pause,
// at 10, 20 and 30 ms. Their resumptions interleave, and each must still find its own attempt.
TEST(AmbientContext, SurvivesSuspensionsAndDoesNotLeakBetweenInterleavedAttempts) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  std::vector<std::string> seenA;
  std::vector<std::string> seenB;
  Future<void> a = withAttempt(
      "A", [&] { return recordAcrossSuspensions(&scheduler, milliseconds(7), &seenA); });
  Future<void> b = withAttempt(
      "B", [&] { return recordAcrossSuspensions(&scheduler, milliseconds(5), &seenB); });
  EXPECT_EQ(currentAttempt(), "-");

  std::vector<std::string> seenBetween;
  // Ten steps of 5 ms reach 50 ms, past the last entry at 42 ms. Reading the value after each step
  // shows that a resumed coroutine leaves nothing bound in the code driving the scheduler.
  for (int i = 0; i < 10; ++i) {
    scheduler.advance(milliseconds(5));
    seenBetween.push_back(currentAttempt());
  }
  test::runToCompletion(scheduler, a);
  test::runToCompletion(scheduler, b);
  EXPECT_EQ(seenA, (std::vector<std::string>{"A", "A", "A"}));
  EXPECT_EQ(seenB, (std::vector<std::string>{"B", "B", "B"}));
  EXPECT_EQ(seenBetween, std::vector<std::string>(10, "-"));
}

TEST(AmbientContext, ScopeInsideACoroutineHoldsAcrossItsSuspensionsOnly) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  std::vector<std::string> seen;
  auto body = [](ManualScheduler* scheduler, std::vector<std::string>* seen) -> Future<void> {
    {
      // Covers one suspension and closes before the second, after which the coroutine is back to
      // the value it was started under.
      AmbientScope inner(kAttempt, std::string("inner"));
      co_await scheduler->delay(milliseconds(1));
      seen->push_back(currentAttempt());
    }
    co_await scheduler->delay(milliseconds(1));
    seen->push_back(currentAttempt());
  };
  Future<void> f = withAttempt("outer", [&] { return body(&scheduler, &seen); });
  test::runToCompletion(scheduler, f);
  EXPECT_EQ(seen, (std::vector<std::string>{"inner", "outer"}));
}

// The attempt opened inside the coroutine body, as an attempt wrapper written as a coroutine
// does it; the scope is still open when the body first suspends and returns to its caller.
Future<void> attemptCoroutine(ManualScheduler* scheduler, std::string attempt,
                              std::vector<std::string>* seen) {
  AmbientScope scope(kAttempt, std::move(attempt));
  for (int i = 0; i < 2; ++i) {
    co_await step(scheduler, milliseconds(3));
    seen->push_back(currentAttempt());
  }
}

// Each attempt returns here at its first 3 ms pause with its scope still open in its own frame, so
// the caller entries check that the caller keeps its own value.
Future<void> callerOfAttempts(ManualScheduler* scheduler, std::vector<std::string>* seen) {
  Future<void> a = attemptCoroutine(scheduler, "A", seen);
  seen->push_back("caller:" + currentAttempt());
  Future<void> b = attemptCoroutine(scheduler, "B", seen);
  seen->push_back("caller:" + currentAttempt());
  co_await a;
  co_await b;
  seen->push_back("caller:" + currentAttempt());
}

TEST(AmbientContext, ScopeOpenAtACoroutinesFirstSuspensionStaysInsideIt) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  std::vector<std::string> seen;
  Future<void> a = attemptCoroutine(&scheduler, "A", &seen);
  EXPECT_EQ(currentAttempt(), "-");
  Future<void> b = attemptCoroutine(&scheduler, "B", &seen);
  EXPECT_EQ(currentAttempt(), "-");
  test::runToCompletion(scheduler, a);
  test::runToCompletion(scheduler, b);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "A", "B"}));
  EXPECT_EQ(currentAttempt(), "-");

  seen.clear();
  Future<void> caller;
  {
    AmbientScope outer(kAttempt, std::string("outer"));
    caller = callerOfAttempts(&scheduler, &seen);
  }
  test::runToCompletion(scheduler, caller);
  EXPECT_EQ(seen, (std::vector<std::string>{"caller:outer", "caller:outer", "A", "B", "A", "B",
                                            "caller:outer"}));
}

TEST(AmbientContext, ThenAndPostCallbacksCarryTheirCallersContext) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  Completer<int> completer;
  std::vector<std::string> seen;
  {
    AmbientScope attempt(kAttempt, std::string("T"));
    completer.future().then([&seen](const Future<int>&) { seen.push_back(currentAttempt()); });
    scheduler.post([&seen] { seen.push_back(currentAttempt()); });
  }
  {
    // Completing under another value tells the two contexts apart: the callback must see the one
    // it was registered under, not that of the completing call.
    AmbientScope other(kAttempt, std::string("other"));
    completer.complete(1);
  }
  scheduler.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"T", "T"}));
}

TEST(AmbientContext, DerivingLeavesTheOriginalUntouched) {
  const AmbientContext base = AmbientContext().with(kAttempt, std::string("x"));
  // Each with returns a new context, so the changes add up in derived while base keeps "x" and has
  // no kDepth.
  const AmbientContext derived = base.with(kDepth, 2).with(kAttempt, std::string("y"));
  EXPECT_EQ(base.get(kAttempt), "x");
  EXPECT_FALSE(base.contains(kDepth));
  EXPECT_EQ(derived.get(kAttempt), "y");
  EXPECT_EQ(derived.get(kDepth), 2);
}

}  // namespace
}  // namespace nuvrel
