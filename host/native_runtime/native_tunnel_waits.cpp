/*
 * Polls the tunnel to confirm a start or a stop, and bounds a disconnect query by time. Both
 * polling loops test cancellation, currency and elapsed time before they look at the tunnel again,
 * then suspend in the given pause, so those tests run anew after each suspension. The start wait
 * reports a bad end by throwing a NativeTunnelStartFailure, the stop wait by answering false.
 */
#include "host/native_runtime/native_tunnel_waits.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "base/async/one_shot_reply.h"

namespace nuvrel::host {
namespace {

// The upper bound is included: with a limit of 25, a timeout of 25.0 passes while 0, 25.1, NaN and
// infinity are refused.
bool withinLimit(double timeout, double limit) {
  return std::isfinite(timeout) && timeout > 0.0 && timeout <= limit;
}

// Rethrows to learn the type, which an exception_ptr does not reveal by itself. The pointer must
// not be null.
bool isCancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NativeTaskCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The wait's reading of a currency test or pause that threw.
NativeTunnelStartFailure waitFailureOf(const std::exception_ptr& failure) {
  return isCancellation(failure) ? NativeTunnelStartFailure::cancelled()
                                 : NativeTunnelStartFailure::pending();
}

}  // namespace

NativeTunnelWaitState nativeTunnelWaitState(VpnStatus status) {
  switch (status) {
    case VpnStatus::kConnected:
      return NativeTunnelWaitState::kReached;
    case VpnStatus::kConnecting:
    case VpnStatus::kReasserting:
      return NativeTunnelWaitState::kProgressing;
    case VpnStatus::kDisconnected:
      return NativeTunnelWaitState::kIdle;
    case VpnStatus::kInvalid:
    case VpnStatus::kDisconnecting:
      break;
  }
  return NativeTunnelWaitState::kUnusable;
}

Future<void> waitUntil(double timeout, NativeTunnelClock clock,
                       std::function<NativeTunnelWaitState()> condition,
                       NativeCurrencyTest isCurrent, NativeTunnelPause pause,
                       NativeTaskCancellation cancellation) {
  if (!withinLimit(timeout, kNativeStartWaitLimit)) throw NativeTunnelStartFailure::pending();
  const double start = clock();
  bool wasProgressing = false;
  for (;;) {
    if (cancellation.isCancelled()) throw NativeTunnelStartFailure::cancelled();
    bool current = false;
    try {
      current = isCurrent();
    } catch (...) {
      throw waitFailureOf(std::current_exception());
    }
    if (!current) throw NativeTunnelStartFailure::cancelled();
    // Time is tested before the condition, so a tunnel that connects exactly at the limit still
    // ends as pending. The negated form also ends the wait if the clock yields NaN.
    if (!(timeout > clock() - start)) throw NativeTunnelStartFailure::pending();
    switch (condition()) {
      case NativeTunnelWaitState::kReached:
        co_return;
      case NativeTunnelWaitState::kProgressing:
        wasProgressing = true;
        break;
      case NativeTunnelWaitState::kIdle:
        // Idle means a fallen-back start only once progress was seen; a tunnel that has not left
        // disconnected yet is polled further.
        if (wasProgressing) throw NativeTunnelStartFailure::failed();
        break;
      case NativeTunnelWaitState::kUnusable:
        throw NativeTunnelStartFailure::pending();
    }
    std::exception_ptr paused;
    try {
      co_await pause();
    } catch (...) {
      paused = std::current_exception();
    }
    if (paused) throw waitFailureOf(paused);
  }
}

Future<bool> stopAndWait(std::shared_ptr<NativeTunnelStopTarget> target,
                         NativeCurrencyTest isCurrent, double timeout, NativeTunnelClock clock,
                         NativeTunnelPause pause, NativeTaskCancellation cancellation) {
  if (!withinLimit(timeout, kNativeStopWaitLimit)) co_return false;
  const double start = clock();
  // Counted from before disable(), so the time spent disabling uses up the same limit as the
  // polling.
  const auto lapsed = [&] { return clock() - start >= timeout; };
  if (cancellation.isCancelled() || !isCurrent()) co_return false;
  if (!co_await target->disable()) co_return false;
  // disable() may have suspended for a while, so its success alone does not entitle the operation
  // to go on.
  if (cancellation.isCancelled() || !isCurrent() || lapsed()) co_return false;
  switch (target->stopState()) {
    case NativeTunnelStopState::kDisconnected:
      co_return true;  // already down: no stop is asked for
    case NativeTunnelStopState::kUnknown:
      co_return false;
    case NativeTunnelStopState::kRunning:
    case NativeTunnelStopState::kDisconnecting:
      break;
  }
  if (lapsed() || cancellation.isCancelled()) co_return false;
  if (!target->stop()) co_return false;
  for (;;) {
    if (cancellation.isCancelled() || !isCurrent() || lapsed()) co_return false;
    switch (target->stopState()) {
      case NativeTunnelStopState::kDisconnected:
        co_return true;
      case NativeTunnelStopState::kUnknown:
        co_return false;
      case NativeTunnelStopState::kRunning:
      case NativeTunnelStopState::kDisconnecting:
        break;
    }
    co_await pause();
  }
}

Future<std::optional<bool>> disconnectFailed(NativeDisconnectErrorRead read, double timeout,
                                             Scheduler* scheduler) {
  OneShotReply<std::optional<bool>> reply;
  // Negative and non-finite timeouts become 0 ms, and the cast truncates: 1.2345 s gives 1234 ms.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::isfinite(timeout) ? std::max(timeout, 0.0) : 0.0));
  // Both callbacks hold their own copy of the reply, so one that runs after this function has
  // returned still has something to deliver to.
  scheduler->delay(limit).then([reply](const Future<void>&) { reply.deliver(std::nullopt); });
  read([reply](bool failed) { reply.deliver(failed); });
  return reply.future();
}

}  // namespace nuvrel::host
