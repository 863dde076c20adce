// The operations of NativeSwitchRuntime that take a tunnel down or act on a running one: the
// shared operation frame, stop, the switch-source stop, pause, recovery and retirement.
#include <algorithm>

#include "host/native_runtime/full_disk_failure.h"
#include "host/native_runtime/native_apple_tunnel_stop_target.h"
#include "host/native_runtime/native_switch_runtime.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/secure_storage/native_connection_install_journal.h"
#include "host/secure_storage/native_retirement_queue.h"
#include "host/secure_storage/native_switch_journal.h"

namespace nuvrel::host {
namespace {

// The one rule of an armed recovery: connect on any interface.
const std::vector<VpnOnDemandRule>& recoveryRules() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<VpnOnDemandRule> rules{
      {VpnOnDemandRule::Action::kConnect, VpnOnDemandRule::InterfaceType::kAny}};
  return rules;
}

}  // namespace

// ---- the frame ----

Future<bool> NativeSwitchRuntime::underLease(LeasedBody body) {
  // The frame shared by the operations in this part: it checks the cancellation, tries the gate
  // once, runs the body with the lease held and folds a cancellation into false. The reference to
  // self keeps the runtime alive for bodies that capture a bare this.
  const auto self = shared_from_this();
  const NativeTaskCancellation cancellation = dependencies_.cancellation;
  if (cancellation.isCancelled()) co_return false;
  const std::optional<Lease> lease = gate_.tryAcquire();
  if (!lease) co_return false;
  bool answer = false;
  bool cancelledInBody = false;
  {
    // Gives the lease back when the block is left, also when the body throws, so the next
    // operation can enter the gate.
    const NativeTunnelLeaseGuard guard(gate_, *lease);
    const Future<bool> ran = body(*lease);
    try {
      // Awaited inside the guard's block, so the lease covers the whole body and not merely its
      // first stretch.
      answer = co_await ran;
    } catch (const NativeTaskCancelled&) {
      // A wait that noticed the cancellation: the answer of a cancelled runtime.
      if (!cancellation.isCancelled()) throw;
      cancelledInBody = true;
    }
  }
  // A body that answered true still yields false if the runtime was cancelled by then. What the
  // body wrote stays written, so false does not mean that nothing happened.
  co_return answer && !cancelledInBody && !cancellation.isCancelled();
}

// Adapts a member function taking an install intent to underLease. Validation comes first, so an
// invalid intent fails before the gate is touched.
Future<bool> NativeSwitchRuntime::framed(StoredNativeInstallIntent intent, InstallBody body) {
  const auto self = shared_from_this();
  intent.validate();
  // Holds its own copy of the intent, and each call hands the body another, so the body does not
  // depend on the caller's object.
  const LeasedBody leased = [this, intent, body](const Lease& lease) {
    return (this->*body)(intent, lease);
  };
  const Future<bool> ran = underLease(leased);
  co_return co_await ran;
}

Future<bool> NativeSwitchRuntime::stop(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::stopBody);
}

// Does not use framed, which takes install intents only. A switch that is no longer current is
// turned away before the gate is tried; the body tests again under the lease.
Future<bool> NativeSwitchRuntime::stopSwitchSource(StoredNativeSwitchIntent intent) {
  const auto self = shared_from_this();
  intent.validate();
  if (!isSwitchIntentCurrent(intent)) co_return false;
  const LeasedBody body = [this, intent](const Lease& lease) {
    return stopSwitchSourceBody(intent, lease);
  };
  const Future<bool> ran = underLease(body);
  co_return co_await ran;
}

// Takes the tunnel down like stop, but without recording a stop request in the journal.
Future<bool> NativeSwitchRuntime::pause(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::pauseBody);
}

Future<bool> NativeSwitchRuntime::enableRecovery(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::enableRecoveryBody);
}

// Meant to follow a stop: the body refuses an install whose stop request is not in the journal.
Future<bool> NativeSwitchRuntime::retire(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::retireBody);
}

// ---- profile selection and the stop ----

QString NativeSwitchRuntime::expectedProvider() const {
  return tunnelProviderBundleIdentifier(bundleIdentifier());
}

// Both halves matter: the provider ties the profile to this build, the operation id ties it to one
// install.
bool NativeSwitchRuntime::namesOperation(const NativeAppleTunnelManager& manager,
                                         const QString& operationId) const {
  return manager.ownProviderBundleIdentifier() == expectedProvider() &&
         manager.nativeOperationId() == operationId;
}

// Asks only about the provider, whatever the operation. Callers use it to tell a missing profile
// from one that belongs to another operation.
bool NativeSwitchRuntime::hasOwnProfile(const Managers& managers) const {
  const QString provider = expectedProvider();
  return std::any_of(managers.begin(), managers.end(), [&provider](const auto& manager) {
    return manager->ownProviderBundleIdentifier() == provider;
  });
}

// Returns null both when no profile names the operation and when several do. Callers treat the two
// alike and leave the profiles alone.
std::shared_ptr<NativeAppleTunnelManager> NativeSwitchRuntime::selectOwnProfile(
    const Managers& managers, const QString& operationId) const {
  std::shared_ptr<NativeAppleTunnelManager> selected;
  for (const auto& manager : managers) {
    if (!namesOperation(*manager, operationId)) continue;
    // Two profiles of one operation: which one runs is unknown, so neither is touched.
    if (selected) return nullptr;
    selected = manager;
  }
  return selected;
}

// Builds the stop target and waits until the stop is confirmed or kNativeStopWaitLimit is reached.
// The currency test goes to the target and to the wait, so both can notice that the stop no longer
// applies.
Future<bool> NativeSwitchRuntime::stopProfile(Lease lease,
                                              std::shared_ptr<NativeAppleTunnelManager> manager,
                                              QString sourceOperationId,
                                              NativeCurrencyTest isCurrent,
                                              std::shared_ptr<StorageReserves> reserves) {
  // Needed because the coroutine goes on using members, and the pause runs between its polls.
  const auto self = shared_from_this();
  Scheduler* scheduler = dependencies_.scheduler;
  const NativeTaskCancellation cancellation = dependencies_.cancellation;
  const std::shared_ptr<NativeTunnelStopTarget> target =
      std::make_shared<NativeAppleTunnelStopTarget>(NativeAppleTunnelStopTarget::Fields{
          .lease = std::move(lease),
          .manager = std::move(manager),
          .sourceOperationId = std::move(sourceOperationId),
          .extensionBundleID = expectedProvider(),
          .isCurrent = isCurrent,
          .cancellation = cancellation,
          .reserves = std::move(reserves),
      });
  const NativeTunnelClock clock = systemUptimeClock(*scheduler);
  const NativeTunnelPause pause = [scheduler, cancellation] {
    return pollSleep(scheduler, cancellation);
  };
  const Future<bool> stopped =
      stopAndWait(target, isCurrent, kNativeStopWaitLimit, clock, pause, cancellation);
  co_return co_await stopped;
}

// ---- stop and the switch-source stop ----

bool NativeSwitchRuntime::isStopStillRequested(const StoredNativeInstallIntent& intent) const {
  // Asks neither for ready material nor whether the record is retired, so a stop can also be
  // confirmed for an install whose material never became ready.
  const std::optional<StoredNativeInstallRecord> record = journal().readNativeInstallRecord();
  return record && record->intent == intent && record->isStopRequested();
}

// The record must belong to the current session and equal the intent in full.
bool NativeSwitchRuntime::isSwitchIntentCurrent(const StoredNativeSwitchIntent& intent) const {
  const std::optional<StoredNativeSwitchRecord> record = journal().readNativeSwitchRecord();
  // The stopped and cancelled flags do not matter here.
  return record && sessionMatches(record->intent.binding()) && record->intent == intent;
}

// The order is fixed: the stop request is written first, then the profiles are loaded and the
// tunnel is taken down. startableInstallRecord refuses a record with a stop request, so once it is
// written a start in its confirmation stops being current.
Future<bool> NativeSwitchRuntime::stopBody(StoredNativeInstallIntent intent, Lease lease) {
  // The request stays recorded whatever happens next, so a later stop can still confirm it.
  const bool recorded = writeUsingReserve(
      dependencies_.reserves, StorageReserves::Folder::data,
      [&] { return NativeConnectionInstallJournal(service_).persistNativeConnectionStop(intent); });
  // The journal did not accept the stop for this intent, so no profile is touched.
  if (!recorded) co_return false;
  const Future<Managers> loading = loadManagers();
  const Managers managers = co_await loading;
  // Loading suspended the body, and another install may have replaced the record meanwhile.
  if (!isStopStillRequested(intent)) co_return false;
  const NativeCurrencyTest isCurrent = [this, intent] { return isStopStillRequested(intent); };
  const Future<bool> stopped = stopInstallProfile(managers, std::move(lease), intent, isCurrent);
  co_return co_await stopped;
}

// Shared by stop and pause, which differ in the currency test they pass. An own profile is stopped
// and its stop awaited; without one, the answer depends on whether the provider still has some
// profile in the system.
Future<bool> NativeSwitchRuntime::stopInstallProfile(Managers managers, Lease lease,
                                                     StoredNativeInstallIntent intent,
                                                     NativeCurrencyTest isCurrent) {
  const auto self = shared_from_this();
  if (hasOwnProfile(managers)) {
    std::shared_ptr<NativeAppleTunnelManager> selected =
        selectOwnProfile(managers, intent.operationId);
    // Own profiles exist but none, or more than one, names this operation. The running tunnel
    // cannot be attributed, so the stop is not confirmed.
    if (!selected || !isCurrent()) co_return false;
    const Future<bool> stopped = stopProfile(std::move(lease), std::move(selected),
                                             intent.operationId, isCurrent, dependencies_.reserves);
    co_return co_await stopped;
  }
  // An empty own list is not proof enough, so the system is asked about the provider separately.
  const Future<bool> probe = providerProfileExists();
  // A profile of the provider that is not this build's may still run: not confirmed.
  if (co_await probe) co_return false;
  // The profile is gone, and with it the tunnel.
  co_return isCurrent() && !dependencies_.cancellation.isCancelled();
}

// Stops the tunnel of the switch's source operation and only then marks the switch stopped in the
// journal. The mark therefore stands for a confirmed stop, and a failure before it leaves the
// switch unmarked.
Future<bool> NativeSwitchRuntime::stopSwitchSourceBody(StoredNativeSwitchIntent intent,
                                                       Lease lease) {
  // Repeats the test made before the gate was taken, since the journal may have changed in
  // between.
  if (!isSwitchIntentCurrent(intent)) co_return false;
  const Future<Managers> loading = loadManagers();
  const Managers managers = co_await loading;
  if (!isSwitchIntentCurrent(intent)) co_return false;
  std::shared_ptr<NativeAppleTunnelManager> selected =
      selectOwnProfile(managers, intent.sourceOperationId);
  // Unlike stopInstallProfile, a missing source profile is not taken as a finished stop.
  if (!selected) co_return false;
  const NativeCurrencyTest isCurrent = [this, intent] { return isSwitchIntentCurrent(intent); };
  // A switch is part of a connect: a full disk fails it rather than taking the stops' room.
  const Future<bool> stopping = stopProfile(std::move(lease), std::move(selected),
                                            intent.sourceOperationId, isCurrent, nullptr);
  // The journal is written only after the wait has confirmed the stop.
  if (!co_await stopping) co_return false;
  // A switch cancelled meanwhile is marked stopped all the same, and answers false.
  co_return NativeSwitchJournal(service_).confirmNativeSwitchStopped(intent);
}

// ---- pause ----

bool NativeSwitchRuntime::isPausableInstall(const StoredNativeInstallIntent& intent) const {
  // A requested stop does not rule out a pause; only a retired or different record does.
  const std::optional<StoredNativeInstallRecord> record = journal().readNativeInstallRecord();
  return record && record->intent == intent && !record->isRetired();
}

Future<bool> NativeSwitchRuntime::pauseBody(StoredNativeInstallIntent intent, Lease lease) {
  if (!isPausableInstall(intent)) co_return false;
  const Future<Managers> loading = loadManagers();
  const Managers managers = co_await loading;
  // Should the install be retired or replaced during the wait, the pause loses its ground and
  // answers false.
  const NativeCurrencyTest isCurrent = [this, intent] { return isPausableInstall(intent); };
  const Future<bool> stopped = stopInstallProfile(managers, std::move(lease), intent, isCurrent);
  co_return co_await stopped;
}

// ---- recovery ----

std::optional<StoredNativeInstallRecord> NativeSwitchRuntime::currentInstallRecord(
    const StoredNativeInstallIntent& intent) const {
  // Both records are read through the same journal files object. Next to startableInstallRecord
  // this test is bound to the session, for the install record and the switch record alike.
  const NativeConnectionJournalFiles files = journal();
  std::optional<StoredNativeInstallRecord> record = files.readNativeInstallRecord();
  if (!record || !sessionMatches(record->intent.binding())) return std::nullopt;
  // The retired flag is not looked at: a retired record is stop-requested anyway.
  if (!record->materialReady || record->intent != intent || record->isStopRequested()) {
    return std::nullopt;
  }
  const std::optional<StoredNativeSwitchRecord> switched = files.readNativeSwitchRecord();
  // A switch record left by another session is ignored here, whereas startableInstallRecord lets
  // it block the install.
  if (!switched || !sessionMatches(switched->intent.binding())) return record;
  if (!switchAdmitsInstall(*switched, intent)) return std::nullopt;
  return record;
}

// Recovery and retirement hold the lease but make no lease check of their own: the gate keeps
// the other mutations out, their journal and profile checks notice the system and the user.
Future<bool> NativeSwitchRuntime::enableRecoveryBody(StoredNativeInstallIntent intent, Lease) {
  // Arms on-demand connection for a tunnel that is connected now. The journal is tested before the
  // load, before the change and after the save, because each suspension gives the install time to
  // move on.
  const NativeTaskCancellation& cancellation = dependencies_.cancellation;
  if (!currentInstallRecord(intent)) co_return false;
  const Future<Managers> loading = loadManagers();
  const Managers managers = co_await loading;
  const std::shared_ptr<NativeAppleTunnelManager> profile =
      selectOwnProfile(managers, intent.operationId);
  if (!profile) co_return false;
  // Refreshes the selected profile, so that the operation and status tested next are current.
  co_await profile->loadFromPreferences();
  // Recovery is armed only on a live tunnel. On a disconnected one, the connect rule could bring
  // up a tunnel that nobody started.
  if (!namesOperation(*profile, intent.operationId) || profile->status() != VpnStatus::kConnected) {
    co_return false;
  }
  if (!currentInstallRecord(intent) || cancellation.isCancelled()) co_return false;

  // Rule and switch are both set before the one save, so they are stored together.
  profile->setOnDemandRules(recoveryRules());
  profile->setOnDemandEnabled(true);
  co_await profile->saveToPreferences();
  // Read back, so the answer reflects what was stored and not what was set on the object.
  co_await profile->loadFromPreferences();
  if (currentInstallRecord(intent) && !cancellation.isCancelled()) {
    co_return profile->isOnDemandEnabled() && profile->status() == VpnStatus::kConnected;
  }
  // The install moved on while the rule was written: take the rule back. A failing save
  // passes on and may leave the rule armed.
  profile->setOnDemandRules({});
  // Switched off along with the emptied rules; otherwise the system could go on reconnecting an
  // install that has been stopped.
  profile->setOnDemandEnabled(false);
  co_await profile->saveToPreferences();
  co_return false;
}

// ---- retirement ----

bool NativeSwitchRuntime::retireInJournal(const StoredNativeInstallIntent& intent) const {
  // Goes through the data reserve like the recording of a stop, so that a full disk need not block
  // the retirement.
  return writeUsingReserve(dependencies_.reserves, StorageReserves::Folder::data, [&] {
    return NativeRetirementQueue(service_).retireNativeInstall(intent);
  });
}

Future<bool> NativeSwitchRuntime::retireBody(StoredNativeInstallIntent intent, Lease) {
  // Marks the profile first and retires the journal entry last. If a step in between fails, this
  // call has not retired the entry, and the retirement can be tried again.
  const NativeTaskCancellation& cancellation = dependencies_.cancellation;
  if (!isStopStillRequested(intent)) co_return false;
  const Future<Managers> loading = loadManagers();
  const Managers managers = co_await loading;
  if (hasOwnProfile(managers)) {
    const std::shared_ptr<NativeAppleTunnelManager> profile =
        selectOwnProfile(managers, intent.operationId);
    // Own profiles exist but cannot be matched to this operation, so the journal is left as it is.
    if (!profile) co_return false;
    co_await profile->loadFromPreferences();
    // The tunnel must be down and on-demand off, or the system could start it again while it is
    // being retired.
    if (!namesOperation(*profile, intent.operationId) ||
        profile->status() != VpnStatus::kDisconnected || profile->isOnDemandEnabled() ||
        cancellation.isCancelled()) {
      co_return false;
    }
    // The extension refuses a retired profile and cannot find its material any more.
    profile->markAuthorizationRetired(true);
    // Function and future are named locals, as in the other coroutines here, instead of
    // temporaries of the awaited expression.
    const std::function<Future<void>()> save = [profile] { return profile->saveToPreferences(); };
    const Future<void> saved = saveUsingReserve(save, dependencies_.reserves);
    co_await saved;
    co_await profile->loadFromPreferences();
    // Checks the mark as read back from the preferences. A profile that was rewritten or came up
    // meanwhile keeps the journal entry from being retired.
    if (profile->nativeOperationId() != intent.operationId || !profile->isAuthorizationRetired() ||
        profile->status() != VpnStatus::kDisconnected || cancellation.isCancelled()) {
      co_return false;
    }
    co_return retireInJournal(intent);
  }
  // No own profile is left to mark, but one of the provider that this build does not own still
  // blocks the retirement.
  const Future<bool> probe = providerProfileExists();
  if (co_await probe || cancellation.isCancelled()) co_return false;
  co_return retireInJournal(intent);
}

}  // namespace nuvrel::host
