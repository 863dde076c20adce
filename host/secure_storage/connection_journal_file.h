#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// A lower-case 8-4-4-4-12 UUID; unlike the session records the all-zero value passes.
bool isJournalUUID(const QString& text);
// "<operation id>.<64 lower-case hex digits>".
bool isMaterialReferenceText(const QString& text);

// The stored form of one native connection intent.
struct StoredNativeInstallIntent {
  QString requestId;
  QString tenantId;
  QString userId;
  QString sessionId;
  QString operationId;
  QString deviceId;
  QString nodeId;
  QString mode;
  std::int64_t generation = 0;
  std::int64_t configurationRevision = 0;

  // AuthKeychainFailure::invalid at the first broken rule.
  void validate() const;
  // Every key required with its JSON type; extra keys ignored; AuthKeychainFailure::invalid.
  static StoredNativeInstallIntent fromValue(const Value& value);
  // The channel map: exactly the ten keys, both counters integer values (a Boolean or a
  // floating-point number is refused), then validate(); AuthKeychainFailure::invalid.
  static StoredNativeInstallIntent fromChannel(const Value& value);
  Value toValue() const;
  Value channelValue() const { return toValue(); }
  NativeSessionBinding binding() const { return {tenantId, userId, sessionId}; }
  friend bool operator==(const StoredNativeInstallIntent&,
                         const StoredNativeInstallIntent&) = default;
};

// The stored form of a switch of the running connection to another node.
struct StoredNativeSwitchIntent {
  QString requestId;
  QString tenantId;
  QString userId;
  QString sessionId;
  QString sourceOperationId;
  QString targetNodeId;
  QString mode;

  void validate() const;
  static StoredNativeSwitchIntent fromValue(const Value& value);
  // The channel map: exactly the seven text keys, then validate(); AuthKeychainFailure::invalid.
  static StoredNativeSwitchIntent fromChannel(const Value& value);
  Value toValue() const;
  Value channelValue() const { return toValue(); }
  NativeSessionBinding binding() const { return {tenantId, userId, sessionId}; }
  friend bool operator==(const StoredNativeSwitchIntent&,
                         const StoredNativeSwitchIntent&) = default;
};

// The journal entry of one install. Optional flags keep their presence as read, so a record
// copied into the retirement queue is exactly the one that was read.
struct StoredNativeInstallRecord {
  std::int64_t version = 1;
  StoredNativeInstallIntent intent;
  QString materialReference;
  bool materialReady = false;
  std::optional<QString> configurationDigest;
  std::optional<bool> stopRequested;
  std::optional<bool> retired;

  bool isStopRequested() const { return stopRequested.value_or(false); }
  bool isRetired() const { return retired.value_or(false); }

  static StoredNativeInstallRecord fromValue(const Value& value);
  Value toValue() const;
  // What the UI application sees of a record: materialReady, stopRequested (false when
  // absent) and the intent; the reference, digest and retirement stay in the host.
  Value channelValue() const;
  static Value channelValues(const std::vector<StoredNativeInstallRecord>& records);
  friend bool operator==(const StoredNativeInstallRecord&,
                         const StoredNativeInstallRecord&) = default;
};

// The journal entry of one switch.
struct StoredNativeSwitchRecord {
  std::int64_t version = 1;
  StoredNativeSwitchIntent intent;
  bool stopped = false;
  std::optional<bool> cancelled;

  bool isCancelled() const { return cancelled.value_or(false); }

  static StoredNativeSwitchRecord fromValue(const Value& value);
  Value toValue() const;
  // Every field, "cancelled" written false when the record never had it.
  Value channelValue() const;
  friend bool operator==(const StoredNativeSwitchRecord&,
                         const StoredNativeSwitchRecord&) = default;
};

// The three journal documents in the app-group file store. Readers read the file anew on each
// call and validate it in full; writers validate before writing. Store failures pass through
// unchanged, every other failure is AuthKeychainFailure::invalid. A document that cannot be
// read or fails its checks is set aside by the read that finds it (which fails with invalid),
// so that the next read finds none: a damaged install record's readable intent and a damaged
// queue's readable entries are kept in the retirement queue first.
class NativeConnectionJournalFiles {
 public:
  static constexpr std::size_t kMaxRetirements = 32;
  static constexpr std::size_t kMaxRetirementQueueBytes = 131072;

  explicit NativeConnectionJournalFiles(KeychainDataStore& metadataStore) : store_(metadataStore) {}

  std::optional<StoredNativeInstallRecord> readNativeInstallRecord() const;
  std::optional<StoredNativeSwitchRecord> readNativeSwitchRecord() const;
  std::vector<StoredNativeInstallRecord> readNativeRetirements() const;

  void writeInstallRecord(const StoredNativeInstallRecord& record) const;
  void writeSwitchRecord(const StoredNativeSwitchRecord& record) const;
  void removeSwitchRecord() const;
  void writeRetirements(const std::vector<StoredNativeInstallRecord>& queue) const;

 private:
  KeychainDataStore& store_;
};

// The owner of the installed connection for the session writers of AuthKeychainService
// (its Environment::installedConnection hook).
std::optional<InstalledConnectionOwner> installedConnectionOwner(KeychainDataStore& metadataStore);

// An advisory lock on the journal directory, so that a second writer (another service
// instance or process of this user) never interleaves with a multi-step journal operation.
// Re-entrant within the process. A store that is not the app-group file store, or whose
// directory is missing, takes no lock. Throws FileSystemError when the lock file cannot be
// opened safely.
class NativeConnectionJournalLock {
 public:
  static constexpr const char* kLockFileName = ".native-connection-journal.lock";

  explicit NativeConnectionJournalLock(KeychainDataStore& metadataStore);
  ~NativeConnectionJournalLock();
  NativeConnectionJournalLock(const NativeConnectionJournalLock&) = delete;
  NativeConnectionJournalLock& operator=(const NativeConnectionJournalLock&) = delete;

 private:
  QString path_;
};

}  // namespace nuvrel::host
