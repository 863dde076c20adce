/*
 * Keeps one switch record and moves it through two independent flags, stopped and cancelled. A
 * switch starts with both unset; confirming and cancelling each set one flag and preserve the
 * other, in either order. Only a record with both set can be replaced by a successor in the same
 * session. Changes are read, checked and written under the journal lock.
 */
#include "host/secure_storage/native_switch_journal.h"

#include "host/secure_storage/auth_keychain_failure.h"

namespace nuvrel::host {
namespace {

StoredNativeSwitchRecord switchRecord(const StoredNativeSwitchIntent& intent, bool stopped,
                                      bool cancelled) {
  return StoredNativeSwitchRecord{1, intent, stopped, cancelled};
}

}  // namespace

NativeSwitchJournal::NativeSwitchJournal(const AuthKeychainService& service)
    : service_(service), files_(service.metadataStore()) {}

bool NativeSwitchJournal::sessionMatches(const StoredNativeSwitchIntent& intent) const {
  return service_.sessionMatchesIntent(intent.binding());
}

// Does not take the lock itself; the confirm and cancel methods hold it around this read and their
// write.
std::optional<StoredNativeSwitchRecord> NativeSwitchJournal::recordOf(
    const StoredNativeSwitchIntent& intent) const {
  std::optional<StoredNativeSwitchRecord> record = files_.readNativeSwitchRecord();
  if (!record || !sessionMatches(record->intent) || record->intent != intent) return std::nullopt;
  return record;
}

std::optional<StoredNativeSwitchRecord> NativeSwitchJournal::readNativeSwitchIntent() const {
  std::optional<StoredNativeSwitchRecord> record = files_.readNativeSwitchRecord();
  if (!record || !sessionMatches(record->intent)) return std::nullopt;
  return record;
}

// Repeating the recorded switch answers true without a write, so a stop already confirmed is not
// reset. A different switch in the same session is refused, and so is the same one once cancelled.
bool NativeSwitchJournal::persistNativeSwitchIntent(const StoredNativeSwitchIntent& intent) const {
  intent.validate();
  if (!sessionMatches(intent)) return false;
  const NativeConnectionJournalLock lock(service_.metadataStore());
  const std::optional<StoredNativeSwitchRecord> record = files_.readNativeSwitchRecord();
  // The session matches the intent, so it matches the record exactly when both name it.
  if (record && record->intent.binding() == intent.binding()) {
    return record->intent == intent && !record->isCancelled();
  }
  // No switch, or one left by another session: this one takes its place.
  files_.writeSwitchRecord(switchRecord(intent, false, false));
  return true;
}

bool NativeSwitchJournal::confirmNativeSwitchStopped(const StoredNativeSwitchIntent& intent) const {
  intent.validate();
  const NativeConnectionJournalLock lock(service_.metadataStore());
  const std::optional<StoredNativeSwitchRecord> record = recordOf(intent);
  if (!record) return false;
  // The cancel flag is carried over, so a late stop cannot undo a cancellation. For a cancelled
  // switch the stop is still recorded although the answer is false, and replacement depends on
  // exactly that.
  if (!record->stopped) {
    files_.writeSwitchRecord(switchRecord(intent, true, record->isCancelled()));
  }
  return !record->isCancelled();
}

bool NativeSwitchJournal::cancelNativeSwitchIntent(const StoredNativeSwitchIntent& intent) const {
  intent.validate();
  const NativeConnectionJournalLock lock(service_.metadataStore());
  const std::optional<StoredNativeSwitchRecord> record = recordOf(intent);
  if (!record) return false;
  // Keeps the stopped flag as it was; a switch cancelled before its stop still needs
  // confirmNativeSwitchStopped() before it can be replaced.
  if (!record->isCancelled()) files_.writeSwitchRecord(switchRecord(intent, record->stopped, true));
  return true;
}

bool NativeSwitchJournal::replaceCancelledNativeSwitchIntent(
    const StoredNativeSwitchIntent& successor, const StoredNativeSwitchIntent& expected) const {
  expected.validate();
  successor.validate();
  // Checked before the session or the journal is read, so a bad pair throws whatever is stored.
  // Equal bindings also mean that the session check on the expected switch covers the successor.
  if (successor.requestId == expected.requestId || successor.binding() != expected.binding()) {
    throw AuthKeychainFailure::invalid();
  }
  if (!sessionMatches(expected)) return false;
  const NativeConnectionJournalLock lock(service_.metadataStore());
  const std::optional<StoredNativeSwitchRecord> record = files_.readNativeSwitchRecord();
  if (!record || record->intent.binding() != expected.binding()) return false;
  // Already replaced by an earlier call.
  if (record->intent == successor) return !record->isCancelled();
  // If A is cancelled but not stopped, replacing it by B answers false; after A's stop is
  // confirmed the same call writes B. B starts with both flags unset and needs a stop confirmation
  // of its own.
  if (record->intent == expected && record->isCancelled() && record->stopped) {
    files_.writeSwitchRecord(switchRecord(successor, false, false));
    return true;
  }
  return false;
}

}  // namespace nuvrel::host
