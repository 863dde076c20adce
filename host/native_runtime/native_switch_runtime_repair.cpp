// The repairs of NativeSwitchRuntime: the install's profile written again from the journal.
#include "host/native_runtime/native_switch_runtime.h"
#include "host/platform/vpn/vpn_async.h"

namespace nuvrel::host {

// The intent is validated and the gate lease held before the body runs. False also covers a
// cancelled runtime and a gate lease that could not be taken.
Future<bool> NativeSwitchRuntime::repair(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::repairReadyBody);
}

// Same path for an install whose stop is already requested, which repair itself would refuse
// because startableInstallRecord rejects such a record.
Future<bool> NativeSwitchRuntime::repairStopping(StoredNativeInstallIntent intent) {
  return framed(std::move(intent), &NativeSwitchRuntime::repairStoppingBody);
}

Future<bool> NativeSwitchRuntime::repairReadyBody(StoredNativeInstallIntent intent, Lease lease) {
  return repairBody(std::move(intent), std::move(lease), false);
}

Future<bool> NativeSwitchRuntime::repairStoppingBody(StoredNativeInstallIntent intent,
                                                     Lease lease) {
  return repairBody(std::move(intent), std::move(lease), true);
}

// Compares the reference as well as the intent, so a record that passes every other test but names
// different material does not count.
bool NativeSwitchRuntime::isStartableInstall(const StoredNativeInstallIntent& intent,
                                             const QString& materialReference) const {
  const std::optional<StoredNativeInstallRecord> record = startableInstallRecord(intent);
  return record && record->materialReference == materialReference;
}

// The counterpart of isStartableInstall: it demands the stop request that the other refuses, so
// one and the same record cannot pass both. The switch record plays no part here.
bool NativeSwitchRuntime::isStoppingInstall(const StoredNativeInstallIntent& intent,
                                            const QString& materialReference) const {
  const std::optional<StoredNativeInstallRecord> record = journal().readNativeInstallRecord();
  return record && record->intent == intent && record->materialReady && record->isStopRequested() &&
         !record->isRetired() && record->materialReference == materialReference;
}

Future<bool> NativeSwitchRuntime::repairBody(StoredNativeInstallIntent intent, Lease lease,
                                             bool stopping) {
  // The reference the repair starts from; any other record found later ends it.
  QString reference;
  if (stopping) {
    const std::optional<StoredNativeInstallRecord> record = journal().readNativeInstallRecord();
    if (!record) co_return false;
    reference = record->materialReference;
    // Applies the full stopping test to the reference just read, since the plain read above only
    // proves that a record exists.
    if (!isStoppingInstall(intent, reference)) co_return false;
  } else {
    const std::optional<StoredNativeInstallRecord> record = startableInstallRecord(intent);
    if (!record) co_return false;
    reference = record->materialReference;
  }
  const NativeCurrencyTest isCurrent = [this, intent, reference, stopping] {
    return stopping ? isStoppingInstall(intent, reference) : isStartableInstall(intent, reference);
  };

  const std::vector<std::shared_ptr<VpnManager>> managers =
      co_await loadAllManagers(*dependencies_.vpn);
  // The journal may have changed while the managers loaded, so the test is repeated before a
  // profile is chosen.
  if (!isCurrent()) co_return false;
  // The other environment's profile is neither chosen nor counted.
  std::vector<std::shared_ptr<VpnManager>> own;
  for (const auto& manager : managers) {
    if (isOwnProfile(*manager)) own.push_back(manager);
  }
  // With two own profiles there is no telling which one to rewrite. None leads to a new manager,
  // exactly one is reused.
  if (own.size() > 1) co_return false;
  const std::shared_ptr<VpnManager> chosen =
      own.empty() ? dependencies_.vpn->newManager() : own.front();
  // The currency test goes along, so the write can notice a record that changes after this point.
  const Future<bool> written = writeProfile(chosen, std::move(lease), isCurrent, intent, reference);
  co_return co_await written;
}

}  // namespace nuvrel::host
