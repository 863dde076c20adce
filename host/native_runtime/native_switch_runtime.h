#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "host/native_runtime/apple_tunnel_start_lease.h"
#include "host/native_runtime/native_apple_tunnel_manager.h"
#include "host/native_runtime/native_task.h"
#include "host/native_runtime/native_tunnel_configuration_store.h"
#include "host/native_runtime/native_tunnel_mutation_gate.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/storage_reserve.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/tunnel_platform/app_update_preparation_fence.h"

namespace nuvrel::host {

// Whether a profile is a running tunnel of the other environment: the other build's extension,
// or this build's extension with another environment value, at a status from connecting to
// disconnecting.
bool isOtherEnvironmentTunnelActive(const VpnProfileConfiguration& profile, VpnStatus status,
                                    const std::optional<QString>& bundleIdentifier);

// Whether a switch record lets this install run: the switch stopped its source, is not
// cancelled, came from another operation and asked for the install's request, node and mode.
bool switchAdmitsInstall(const StoredNativeSwitchRecord& switched,
                         const StoredNativeInstallIntent& intent);

// The object through which one native connection call acts on the VPN profile of this
// product's packet-tunnel provider. Each call builds its own runtime and calls one operation
// on it; the operations run on the main thread and change the profile only under a lease of
// the mutation gate. Make it with create(): an operation keeps its runtime alive while it runs.
class NativeSwitchRuntime : public std::enable_shared_from_this<NativeSwitchRuntime> {
 public:
  using ManagerLoad =
      std::function<Future<std::vector<std::shared_ptr<NativeAppleTunnelManager>>>()>;
  using ProfileProbe = std::function<Future<bool>()>;

  struct Dependencies {
    std::shared_ptr<VpnService> vpn;
    // The tunnel material store over the keychain item shared with the extension.
    std::shared_ptr<const NativeTunnelConfigurationStore> materials;
    std::shared_ptr<const BundleInfoSource> bundle = std::make_shared<RunningBundleInfoSource>();
    Scheduler* scheduler = &Scheduler::defaultScheduler();
    NativeTunnelMutationGate* gate = &NativeTunnelMutationGate::shared();
    // Takes the start lease; throws NativeTunnelConfigurationError::conflict while another
    // start holds it.
    std::function<std::unique_ptr<AppleTunnelStartLease>()> startLease = [] {
      return std::make_unique<AppleTunnelStartLease>();
    };
    // Whether the extension's environment lock is held.
    std::function<bool()> environmentLockHeld = isNativeEnvironmentLockHeld;
    AppUpdatePreparationFence* fence = &AppUpdatePreparationFence::shared();
    NativeTaskCancellation cancellation;
    // The room held back for a stop's writes on a full disk; none keeps none.
    std::shared_ptr<StorageReserves> reserves;
    // Replace the profile loads of the later operations (tests); unset binds them to
    // loadOwnManagers() and anyProviderProfileExists().
    ManagerLoad loadManagers;
    ProfileProbe providerProfileExists;
  };

  static std::shared_ptr<NativeSwitchRuntime> create(const AuthKeychainService& service,
                                                     Dependencies dependencies);

  const AuthKeychainService& service() const noexcept { return service_; }
  NativeTunnelMutationGate& gate() const noexcept { return gate_; }
  const Dependencies& dependencies() const noexcept { return dependencies_; }
  // The own profiles and whether any profile of this build's extension exists, as the
  // operations after install and start see them.
  Future<std::vector<std::shared_ptr<NativeAppleTunnelManager>>> loadManagers() const {
    return loadManagers_();
  }
  Future<bool> providerProfileExists() const { return providerProfileExists_(); }

  // Profile tests of the running build.
  bool isOwnProfile(const VpnManager& manager) const;
  bool isForeignEnvironmentProfile(const VpnManager& manager) const;
  bool isOtherEnvironmentTunnelActive(const std::shared_ptr<VpnManager>& manager) const;

  // The own profiles in the order the system lists them; load errors pass on unchanged.
  Future<std::vector<std::shared_ptr<NativeAppleTunnelManager>>> loadOwnManagers();
  // Whether any profile of this build's extension exists, whatever its environment value.
  Future<bool> anyProviderProfileExists();

  // Records the install in the journal, keeps its tunnel material and writes the one own
  // profile. True when the record is material-ready and the profile carries this install;
  // false when refused or overtaken (retrying completes it). Failures pass on unchanged.
  Future<bool> install(StoredNativeInstallIntent intent, std::string configJSON);
  // Whether the install may still go on against the record read after the journal write.
  bool isInstallCurrent(const StoredNativeInstallIntent& intent,
                        const StoredNativeInstallRecord& reference) const;

  // Starts the tunnel of an installed intent and waits up to 25 s for it to be connected.
  // True when started and confirmed or already running; false when refused without effect;
  // NativeTunnelConfigurationError::conflict while another start or the other environment
  // runs; NativeTunnelStartFailure when the confirmation fails.
  Future<bool> start(StoredNativeInstallIntent intent, std::optional<Value> diagnosticAttemptId);
  // The install record of the intent when it may be started, else none. Read failures pass on.
  std::optional<StoredNativeInstallRecord> startableInstallRecord(
      const StoredNativeInstallIntent& intent) const;
  bool isStartCurrent(const StoredNativeInstallIntent& intent,
                      const QString& materialReference) const;

  // The operations below share one frame: the intent is validated (AuthKeychainFailure
  // invalid), a cancelled runtime or a held gate answers false at once, the body runs under a
  // gate lease given back on every way out, and a runtime cancelled by the end answers false.
  // False is an ordinary answer: refused, overtaken or not confirmed. Failures pass on.

  // Records the stop request, then disables and stops the install's one profile and waits
  // up to 30 s for it to be disconnected. True also when no profile of the provider is left.
  Future<bool> stop(StoredNativeInstallIntent intent);
  // Stops the profile of the switch's source operation, then marks the switch stopped; true
  // when confirmed and the switch was not cancelled meanwhile.
  Future<bool> stopSwitchSource(StoredNativeSwitchIntent intent);
  // Stops the tunnel of an install that is not retired, leaving the journal as it is.
  Future<bool> pause(StoredNativeInstallIntent intent);
  // Arms one connect-on-demand rule on the connected tunnel of the current install; rolled
  // back when the install stops being current before the answer.
  Future<bool> enableRecovery(StoredNativeInstallIntent intent);
  // Marks the profile of a stopped install retired without its material reference, then
  // queues the install for retirement and marks the record retired.
  Future<bool> retire(StoredNativeInstallIntent intent);
  // Rewrite the one own profile (or a new one) from the journal's record: `repair` for a
  // startable install, `repairStopping` for one whose stop was requested.
  Future<bool> repair(StoredNativeInstallIntent intent);
  Future<bool> repairStopping(StoredNativeInstallIntent intent);

 private:
  struct Started;
  using Lease = NativeTunnelMutationGate::Lease;
  using Managers = std::vector<std::shared_ptr<NativeAppleTunnelManager>>;
  using LeasedBody = std::function<Future<bool>(const Lease&)>;
  using InstallBody = Future<bool> (NativeSwitchRuntime::*)(StoredNativeInstallIntent, Lease);

  NativeSwitchRuntime(const AuthKeychainService& service, Dependencies dependencies);

  std::optional<QString> bundleIdentifier() const;
  NativeConnectionJournalFiles journal() const;
  bool sessionMatches(const NativeSessionBinding& binding) const;
  // Start's work under the gate lease: none for false, or the started (or running) profile.
  Future<std::optional<Started>> startUnderLease(StoredNativeInstallIntent intent,
                                                 std::optional<Value> diagnosticAttemptId,
                                                 NativeTunnelMutationGate::Lease lease);
  Future<void> resolveStartFailure(StoredNativeInstallIntent intent, Started started);
  Bytes materialTransfer(const NativeStoredTunnelConfiguration& material) const;

  // The frame: the validation, then underLease() with the body.
  Future<bool> framed(StoredNativeInstallIntent intent, InstallBody body);
  // The frame's steps after the validation and the switch currency.
  Future<bool> underLease(LeasedBody body);
  Future<bool> stopBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> stopSwitchSourceBody(StoredNativeSwitchIntent intent, Lease lease);
  Future<bool> pauseBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> enableRecoveryBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> retireBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> repairReadyBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> repairStoppingBody(StoredNativeInstallIntent intent, Lease lease);
  Future<bool> repairBody(StoredNativeInstallIntent intent, Lease lease, bool stopping);

  QString expectedProvider() const;
  bool hasOwnProfile(const Managers& managers) const;
  // The profile is own, of this build's provider, and carries the operation's id.
  bool namesOperation(const NativeAppleTunnelManager& manager, const QString& operationId) const;
  // The one own profile of the operation, or none when there is none or more than one.
  std::shared_ptr<NativeAppleTunnelManager> selectOwnProfile(const Managers& managers,
                                                             const QString& operationId) const;
  // Disables and stops `manager` through a stop target and waits for the disconnect; its
  // profile save may release `reserves` on a full disk.
  Future<bool> stopProfile(Lease lease, std::shared_ptr<NativeAppleTunnelManager> manager,
                           QString sourceOperationId, NativeCurrencyTest isCurrent,
                           std::shared_ptr<StorageReserves> reserves);
  // Stops the install's one own profile, or, with no own profile, answers whether no profile
  // of the provider is left and the currency test still holds.
  Future<bool> stopInstallProfile(Managers managers, Lease lease, StoredNativeInstallIntent intent,
                                  NativeCurrencyTest isCurrent);
  // Moves the stopped install into the retirement queue, using the data folder's reserve.
  bool retireInJournal(const StoredNativeInstallIntent& intent) const;
  // Writes one install into `chosen` through the profile installer.
  Future<bool> writeProfile(std::shared_ptr<VpnManager> chosen, Lease lease,
                            NativeCurrencyTest isCurrent, const StoredNativeInstallIntent& intent,
                            const QString& materialReference);

  // Currency tests; read failures pass on.
  bool isStopStillRequested(const StoredNativeInstallIntent& intent) const;
  bool isSwitchIntentCurrent(const StoredNativeSwitchIntent& intent) const;
  bool isPausableInstall(const StoredNativeInstallIntent& intent) const;
  bool isStartableInstall(const StoredNativeInstallIntent& intent,
                          const QString& materialReference) const;
  bool isStoppingInstall(const StoredNativeInstallIntent& intent,
                         const QString& materialReference) const;
  // The record of the intent when it belongs to the signed-in session and may carry a running
  // tunnel: ready, not stop-requested, not blocked by a switch of the session.
  std::optional<StoredNativeInstallRecord> currentInstallRecord(
      const StoredNativeInstallIntent& intent) const;

  const AuthKeychainService& service_;
  NativeTunnelMutationGate& gate_;
  Dependencies dependencies_;
  ManagerLoad loadManagers_;
  ProfileProbe providerProfileExists_;
};

}  // namespace nuvrel::host
