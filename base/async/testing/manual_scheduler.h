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

#include "base/async/scheduler.h"

namespace nuvrel {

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
