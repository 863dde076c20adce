/*
 * Hands a stopped install over from the install document to a list awaiting clean-up, in steps
 * that can be resumed. Retiring writes the queue first, then marks the install record, then drops
 * the switch record of that session, all under the journal lock. Completing a retirement later
 * only shortens the queue and leaves the install record alone.
 */
#include "host/secure_storage/native_retirement_queue.h"

#include <algorithm>

#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {

NativeRetirementQueue::NativeRetirementQueue(const AuthKeychainService& service)
    : service_(service), files_(service.metadataStore()) {}

bool NativeRetirementQueue::retireNativeInstall(const StoredNativeInstallIntent& intent) const {
  const NativeConnectionJournalLock lock(service_.metadataStore());
  std::optional<StoredNativeInstallRecord> record = files_.readNativeInstallRecord();
  if (!record || record->intent != intent || !record->isStopRequested()) return false;

  std::vector<StoredNativeInstallRecord> queue = files_.readNativeRetirements();
  const bool queued = std::any_of(queue.begin(), queue.end(),
                                  [&](const auto& entry) { return entry.intent == intent; });
  // An entry already queued means an earlier call stopped after this write: finish the rest.
  if (!queued) {
    // Checked only for a new entry: with 32 queued, a 33rd throws, while an install already in the
    // queue can still finish its remaining steps.
    if (queue.size() >= NativeConnectionJournalFiles::kMaxRetirements) {
      throw AuthKeychainFailure::unavailable();
    }
    queue.push_back(*record);
    files_.writeRetirements(queue);
  }
  // Must follow the queue write. Once the record is retired, a new install may overwrite it, and
  // an install not yet queued would then be lost to clean-up.
  record->retired = true;
  files_.writeInstallRecord(*record);

  const std::optional<StoredNativeSwitchRecord> change = files_.readNativeSwitchRecord();
  if (change && change->intent.binding() == intent.binding()) files_.removeSwitchRecord();
  return true;
}

bool NativeRetirementQueue::completeNativeRetirement(
    const StoredNativeInstallIntent& intent) const {
  const NativeConnectionJournalLock lock(service_.metadataStore());
  std::vector<StoredNativeInstallRecord> queue = files_.readNativeRetirements();
  // Other entries keep their order. An intent that is not queued is no error, so a repeated
  // completion also answers true.
  std::erase_if(queue,
                [&](const StoredNativeInstallRecord& entry) { return entry.intent == intent; });
  files_.writeRetirements(queue);
  return true;
}

std::vector<StoredNativeInstallRecord> NativeRetirementQueue::readNativeRetirements() const {
  return files_.readNativeRetirements();
}

}  // namespace nuvrel::host
