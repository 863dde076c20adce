#pragma once

#include <vector>

#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/connection_journal_file.h"

namespace nuvrel::host {

// The installs that were stopped and retired on this machine and still await clean-up on the
// service, oldest first, at most 32.
class NativeRetirementQueue {
 public:
  explicit NativeRetirementQueue(const AuthKeychainService& service);

  // Moves the stopped install of this intent into the queue, marks it retired and drops a
  // switch record of the same session. True when it is retired (now or before); false when
  // the install document holds no stopped install of this intent. A full queue is
  // AuthKeychainFailure::unavailable before anything is written.
  bool retireNativeInstall(const StoredNativeInstallIntent& intent) const;
  // Drops every entry of this intent; the queue is written back even when nothing changed.
  bool completeNativeRetirement(const StoredNativeInstallIntent& intent) const;
  std::vector<StoredNativeInstallRecord> readNativeRetirements() const;

 private:
  const AuthKeychainService& service_;
  NativeConnectionJournalFiles files_;
};

}  // namespace nuvrel::host
