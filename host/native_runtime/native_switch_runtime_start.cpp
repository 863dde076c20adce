// The start of NativeSwitchRuntime and the confirmation that follows it.
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/native_runtime/native_switch_runtime.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/platform/vpn/vpn_async.h"

namespace nuvrel::host {
namespace {

constexpr double kDisconnectErrorWait = 3.0;

// Any other status gives false, and startUnderLease then still insists on kDisconnected before it
// starts anything.
bool isRunningOrComing(VpnStatus status) {
  return status == VpnStatus::kConnected || status == VpnStatus::kConnecting ||
         status == VpnStatus::kReasserting;
}

// The profile still names this install: operation, generation and material reference.
bool carriesInstall(const VpnProfileConfiguration& profile, const StoredNativeInstallIntent& intent,
                    const QString& materialReference) {
  // The provider configuration is tested first, so the three keys are read only from a profile
  // that has one.
  return providerConfigurationOf(profile) != nullptr &&
         providerText(profile, kNativeOperationIdKey) == intent.operationId &&
         providerInteger(profile, kNativeGenerationKey) == intent.generation &&
         providerText(profile, kNativeMaterialReferenceKey) == materialReference;
}

}  // namespace

// What startUnderLease hands to start. It outlives the gate lease, and its reference lets the
// confirmation and the failure resolution test against the same material.
struct NativeSwitchRuntime::Started {
  std::shared_ptr<VpnManager> manager;
  QString materialReference;
  // False when the tunnel of this install already ran or was coming up.
  bool startedTunnel = false;
};

// The journal's verdict on whether this install may run: the material is ready, no stop is
// requested, it is not retired, and no switch record stands against it. Callers that suspend must
// ask again afterwards, because the answer is only a snapshot.
std::optional<StoredNativeInstallRecord> NativeSwitchRuntime::startableInstallRecord(
    const StoredNativeInstallIntent& intent) const {
  const NativeConnectionJournalFiles files = journal();
  std::optional<StoredNativeInstallRecord> record = files.readNativeInstallRecord();
  if (!record || record->intent != intent || !record->materialReady || record->isStopRequested() ||
      record->isRetired()) {
    return std::nullopt;
  }
  const std::optional<StoredNativeSwitchRecord> switched = files.readNativeSwitchRecord();
  // Without a switch record nothing can hold the install back, so the install record alone
  // decides.
  if (!switched) return record;
  // Unlike the install's test, a switch record of any session counts here.
  if (switched->intent.binding() == intent.binding() && switchAdmitsInstall(*switched, intent)) {
    return record;
  }
  return std::nullopt;
}

// The currency test of the confirmation. An active fence ends it before the journal is read, and
// the reference must still be the one the tunnel was started with.
bool NativeSwitchRuntime::isStartCurrent(const StoredNativeInstallIntent& intent,
                                         const QString& materialReference) const {
  if (dependencies_.fence->isActive()) return false;
  const std::optional<StoredNativeInstallRecord> record = startableInstallRecord(intent);
  return record && record->materialReference == materialReference;
}

// Packs the stored record as the bytes of one JSON object. configJSON goes in as a string value,
// so the configuration is JSON text nested inside JSON.
Bytes NativeSwitchRuntime::materialTransfer(const NativeStoredTunnelConfiguration& material) const {
  const std::string json = writeJson(ValueMap{{"version", material.version},
                                              {"operationId", material.operationId.toStdString()},
                                              {"generation", material.generation},
                                              {"configJSON", material.configJSON}});
  return Bytes(json.begin(), json.end());
}

// Works in three stages: startUnderLease starts the tunnel with the gate lease held, waitUntil
// confirms it without the lease, and resolveStartFailure turns a failed wait into a more exact
// error. False means nothing was started or the runtime was cancelled; trouble after the start
// surfaces as an exception.
Future<bool> NativeSwitchRuntime::start(StoredNativeInstallIntent intent,
                                        std::optional<Value> diagnosticAttemptId) {
  // Keeps the runtime alive across the suspensions, since the functions below capture a bare this.
  const auto self = shared_from_this();
  intent.validate();
  // Held to the end, the confirmation and its failure resolution included.
  const std::unique_ptr<AppleTunnelStartLease> startLease = dependencies_.startLease();
  const NativeTaskCancellation cancellation = dependencies_.cancellation;
  if (cancellation.isCancelled()) co_return false;
  // The gate is tried, not waited for: when no lease is to be had, the start answers false at
  // once.
  const std::optional<NativeTunnelMutationGate::Lease> lease = gate_.tryAcquire();
  if (!lease) co_return false;
  std::optional<Started> started;
  {
    // The guard's scope ends the lease on a normal exit and on an exception alike. Widening it
    // would keep a stop out for the whole confirmation.
    const NativeTunnelLeaseGuard guard(gate_, *lease);
    const Future<std::optional<Started>> underLease =
        startUnderLease(intent, std::move(diagnosticAttemptId), *lease);
    started = co_await underLease;
  }
  // Without the gate lease from here, so that a stop may run during the confirmation.
  const bool cancelled = cancellation.isCancelled();
  if (!started) co_return false;
  // A tunnel that already ran needs no confirmation: not cancelled gives true, cancelled gives
  // false. A tunnel started here and then cancelled also gives false, and this function does not
  // take it down again.
  if (!started->startedTunnel || cancelled) co_return !cancelled;

  // The functions are named locals and the call's future is awaited by name: GCC 12 corrupts
  // the heap when lambdas converted to std::function arguments are temporaries of the awaited
  // expression.
  Scheduler* scheduler = dependencies_.scheduler;
  const std::shared_ptr<VpnManager> manager = started->manager;
  const QString reference = started->materialReference;
  const NativeTunnelClock clock = systemUptimeClock(*scheduler);
  const std::function<NativeTunnelWaitState()> condition = [manager] {
    return nativeTunnelWaitState(manager->connection()->status());
  };
  // Lets the wait notice a stop request, an active fence or changed material while the tunnel is
  // still coming up.
  const NativeCurrencyTest isCurrent = [this, intent, reference] {
    return isStartCurrent(intent, reference);
  };
  const NativeTunnelPause pause = [scheduler, cancellation] {
    return pollSleep(scheduler, cancellation);
  };
  const Future<void> confirmation =
      waitUntil(kNativeStartWaitLimit, clock, condition, isCurrent, pause, cancellation);
  // A co_await is not allowed inside a catch handler, so the flag carries the failure out to where
  // the resolution can be awaited.
  bool fellBack = false;
  try {
    co_await confirmation;
  } catch (const NativeTunnelStartFailure& failure) {
    // Only the failed kind is looked into further; the other kinds reach the caller as they are.
    if (failure.kind() != NativeTunnelStartFailure::Kind::kFailed) throw;
    fellBack = true;
  }
  // resolveStartFailure ends in a throw on every path, so the final true is reached only after a
  // confirmation that completed.
  if (fellBack) {
    const Future<void> resolved = resolveStartFailure(intent, *started);
    co_await resolved;
  }
  co_return true;
}

// Returns nullopt when the install may not or cannot be started, and throws a conflict when
// something else holds the tunnel. The checks run from the journal to the profile to the
// connection status, and the material is loaded only once all of them pass.
Future<std::optional<NativeSwitchRuntime::Started>> NativeSwitchRuntime::startUnderLease(
    StoredNativeInstallIntent intent, std::optional<Value> diagnosticAttemptId,
    NativeTunnelMutationGate::Lease lease) {
  const NativeTaskCancellation& cancellation = dependencies_.cancellation;
  std::optional<StoredNativeInstallRecord> record = startableInstallRecord(intent);
  if (!record) co_return std::nullopt;
  // Remembered before the first suspension. A record found later with another reference belongs to
  // different material and ends the start.
  const QString expected = record->materialReference;

  const std::vector<std::shared_ptr<VpnManager>> managers =
      co_await loadAllManagers(*dependencies_.vpn);
  for (const auto& manager : managers) {
    if (isOtherEnvironmentTunnelActive(manager)) throw NativeTunnelConfigurationError::conflict();
  }
  // Loading the managers suspended this coroutine, so lease, cancellation and journal are all
  // tested again before a profile is acted on.
  if (!lease.isCurrent() || cancellation.isCancelled()) co_return std::nullopt;
  record = startableInstallRecord(intent);
  if (!record || record->materialReference != expected) co_return std::nullopt;

  std::vector<std::shared_ptr<VpnManager>> own;
  for (const auto& manager : managers) {
    if (isOwnProfile(*manager)) own.push_back(manager);
  }
  // A start never creates or picks a profile: none and several both end here, and writing one is
  // left to the repair.
  if (own.size() != 1) co_return std::nullopt;
  const std::shared_ptr<VpnManager> manager = own.front();
  const VpnProfileConfiguration profile = manager->configuration();
  if (!profile.enabled || !carriesInstall(profile, intent, expected)) co_return std::nullopt;

  const std::shared_ptr<VpnConnection> connection = manager->connection();
  const VpnStatus status = connection->status();
  // Coming up or up already: nothing is started and nothing is confirmed.
  if (isRunningOrComing(status)) co_return Started{manager, expected, false};
  // Tested after the running case, so a tunnel that is already up is still reported while the
  // environment lock is held.
  if (dependencies_.environmentLockHeld()) throw NativeTunnelConfigurationError::conflict();
  // Neither running, coming up nor disconnected, so the connection is in between and a start is
  // not attempted.
  if (status != VpnStatus::kDisconnected) co_return std::nullopt;

  const std::optional<NativeStoredTunnelConfiguration> material =
      dependencies_.materials->load(expected, intent.operationId, intent.generation);
  if (!material) co_return std::nullopt;
  Bytes transfer = materialTransfer(*material);
  // Last test before the start, with no suspension between the two.
  if (dependencies_.fence->isActive()) co_return std::nullopt;
  // The options carry the node credentials: they are handed over and never logged.
  connection->startTunnel(copyDiagnosticAttemptId(
      ValueMap{{"nuvrelNativeMaterialTransfer", std::move(transfer)}}, diagnosticAttemptId));
  co_return Started{manager, expected, true};
}

// Finds out why the confirmation failed and always throws the answer. Failed means the system
// reported a disconnect error for this very start, cancelled means the install or profile moved on
// or no error was reported, and pending means it could not be determined.
Future<void> NativeSwitchRuntime::resolveStartFailure(StoredNativeInstallIntent intent,
                                                      Started started) {
  const std::shared_ptr<VpnConnection> connection = started.manager->connection();
  // Only the presence of an error is passed on; its content is dropped.
  const NativeDisconnectErrorRead read = [connection](std::function<void(bool)> answer) {
    connection->fetchLastDisconnectError(
        [answer = std::move(answer)](std::optional<VpnDisconnectError> error) {
          answer(error.has_value());
        });
  };
  const Future<std::optional<bool>> answered =
      disconnectFailed(read, kDisconnectErrorWait, dependencies_.scheduler);
  const std::optional<bool> errorReported = co_await answered;

  // A reload that fails for whatever reason leaves the profile's state unknown, which is reported
  // as pending rather than failed.
  bool reloaded = true;
  const Future<void> reload = loadFromPreferences(started.manager);
  try {
    co_await reload;
  } catch (...) {
    reloaded = false;
  }
  if (!reloaded) throw NativeTunnelStartFailure::pending();

  const VpnProfileConfiguration profile = started.manager->configuration();
  // The error counts only if the reloaded profile is still enabled, still carries this install and
  // is disconnected. Otherwise it may belong to something else, and the start is reported as
  // cancelled.
  if (dependencies_.cancellation.isCancelled() || dependencies_.fence->isActive() ||
      !profile.enabled || !isOwnProfile(*started.manager) ||
      connection->status() != VpnStatus::kDisconnected ||
      !carriesInstall(profile, intent, started.materialReference)) {
    throw NativeTunnelStartFailure::cancelled();
  }
  std::optional<StoredNativeInstallRecord> record;
  // A journal that cannot be read says nothing about the install, hence pending; only a
  // cancellation is kept apart.
  try {
    record = startableInstallRecord(intent);
  } catch (const NativeTaskCancelled&) {
    throw NativeTunnelStartFailure::cancelled();
  } catch (...) {
    throw NativeTunnelStartFailure::pending();
  }
  if (!record || record->materialReference != started.materialReference) {
    throw NativeTunnelStartFailure::cancelled();
  }
  // An empty answer gives pending, true gives failed, false gives cancelled.
  if (!errorReported) throw NativeTunnelStartFailure::pending();
  throw *errorReported ? NativeTunnelStartFailure::failed() : NativeTunnelStartFailure::cancelled();
}

}  // namespace nuvrel::host
