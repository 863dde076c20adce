#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/executor.h"
#include "base/async/future.h"

class QObject;

namespace nuvrel {

// A delay that its owner may call off: cancel() drops the pending timer at once, so it wakes
// nothing, and the future then fails as abandoned. Call cancel() on the scheduler's thread.
class CancellableDelay {
 public:
  CancellableDelay() = default;
  CancellableDelay(Future<void> elapsed, std::function<void()> cancel)
      : elapsed_(std::move(elapsed)), cancel_(std::move(cancel)) {}

  const Future<void>& elapsed() const noexcept { return elapsed_; }
  void cancel() {
    if (const std::function<void()> cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  Future<void> elapsed_;
  std::function<void()> cancel_;
};

// Time and deferred work for code under test: it gets its scheduler injected and never
// creates its own timers or reads the clock directly. post() (from Executor) runs a
// callback later with the caller's ambient context.
class Scheduler : public Executor {
 public:
  using Clock = std::chrono::steady_clock;

  // Completes after `duration` (at once, via the loop, when it is not positive).
  virtual Future<void> delay(std::chrono::milliseconds duration) = 0;
  // delay() that can be called off before it fires; a scheduler without cancellable timers
  // lets the timer run and only forgets it.
  virtual CancellableDelay cancellableDelay(std::chrono::milliseconds duration) {
    return CancellableDelay(delay(duration), [] {});
  }
  // Monotonic time.
  virtual Clock::time_point now() const = 0;

  // The process-wide Qt scheduler, for composition roots.
  static Scheduler& defaultScheduler();
};

// Qt timers on the main loop; create it and call delay() on the main thread. A pending delay
// holds only its completer: destroying the scheduler stops its timers at once and their
// futures fail as abandoned.
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;

  void enqueue(std::function<void()> task) override;
  Future<void> delay(std::chrono::milliseconds duration) override;
  CancellableDelay cancellableDelay(std::chrono::milliseconds duration) override;
  Clock::time_point now() const override;

 private:
  QObject* timers_;
};

// Virtual time for tests. Nothing happens on its own: runUntilIdle() runs queued tasks
// and due timers; advance() moves the clock, firing each timer at its own time in order and
// draining the work it causes before the next one. Make it current (ExecutorScope) so that
// resumptions of coroutines started in the test are queued here too.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(Clock::time_point start = Clock::time_point(std::chrono::hours(1)));
  // Drops what is still queued; pending delays fail as abandoned.
  ~ManualScheduler() override;

  void enqueue(std::function<void()> task) override;
  Future<void> delay(std::chrono::milliseconds duration) override;
  CancellableDelay cancellableDelay(std::chrono::milliseconds duration) override;
  Clock::time_point now() const override;

  // Runs tasks and due timers until there are none; returns the number of tasks run. Throws
  // StateError when work keeps scheduling work without end.
  std::size_t runUntilIdle();
  void advance(std::chrono::milliseconds duration);
  // Moves to the earliest timer and runs it; false when no timer is pending.
  bool advanceToNextTimer();

  std::optional<Clock::time_point> nextTimerDue() const;
  std::size_t pendingTimers() const;
  std::size_t pendingTasks() const;

 private:
  struct Timer {
    std::uint64_t id;
    Completer<void> completer;
  };
  bool runOneTask();
  bool fireOneDueTimer();
  std::uint64_t addTimer(std::chrono::milliseconds duration, Completer<void> completer);

  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::uint64_t nextTimerId_ = 1;
  // Lets a delay's cancel outlive the scheduler: it finds the scheduler gone and does nothing.
  std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);
};

}  // namespace nuvrel
