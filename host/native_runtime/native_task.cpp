/*
 * Gives the tunnel waits their time from the scheduler: a clock in fractional seconds (1500 ms
 * reads 1.5) and a cancellable pause.
 */
#include "host/native_runtime/native_task.h"

namespace nuvrel::host {

NativeTunnelClock systemUptimeClock(const Scheduler& scheduler) {
  return [&scheduler] {
    return std::chrono::duration<double>(scheduler.now().time_since_epoch()).count();
  };
}

Future<void> pollSleep(Scheduler* scheduler, NativeTaskCancellation cancellation) {
  co_await scheduler->delay(kNativePollInterval);
  cancellation.check();
}

}  // namespace nuvrel::host
