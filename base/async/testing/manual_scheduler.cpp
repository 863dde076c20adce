/*
 * Keeps a virtual clock, a first-in first-out task queue and timers sorted by due time, guarded by
 * one mutex. runUntilIdle() does the work: it drains the tasks, fires one due timer and drains
 * again, while advance() and advanceToNextTimer() move the clock and then call it. Tasks,
 * completions and the dropping of completers happen with the mutex released, because they may
 * enqueue here again and the mutex is not recursive.
 */
#include "base/async/testing/manual_scheduler.h"

namespace nuvrel {
namespace {
// The limit applies to each runUntilIdle() call and counts tasks, not timers. The task that
// exceeds it has already run when the error is thrown.
constexpr std::size_t kMaxTasksPerDrain = 1'000'000;
}  // namespace

ManualScheduler::ManualScheduler(Clock::time_point start) : now_(start) {}

ManualScheduler::~ManualScheduler() {
  // Expires first, so that a cancel function called during the teardown below returns before it
  // touches the timers.
  lifetime_.reset();
  // Dropping a task or timer may fail futures whose awaiters queue here again: repeat until
  // nothing is left, always outside the lock.
  for (;;) {
    std::deque<std::function<void()>> tasks;
    std::multimap<Clock::time_point, Timer> timers;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty() && timers_.empty()) break;
      tasks.swap(tasks_);
      timers.swap(timers_);
    }
  }
}

void ManualScheduler::enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

std::uint64_t ManualScheduler::addTimer(std::chrono::milliseconds duration,
                                        Completer<void> completer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextTimerId_++;
  // A negative duration counts as zero. The multimap keeps insertion order for equal keys, so
  // timers due at the same time fire in the order they were added.
  timers_.emplace(now_ + std::max(duration, std::chrono::milliseconds(0)),
                  Timer{id, std::move(completer)});
  return id;
}

Future<void> ManualScheduler::delay(std::chrono::milliseconds duration) {
  Completer<void> completer;
  Future<void> future = completer.future();
  addTimer(duration, std::move(completer));
  return future;
}

CancellableDelay ManualScheduler::cancellableDelay(std::chrono::milliseconds duration) {
  Completer<void> completer;
  Future<void> future = completer.future();
  const std::uint64_t id = addTimer(duration, std::move(completer));
  return CancellableDelay(future, [this, id, alive = std::weak_ptr<const bool>(lifetime_)] {
    if (alive.expired()) return;
    std::optional<Timer> dropped;
    {
      std::lock_guard lock(mutex_);
      // Timers are sorted by due time, so finding an id takes a scan. A timer that has already
      // fired is not found, and the cancel then changes nothing.
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id != id) continue;
        dropped.emplace(std::move(it->second));
        timers_.erase(it);
        break;
      }
    }
    // Dropped outside the lock: failing the future queues its awaiters here.
  });
}

Scheduler::Clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualScheduler::runOneTask() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  ExecutorScope scope(*this);
  task();
  return true;
}

bool ManualScheduler::fireOneDueTimer() {
  std::optional<Completer<void>> completer;
  {
    std::lock_guard lock(mutex_);
    // The first entry is the earliest, so one look decides. A timer due exactly now fires.
    if (timers_.empty() || timers_.begin()->first > now_) return false;
    completer.emplace(std::move(timers_.begin()->second.completer));
    timers_.erase(timers_.begin());
  }
  ExecutorScope scope(*this);
  completer->complete();
  return true;
}

std::size_t ManualScheduler::runUntilIdle() {
  std::size_t count = 0;
  for (;;) {
    // Tasks go before each timer, so the work one timer causes is finished before the next fires,
    // even when both are due at the same time.
    while (runOneTask()) {
      if (++count > kMaxTasksPerDrain) {
        throw StateError(QStringLiteral("manual scheduler never became idle"), "state.livelock");
      }
    }
    if (!fireOneDueTimer()) return count;
  }
}

void ManualScheduler::advance(std::chrono::milliseconds duration) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed before anything runs. From time 0, advance(100 ms) with timers at 30 and
    // 70 stops the clock at 30, 70 and then 100; a 50 ms delay started at 30 is due at 80 and
    // fires too.
    target = now_ + duration;
  }
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > target) {
        // With a negative duration the target lies behind now_; max keeps the clock from going
        // back.
        now_ = std::max(now_, target);
        break;
      }
      now_ = std::max(now_, timers_.begin()->first);
    }
    runUntilIdle();
  }
  runUntilIdle();
}

bool ManualScheduler::advanceToNextTimer() {
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return false;
    // Unlike advance(), nothing is drained first, so tasks already queued see the new time. Other
    // timers due by then fire as well.
    now_ = std::max(now_, timers_.begin()->first);
  }
  runUntilIdle();
  return true;
}

std::optional<Scheduler::Clock::time_point> ManualScheduler::nextTimerDue() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

std::size_t ManualScheduler::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::size_t ManualScheduler::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace nuvrel
