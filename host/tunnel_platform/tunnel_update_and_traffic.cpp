// The tunnel stop before an update, and the status item's traffic samples.
#include "base/async/executor.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"

namespace nuvrel::host {
namespace {

// The 0 marks a sample without a connection: a connected sample carries the provider's start time
// there, or 1 when the reply has none.
StatusBarTrafficSample plainSample(StatusBarConnectionState state) {
  return StatusBarTrafficSample{TunnelTrafficStatus{}, 0, state};
}

// A reasserting tunnel counts as connecting. An invalid status, like a value outside the enum,
// leaves the switch and reads as unavailable.
StatusBarConnectionState sampleState(VpnStatus status) {
  switch (status) {
    case VpnStatus::kDisconnected:
      return StatusBarConnectionState::kDisconnected;
    case VpnStatus::kConnecting:
    case VpnStatus::kReasserting:
      return StatusBarConnectionState::kConnecting;
    case VpnStatus::kDisconnecting:
      return StatusBarConnectionState::kDisconnecting;
    case VpnStatus::kConnected:
      return StatusBarConnectionState::kConnected;
    case VpnStatus::kInvalid:
      break;
  }
  return StatusBarConnectionState::kUnavailable;
}

}  // namespace

void TunnelPlatformController::prepareForUpdateInstallation(std::function<void(bool)> completion) {
  // Always later on the main thread, whichever thread asks.
  hopToMain([weak = weak_from_this(), completion = std::move(completion)] {
    // If the controller is gone by the time the hop runs, nothing is prepared and the completion
    // is not called.
    if (const auto self = weak.lock()) self->prepareOnMain(completion);
  });
}

// Raises the fence first and lowers it again on each failure after that. On success it stays up,
// so no other preparation can start until cancelUpdateInstallationPreparation lowers it.
Future<void> TunnelPlatformController::prepareOnMain(std::function<void(bool)> completion) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  AppUpdatePreparationFence* fence = dependencies_.fence;
  // This call did not raise the fence, so it must not lower it on the way out.
  if (!fence->tryActivate()) {
    completion(false);
    co_return;
  }
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile found = co_await finding;
  // The controller may have gone during the await. The fence pointer was copied to a local
  // beforehand, so it can be lowered without touching members; the completion is then left
  // uncalled.
  if (found.failure || weak.expired()) {
    fence->deactivate();
    if (!weak.expired()) completion(false);
    co_return;
  }
  const std::shared_ptr<VpnManager> own = found.manager;
  if (!own) {
    try {
      dependencies_.recovery->clearForIneligibleUpdate();
    } catch (...) {
      fence->deactivate();
      completion(false);
      co_return;
    }
    completion(true);
    co_return;
  }
  try {
    // Armed before the stop, while the status still tells whether there is a connection to
    // restore: a connected tunnel passes true, one that is still connecting passes false.
    dependencies_.recovery->arm(own->connection()->status() == VpnStatus::kConnected);
  } catch (...) {
    fence->deactivate();
    completion(false);
    co_return;
  }
  const VpnStatus status = own->connection()->status();
  if (status == VpnStatus::kInvalid || status == VpnStatus::kDisconnected) {
    completion(true);
    co_return;
  }
  // Answered by the status events once the tunnel is seen stopped.
  pendingUpdatePreparation_ = completion;
  dependencies_.recovery->recordTunnelStopForUpdate();
  bool stopped = true;
  // The completion is already stored, because a status event may answer and clear it while this
  // stop is awaited. That is why the failure path tests it again.
  const Future<void> stopping = stopOwnProfile(own);
  try {
    co_await stopping;
  } catch (...) {
    stopped = false;
  }
  if (weak.expired()) co_return;
  if (!stopped) {
    // The on-demand rules could not be turned off, so the system may bring the tunnel back
    // during the installation: the preparation fails rather than report a stop it cannot keep.
    if (pendingUpdatePreparation_) {
      // Emptied before the call, so the completion cannot be answered a second time by a later
      // status event.
      const std::function<void(bool)> pending = std::exchange(pendingUpdatePreparation_, nullptr);
      fence->deactivate();
      pending(false);
    }
    co_return;
  }
  // Through the provider like every other publication: a connected status is attested, never
  // published as connected unasked.
  publishStatus(own);
}

void TunnelPlatformController::cancelUpdateInstallationPreparation() {
  // The fence is captured apart from the controller, so it is lowered even when the controller is
  // gone. The stored completion is dropped without an answer.
  hopToMain([weak = weak_from_this(), fence = dependencies_.fence] {
    if (const auto self = weak.lock()) self->pendingUpdatePreparation_ = nullptr;
    fence->deactivate();
  });
}

void TunnelPlatformController::reportOwnProfileEnabled(
    std::optional<std::vector<std::shared_ptr<VpnManager>>> managers, std::optional<VpnError> error,
    const BundleInfo& bundle, std::function<void(bool)> completion) {
  hopToMain([managers = std::move(managers), failed = error.has_value(), bundle,
             completion = std::move(completion)] {
    // A failed load answers false, as do a missing list, which counts as empty, and a lookup that
    // throws.
    if (failed) {
      completion(false);
      return;
    }
    std::shared_ptr<VpnManager> own;
    try {
      own = ownManager(managers.value_or(std::vector<std::shared_ptr<VpnManager>>{}), bundle);
    } catch (const Failure&) {
      own.reset();
    }
    completion(own != nullptr && own->configuration().enabled);
  });
}

void TunnelPlatformController::readStatusBarTraffic(
    std::function<void(StatusBarTrafficSample)> completion) {
  // Advancing the gate makes any earlier read stale: if a second read starts while the first
  // awaits the provider, the first ends without calling its completion.
  readTraffic(statusBarTrafficGate_.advance(), std::move(completion));
}

Future<void> TunnelPlatformController::readTraffic(
    GenerationCounter::Token token, std::function<void(StatusBarTrafficSample)> completion) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const auto stale = [&weak, token] {
    const auto self = weak.lock();
    return !self || !self->statusBarTrafficGate_.isCurrent(token);
  };
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile found = co_await finding;
  if (stale()) co_return;
  if (found.failure) {
    completion(plainSample(StatusBarConnectionState::kUnavailable));
    co_return;
  }
  const std::shared_ptr<VpnManager> own = found.manager;
  if (!own) {
    completion(plainSample(StatusBarConnectionState::kDisconnected));
    co_return;
  }
  const VpnStatus status = own->connection()->status();
  // Only a connected profile is worth asking; the other states are reported from the system status
  // alone.
  if (status != VpnStatus::kConnected) {
    completion(plainSample(sampleState(status)));
    co_return;
  }
  const Future<ProviderStatus> reading = requestProviderStatus(own);
  const ProviderStatus read = co_await reading;
  if (stale()) co_return;
  // The system's word is not enough: a connected status that the provider's reply does not attest
  // is shown as unavailable, without counters.
  if (attestedState(read.status, read.reply, allowsProbeAttestation_) != VpnStatus::kConnected) {
    completion(plainSample(StatusBarConnectionState::kUnavailable));
    co_return;
  }
  const TunnelTrafficStatus traffic = tunnelTrafficStatus(read.reply);
  completion(StatusBarTrafficSample{traffic, traffic.connectedAtMilliseconds.value_or(1),
                                    StatusBarConnectionState::kConnected});
}

}  // namespace nuvrel::host
