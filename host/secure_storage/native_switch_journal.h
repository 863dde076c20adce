#pragma once

#include <optional>

#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"

namespace nuvrel::host {

// The record of a switch of the running connection to another node. Every operation acts only
// on a record of the signed-in session; every other combination leaves the record unchanged
// and answers false. Records written here have version 1 and `cancelled` present.
class NativeSwitchJournal {
 public:
  explicit NativeSwitchJournal(const AuthKeychainService& service);

  std::optional<StoredNativeSwitchRecord> readNativeSwitchIntent() const;
  // True when this switch is recorded and not cancelled.
  bool persistNativeSwitchIntent(const StoredNativeSwitchIntent& intent) const;
  // True when the switch is recorded as stopped and not cancelled.
  bool confirmNativeSwitchStopped(const StoredNativeSwitchIntent& intent) const;
  // True when the switch is recorded as cancelled.
  bool cancelNativeSwitchIntent(const StoredNativeSwitchIntent& intent) const;
  // Replaces a cancelled and stopped switch by its successor of the same session; true when
  // the successor is the recorded switch and not cancelled. A successor with the expected
  // switch's request id, or of another tenant, user or session, is AuthKeychainFailure::invalid.
  bool replaceCancelledNativeSwitchIntent(const StoredNativeSwitchIntent& successor,
                                          const StoredNativeSwitchIntent& expected) const;

 private:
  // The stored record when it belongs to the signed-in session and holds exactly `intent`.
  std::optional<StoredNativeSwitchRecord> recordOf(const StoredNativeSwitchIntent& intent) const;
  bool sessionMatches(const StoredNativeSwitchIntent& intent) const;

  const AuthKeychainService& service_;
  NativeConnectionJournalFiles files_;
};

}  // namespace nuvrel::host
