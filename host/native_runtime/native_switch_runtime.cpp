/*
 * Carries out a native install on the VPN profile and supplies the profile tests and loads that
 * the runtime uses. An install takes the mutation gate, writes the journal and the material, reads
 * the record back, then hands one own or new profile to the installer. The journal may change
 * while a coroutine is suspended, so the currency test rereads it after the profile load and
 * travels on into the profile write. Refusals answer false, while exceptions pass through to the
 * caller.
 */
#include "host/native_runtime/native_switch_runtime.h"

#include "host/native_runtime/native_apple_tunnel_installer.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/platform/vpn/vpn_async.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/secure_storage/native_connection_install_journal.h"

namespace nuvrel::host {

bool isOtherEnvironmentTunnelActive(const VpnProfileConfiguration& profile, VpnStatus status,
                                    const std::optional<QString>& bundleIdentifier) {
  const std::optional<QString> provider = providerBundleIdentifierOf(profile);
  // Without a provider identifier the profile can't be matched to either build, so it doesn't
  // count.
  if (!provider) return false;
  // A staging build looks for the production extension, and any other build for the staging one.
  const QString otherBuild = QString::fromLatin1(isStagingBundleIdentifier(bundleIdentifier)
                                                     ? kProductionBundleIdentifierBase
                                                     : kStagingBundleIdentifierBase);
  if (*provider == tunnelProviderBundleIdentifier(otherBuild)) return isActiveStatus(status);
  if (*provider == tunnelProviderBundleIdentifier(bundleIdentifier)) {
    // Both environments can name this same extension, so the own-profile test decides; without it
    // this build's own running tunnel would count as the other's.
    return !isOwnProfile(profile, bundleIdentifier) && isActiveStatus(status);
  }
  return false;
}

bool switchAdmitsInstall(const StoredNativeSwitchRecord& switched,
                         const StoredNativeInstallIntent& intent) {
  const StoredNativeSwitchIntent& target = switched.intent;
  // The last test refuses the operation the switch came from: a switch away from operation A may
  // admit install B, but not A again, whose tunnel it has just stopped.
  return switched.stopped && !switched.isCancelled() && target.requestId == intent.requestId &&
         target.targetNodeId == intent.nodeId && target.mode == intent.mode &&
         target.sourceOperationId != intent.operationId;
}

std::shared_ptr<NativeSwitchRuntime> NativeSwitchRuntime::create(const AuthKeychainService& service,
                                                                 Dependencies dependencies) {
  // The constructor is private, out of reach of make_shared, and shared_from_this() in the
  // operations needs a shared owner.
  return std::shared_ptr<NativeSwitchRuntime>(
      new NativeSwitchRuntime(service, std::move(dependencies)));
}

// Holds `service` and the gate by reference, so both must outlive the runtime, and
// `dependencies.gate` must not be null.
NativeSwitchRuntime::NativeSwitchRuntime(const AuthKeychainService& service,
                                         Dependencies dependencies)
    : service_(service), gate_(*dependencies.gate), dependencies_(std::move(dependencies)) {
  // The bound functions live in this runtime, so they never outlive it.
  loadManagers_ = dependencies_.loadManagers ? dependencies_.loadManagers
                                             : [this] { return loadOwnManagers(); };
  providerProfileExists_ = dependencies_.providerProfileExists
                               ? dependencies_.providerProfileExists
                               : [this] { return anyProviderProfileExists(); };
}

std::optional<QString> NativeSwitchRuntime::bundleIdentifier() const {
  return dependencies_.bundle->bundleInfo().identifier;
}

NativeConnectionJournalFiles NativeSwitchRuntime::journal() const {
  return NativeConnectionJournalFiles(service_.metadataStore());
}

bool NativeSwitchRuntime::sessionMatches(const NativeSessionBinding& binding) const {
  return service_.sessionMatchesIntent(binding);
}

bool NativeSwitchRuntime::isOwnProfile(const VpnManager& manager) const {
  return host::isOwnProfile(manager.configuration(), bundleIdentifier());
}

bool NativeSwitchRuntime::isForeignEnvironmentProfile(const VpnManager& manager) const {
  const VpnProfileConfiguration profile = manager.configuration();
  // A profile with no provider identifier compares unequal here and so is not foreign.
  return providerBundleIdentifierOf(profile) ==
             tunnelProviderBundleIdentifier(bundleIdentifier()) &&
         !host::isOwnProfile(profile, bundleIdentifier());
}

bool NativeSwitchRuntime::isOtherEnvironmentTunnelActive(
    const std::shared_ptr<VpnManager>& manager) const {
  return host::isOtherEnvironmentTunnelActive(manager->configuration(),
                                              manager->connection()->status(), bundleIdentifier());
}

Future<std::vector<std::shared_ptr<NativeAppleTunnelManager>>>
NativeSwitchRuntime::loadOwnManagers() {
  // Holds the runtime through the await; if the caller dropped the last pointer meanwhile, the
  // loop below would use a destroyed object.
  const auto self = shared_from_this();
  const std::vector<std::shared_ptr<VpnManager>> managers =
      co_await loadAllManagers(*dependencies_.vpn);
  std::vector<std::shared_ptr<NativeAppleTunnelManager>> own;
  for (const auto& manager : managers) {
    if (isOwnProfile(*manager)) {
      own.push_back(std::make_shared<NetworkExtensionStopManager>(manager, bundleIdentifier()));
    }
  }
  co_return own;
}

Future<bool> NativeSwitchRuntime::anyProviderProfileExists() {
  const auto self = shared_from_this();
  const std::vector<std::shared_ptr<VpnManager>> managers =
      co_await loadAllManagers(*dependencies_.vpn);
  const QString provider = tunnelProviderBundleIdentifier(bundleIdentifier());
  for (const auto& manager : managers) {
    // Only the provider is compared, so a foreign profile answers true here although
    // loadOwnManagers() leaves it out.
    if (providerBundleIdentifierOf(manager->configuration()) == provider) co_return true;
  }
  co_return false;
}

// ---- install ----

Future<bool> NativeSwitchRuntime::install(StoredNativeInstallIntent intent,
                                          std::string configJSON) {
  const auto self = shared_from_this();
  const NativeTaskCancellation cancellation = dependencies_.cancellation;
  if (cancellation.isCancelled()) co_return false;
  // A held gate is not waited for: the call answers false at once and the caller may retry.
  const std::optional<NativeTunnelMutationGate::Lease> lease = gate_.tryAcquire();
  if (!lease) co_return false;
  // The guard lives in the coroutine's frame, so the lease covers both awaits below and ends with
  // the install, also when an exception leaves it.
  const NativeTunnelLeaseGuard guard(gate_, *lease);

  // The journal and the material are written before the profiles are looked at, so that a
  // retry of an interrupted install finds them in place.
  if (!NativeConnectionInstallJournal(service_).installNativeConnection(intent, configJSON,
                                                                        *dependencies_.materials)) {
    co_return false;
  }
  // The record is read back because the material reference comes from it, and because the session
  // and the material's readiness must hold before any profile is loaded.
  const std::optional<StoredNativeInstallRecord> record = journal().readNativeInstallRecord();
  if (!record || !sessionMatches(record->intent.binding()) || !record->materialReady) {
    co_return false;
  }
  const StoredNativeInstallRecord reference = *record;

  const std::vector<std::shared_ptr<VpnManager>> managers =
      co_await loadAllManagers(*dependencies_.vpn);
  // The load suspended this coroutine, so a stop request, a switch or a newer install may have
  // reached the journal since the record was read.
  if (!isInstallCurrent(intent, reference)) co_return false;
  // One foreign profile anywhere in the list refuses the whole install, even if an own profile was
  // collected before it.
  std::vector<std::shared_ptr<VpnManager>> own;
  for (const auto& manager : managers) {
    // The other environment's profile of this extension is never touched.
    if (isForeignEnvironmentProfile(*manager)) co_return false;
    if (isOwnProfile(*manager)) own.push_back(manager);
  }
  // With no own profile a new one is made, with one it is rewritten, and with two the install is
  // refused, since nothing tells which to keep.
  if (own.size() > 1) co_return false;
  const std::shared_ptr<VpnManager> chosen =
      own.empty() ? dependencies_.vpn->newManager() : own.front();

  // Captures `this` plainly, which holds because `self` lives until the write has been awaited;
  // the intent and the record are copied.
  const NativeCurrencyTest isCurrent = [this, intent, reference] {
    return isInstallCurrent(intent, reference);
  };
  // The intent and the reference go by const reference, so these locals have to stay alive until
  // `written` is done.
  const Future<bool> written =
      writeProfile(chosen, *lease, isCurrent, intent, reference.materialReference);
  const bool installed = co_await written;
  // Cancellation is tested again at the end, so false can also follow a profile that was already
  // written.
  co_return installed && !cancellation.isCancelled();
}

Future<bool> NativeSwitchRuntime::writeProfile(std::shared_ptr<VpnManager> chosen, Lease lease,
                                               NativeCurrencyTest isCurrent,
                                               const StoredNativeInstallIntent& intent,
                                               const QString& materialReference) {
  const auto self = shared_from_this();
  // The save and load functions share ownership of `chosen`, so the profile object lasts as long
  // as the installer can call them.
  const NativeAppleTunnelInstaller installer({
      .manager = chosen,
      .lease = std::move(lease),
      .isCurrent = std::move(isCurrent),
      .save = [chosen] { return saveToPreferences(chosen); },
      .load = [chosen] { return loadFromPreferences(chosen); },
      .bundleIdentifier = bundleIdentifier(),
      .cancellation = dependencies_.cancellation,
  });
  // Awaited through a named future, as every call here whose arguments are built in place.
  const Future<bool> written =
      installer.install(intent.operationId, intent.generation, materialReference);
  // Awaited here instead of handing the future on, which keeps `installer` and `self` alive until
  // the write ends.
  co_return co_await written;
}

// Each call reads the journal anew and compares it with both the asked intent and the earlier
// record, so a result holds only until the next suspension.
bool NativeSwitchRuntime::isInstallCurrent(const StoredNativeInstallIntent& intent,
                                           const StoredNativeInstallRecord& reference) const {
  const NativeConnectionJournalFiles files = journal();
  const std::optional<StoredNativeInstallRecord> fresh = files.readNativeInstallRecord();
  // A missing record or one of another session ends the install, for example after the user has
  // signed out.
  if (!fresh || !sessionMatches(fresh->intent.binding())) return false;
  // A switch of this session admits only the install it asked for; another session's switch
  // record is ignored here.
  if (const std::optional<StoredNativeSwitchRecord> switched = files.readNativeSwitchRecord();
      switched && sessionMatches(switched->intent.binding())) {
    if (!switchAdmitsInstall(*switched, intent)) return false;
  }
  // The whole intent must be equal, so a newer install of the same node doesn't pass for this one.
  if (fresh->intent != intent || !fresh->materialReady || fresh->isStopRequested()) return false;
  // The reference hashes the generation and the configuration, so material replaced under an equal
  // intent is noticed here.
  return fresh->materialReference == reference.materialReference;
}

}  // namespace nuvrel::host
