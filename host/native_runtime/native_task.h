#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/failure.h"

namespace nuvrel::host {

// A native operation that was cancelled while it ran.
class NativeTaskCancelled : public Failure {
 public:
  NativeTaskCancelled() : Failure("connection.cancelled") {}
};

// The cancellation of one native operation. Copies share one flag. Nothing in the product
// cancels an operation; tests do, to reach the checkpoints the operations test.
class NativeTaskCancellation {
 public:
  bool isCancelled() const noexcept { return flag_->load(); }
  void cancel() const noexcept { flag_->store(true); }
  // Throws NativeTaskCancelled once cancelled.
  void check() const {
    if (isCancelled()) throw NativeTaskCancelled();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Seconds on a monotonic clock.
using NativeTunnelClock = std::function<double()>;
// The pause between two polls of a wait.
using NativeTunnelPause = std::function<Future<void>()>;

// The scheduler's monotonic time in seconds. The scheduler must outlive the clock.
NativeTunnelClock systemUptimeClock(const Scheduler& scheduler);

inline constexpr std::chrono::milliseconds kNativePollInterval{100};

// 100 ms on the scheduler, then NativeTaskCancelled when the operation was cancelled meanwhile.
Future<void> pollSleep(Scheduler* scheduler, NativeTaskCancellation cancellation);

}  // namespace nuvrel::host
