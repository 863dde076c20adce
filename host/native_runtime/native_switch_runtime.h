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
#include "host/platform/bundle_info.h"
#include "host/platform/vpn_service.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/tunnel_platform/app_update_preparation_fence.h"

namespace nuvrel::host {

// Whether a profile is a running tunnel of the other environment: the other build's extension,
// or this build's extension with another environment value, at a status from connecting to
// disconnecting.
bool isOtherEnvironmentTunnelActive(const VpnProfileConfiguration& profile, VpnStatus status,
                                    const std::optional<QString>& bundleIdentifier);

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

 private:
  struct Started;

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

  const AuthKeychainService& service_;
  NativeTunnelMutationGate& gate_;
  Dependencies dependencies_;
  ManagerLoad loadManagers_;
  ProfileProbe providerProfileExists_;
};

}  // namespace nuvrel::host
