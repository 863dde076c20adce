#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/failure.h"
#include "host/native_runtime/native_task.h"
#include "host/platform/vpn/vpn_types.h"

namespace nuvrel::host {

// The three ways a tunnel start ends without success.
class NativeTunnelStartFailure : public Failure {
 public:
  enum class Kind {
    // The tunnel began to start and fell back to disconnected.
    kFailed,
    // No confirmation within the time limit, or the wait could not go on.
    kPending,
    // The operation was cancelled or is no longer current.
    kCancelled,
  };

  explicit NativeTunnelStartFailure(Kind kind) : Failure(codeOf(kind)), kind_(kind) {}
  static NativeTunnelStartFailure failed() { return NativeTunnelStartFailure(Kind::kFailed); }
  static NativeTunnelStartFailure pending() { return NativeTunnelStartFailure(Kind::kPending); }
  static NativeTunnelStartFailure cancelled() { return NativeTunnelStartFailure(Kind::kCancelled); }

  Kind kind() const noexcept { return kind_; }

 private:
  static const char* codeOf(Kind kind) {
    switch (kind) {
      case Kind::kFailed:
        return "connection.native_start_failed";
      case Kind::kPending:
        return "connection.native_start_pending";
      case Kind::kCancelled:
        break;
    }
    return "connection.cancelled";
  }
  Kind kind_;
};

// The answer of the condition that waitUntil polls.
enum class NativeTunnelWaitState { kReached, kProgressing, kIdle, kUnusable };

// A start confirmation's reading of the connection status: connected is reached, connecting
// and reasserting progress, disconnected is idle, anything else cannot become connected.
NativeTunnelWaitState nativeTunnelWaitState(VpnStatus status);

enum class NativeTunnelStopState { kRunning, kDisconnecting, kDisconnected, kUnknown };

// Something whose tunnel can be disabled and stopped, driven by stopAndWait.
class NativeTunnelStopTarget {
 public:
  virtual ~NativeTunnelStopTarget() = default;
  // Never throws: a failing check reads as unknown.
  virtual NativeTunnelStopState stopState() const = 0;
  // Turns off whatever would restart the tunnel by itself and verifies that; true when verified.
  virtual Future<bool> disable() = 0;
  // Asks the tunnel to stop, only while the target is still disabled-and-verified and its
  // source still matches; answers whether it asked.
  virtual bool stop() = 0;
};

// An operation's own test that it may still go on; it may throw.
using NativeCurrencyTest = std::function<bool()>;

inline constexpr double kNativeStartWaitLimit = 25.0;
inline constexpr double kNativeStopWaitLimit = 30.0;

// Polls `condition` until it answers reached. Every other end is a NativeTunnelStartFailure:
// a timeout outside (0, 25] s, a lapsed timeout, an unusable state or a failing currency test is
// pending; cancellation or a lost currency is cancelled; progressing directly followed by idle
// is failed.
Future<void> waitUntil(double timeout, NativeTunnelClock clock,
                       std::function<NativeTunnelWaitState()> condition,
                       NativeCurrencyTest isCurrent, NativeTunnelPause pause,
                       NativeTaskCancellation cancellation);

// Disables the target, asks it to stop and polls until it is disconnected. True only when the
// stop is confirmed; a timeout outside (0, 30] s, cancellation, lost currency, a refusal of the
// target, an unknown state and the time limit answer false. What the currency test, the
// target and the pause throw passes on.
Future<bool> stopAndWait(std::shared_ptr<NativeTunnelStopTarget> target,
                         NativeCurrencyTest isCurrent, double timeout, NativeTunnelClock clock,
                         NativeTunnelPause pause, NativeTaskCancellation cancellation);

// Starts a query that later calls its completion once, from any thread, with whether the
// connection reported a disconnect error.
using NativeDisconnectErrorRead = std::function<void(std::function<void(bool)>)>;

// The read's answer, or none when `timeout` seconds pass first. Whichever comes first answers,
// on the main thread; the other is ignored. Never fails.
Future<std::optional<bool>> disconnectFailed(NativeDisconnectErrorRead read, double timeout,
                                             Scheduler* scheduler);

}  // namespace nuvrel::host
