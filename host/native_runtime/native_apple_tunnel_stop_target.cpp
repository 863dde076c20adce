/*
 * Turns off on-demand for one install's profile, confirms it from the preferences, and only then
 * lets the tunnel be stopped. disable() has to succeed first: it sets the verified flag that
 * stop() and stopState() both require. All three also compare the profile with the source
 * operation again, so a profile taken over by another install is neither reported on nor stopped.
 */
#include "host/native_runtime/native_apple_tunnel_stop_target.h"

#include "host/native_runtime/full_disk_failure.h"

namespace nuvrel::host {

bool NativeAppleTunnelStopTarget::matchesSource() const {
  if (!fields_.lease.isCurrent() || !fields_.isCurrent()) return false;
  return fields_.manager->ownProviderBundleIdentifier() == fields_.extensionBundleID &&
         fields_.manager->nativeOperationId() == fields_.sourceOperationId;
}

NativeTunnelStopState NativeAppleTunnelStopTarget::stopState() const {
  bool matches = false;
  try {
    matches = matchesSource();
  } catch (...) {
    // A failing check is no match.
  }
  // Until disable() has succeeded even a disconnected tunnel reads as unknown, because on-demand
  // could still bring it up again.
  if (!matches || !disabledAndVerified_ || fields_.manager->isOnDemandEnabled()) {
    return NativeTunnelStopState::kUnknown;
  }
  switch (fields_.manager->status()) {
    case VpnStatus::kConnecting:
    case VpnStatus::kConnected:
    case VpnStatus::kReasserting:
      return NativeTunnelStopState::kRunning;
    case VpnStatus::kDisconnecting:
      return NativeTunnelStopState::kDisconnecting;
    case VpnStatus::kDisconnected:
      return NativeTunnelStopState::kDisconnected;
    case VpnStatus::kInvalid:
      break;
  }
  return NativeTunnelStopState::kUnknown;
}

Future<bool> NativeAppleTunnelStopTarget::disable() {
  const auto self = shared_from_this();
  // Cleared before anything can fail, so a repeated disable() that gives up or throws does not
  // leave an earlier success standing.
  disabledAndVerified_ = false;
  const NativeTaskCancellation& cancellation = fields_.cancellation;
  if (cancellation.isCancelled() || !fields_.lease.isCurrent() || !fields_.isCurrent()) {
    co_return false;
  }
  co_await fields_.manager->loadFromPreferences();
  // The profile is compared only after the load, since the copy held before it may be stale.
  if (cancellation.isCancelled() || !matchesSource()) co_return false;
  fields_.manager->setOnDemandRules({});
  fields_.manager->setOnDemandEnabled(false);
  const std::function<Future<void>()> save = [manager = fields_.manager] {
    return manager->saveToPreferences();
  };
  const Future<void> saved = saveUsingReserve(save, fields_.reserves);
  co_await saved;
  if (cancellation.isCancelled() || !matchesSource()) co_return false;
  // Reads back what was saved; the flag is set from the reloaded profile, not from the edit made
  // above.
  co_await fields_.manager->loadFromPreferences();
  if (cancellation.isCancelled()) co_return false;
  if (!matchesSource() || fields_.manager->isOnDemandEnabled()) co_return false;
  disabledAndVerified_ = true;
  co_return true;
}

bool NativeAppleTunnelStopTarget::stop() {
  // Tested again because the lease, the profile or on-demand may have changed since disable()
  // ended. An error of the currency test passes out of here, unlike in stopState().
  if (!disabledAndVerified_ || !matchesSource() || fields_.manager->isOnDemandEnabled()) {
    return false;
  }
  fields_.manager->stopVPNTunnel();
  return true;
}

}  // namespace nuvrel::host
