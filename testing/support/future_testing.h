#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/async/executor.h"
#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"

// Running futures to completion in tests. Every helper has a watchdog: a future that does not
// complete fails the test with a message naming the budget, and never hangs the run.
namespace nuvrel::test {

inline constexpr std::chrono::milliseconds kDefaultWatchdog{5000};
inline constexpr std::chrono::milliseconds kDefaultVirtualBudget{std::chrono::hours(24)};

// Thrown (after the test is marked failed) when a watchdog ran out, to stop the test body.
class FutureStillPending : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
// Runs the Qt main loop until `ready()` or `watchdog` of wall time; `arm` receives a wake-up
// to call once readiness may have changed. Returns ready().
bool runQtLoopUntil(const std::function<void(std::function<void()>)>& arm,
                    const std::function<bool()>& ready, std::chrono::milliseconds watchdog);
// Runs `scheduler` until `ready()` or `budget` of virtual time has passed. Returns ready().
bool runManualUntil(ManualScheduler& scheduler, const std::function<bool()>& ready,
                    std::chrono::milliseconds budget);
[[noreturn]] void failPending(const std::string& message);
}  // namespace detail

// Runs the real Qt loop until `future` is complete; returns its value or rethrows its failure.
template <class T>
T runToCompletion(const Future<T>& future, std::chrono::milliseconds watchdog = kDefaultWatchdog) {
  const bool ready = detail::runQtLoopUntil(
      [&future](std::function<void()> wake) {
        ExecutorScope onMain(Executor::main());
        future.then([wake](const Future<T>&) { wake(); });
      },
      [&future] { return future.isReady(); }, watchdog);
  if (!ready) {
    detail::failPending("future still pending after " + std::to_string(watchdog.count()) +
                        " ms on the Qt loop");
  }
  if constexpr (std::is_void_v<T>) {
    future.result();
  } else {
    return future.result();
  }
}

// Runs `scheduler` (tasks, then its timers in virtual time) until `future` is complete;
// returns its value or rethrows its failure. Takes no wall time.
template <class T>
T runToCompletion(ManualScheduler& scheduler, const Future<T>& future,
                  std::chrono::milliseconds budget = kDefaultVirtualBudget) {
  if (!detail::runManualUntil(
          scheduler, [&future] { return future.isReady(); }, budget)) {
    detail::failPending("future still pending after " + std::to_string(budget.count()) +
                        " ms of virtual time (" + std::to_string(scheduler.pendingTimers()) +
                        " timers pending)");
  }
  if constexpr (std::is_void_v<T>) {
    future.result();
  } else {
    return future.result();
  }
}

// Fixture for tests on virtual time: a ManualScheduler that is also the current executor, so
// every resumption and then() callback of the test is drained by it.
class ManualTimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(const Future<T>& future, std::chrono::milliseconds budget = kDefaultVirtualBudget) {
    return runToCompletion(scheduler_, future, budget);
  }

  ManualScheduler scheduler_;
  ExecutorScope executorScope_{scheduler_};
};

// Runs the Qt loop until `condition` holds, checking it after each batch of events; fails the
// test when the watchdog runs out first.
void runQtLoopUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds watchdog = kDefaultWatchdog);

// Runs what the main loop has queued now, and what that queues in turn, a bounded number of
// rounds deep. For checking that something did NOT happen after the loop had its chance.
void drainMainLoop(int rounds = 8);

}  // namespace nuvrel::test
