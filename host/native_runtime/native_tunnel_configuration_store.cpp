/*
 * Keeps tunnel configurations in the keychain under a reference computed from the record itself.
 * The store validates a record, derives its stored bytes and reference, and leaves reading and
 * adding to a backend such as the keychain class here. Entries are added and never overwritten:
 * equal bytes count as saved, different bytes are a conflict. Loading recomputes the reference and
 * compares operation and generation, so an entry cannot stand in for another install.
 */
#include "host/native_runtime/native_tunnel_configuration_store.h"

#include <unistd.h>

#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {
namespace {

// Saving and computing a reference both build their record here, so the same inputs lead to the
// same reference.
NativeStoredTunnelConfiguration recordOf(const QString& operationId, std::int64_t generation,
                                         const std::string& configJSON) {
  return NativeStoredTunnelConfiguration{1, operationId, generation, configJSON};
}

}  // namespace

KeychainItemKey NativeTunnelMaterialKeychain::query(
    const QString& reference, bool runningAsRoot, const std::optional<QString>& bundleIdentifier) {
  // Refused before a key is built, so an arbitrary string never becomes a keychain account.
  if (!isNativeMaterialReference(reference)) throw NativeTunnelConfigurationError::invalid();
  KeychainItemKey key{keychainServiceBase(bundleIdentifier) + QLatin1String(kServiceSuffix),
                      reference, std::nullopt};
  // A root process has no app-group access group; the extension looks there too.
  if (!runningAsRoot) {
    key.accessGroup = QStringLiteral("group.") + bundleIdentifierBase(bundleIdentifier);
  }
  return key;
}

// The effective user decides, so a process running as root gets the key without an access group.
KeychainItemKey NativeTunnelMaterialKeychain::itemKey(const QString& reference) const {
  return query(reference, ::geteuid() == 0, bundle_->bundleInfo().identifier);
}

std::optional<Bytes> NativeTunnelMaterialKeychain::read(const QString& reference) const {
  const KeychainItemKey key = itemKey(reference);
  // Every read error becomes unavailable, which keeps it apart from the empty result of a missing
  // item.
  try {
    return keychain_->read(key);
  } catch (const std::exception&) {
    throw NativeTunnelConfigurationError::unavailable();
  }
}

// The size limit is applied before the keychain is touched. A key that already exists gives a
// conflict, which the store's save may still resolve.
void NativeTunnelMaterialKeychain::add(const Bytes& bytes, const QString& reference) const {
  if (bytes.size() > NativeStoredTunnelConfiguration::kMaxStoredBytes) {
    throw NativeTunnelConfigurationError::invalid();
  }
  const KeychainItemKey key = itemKey(reference);
  bool added = false;
  try {
    added = keychain_->add(key, bytes, KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);
  } catch (const KeychainError& error) {
    // A full disk passes as itself, so that the install says so.
    if (error.isStorageFull()) throw;
    throw NativeTunnelConfigurationError::unavailable();
  } catch (const std::exception&) {
    throw NativeTunnelConfigurationError::unavailable();
  }
  if (!added) throw NativeTunnelConfigurationError::conflict();
}

void NativeTunnelConfigurationStore::save(const NativeStoredTunnelConfiguration& record) const {
  record.validate();
  const Bytes stored = record.storedForm();
  const QString reference = record.materialReference();
  // Makes a repeated save harmless: the same record returns quietly and nothing is written.
  if (const std::optional<Bytes> existing = backend_->read(reference)) {
    if (*existing == stored) return;
    throw NativeTunnelConfigurationError::conflict();
  }
  try {
    backend_->add(stored, reference);
  } catch (const NativeTunnelConfigurationError& error) {
    if (error.kind() != NativeTunnelConfigurationError::Kind::kConflict) throw;
    // Another writer (the other edition, an earlier run) added it in between: the same bytes
    // are as good as ours.
    const std::optional<Bytes> raced = backend_->read(reference);
    // Rethrows the conflict if the entry has vanished again or holds other bytes.
    if (!raced || *raced != stored) throw;
  }
}

// A missing entry gives nullopt, while one that does not match the request throws. Callers can
// thus tell absent material from wrong material.
std::optional<NativeStoredTunnelConfiguration> NativeTunnelConfigurationStore::load(
    const QString& reference, const QString& operationId, std::int64_t generation) const {
  if (!isNativeMaterialReference(reference)) throw NativeTunnelConfigurationError::invalid();
  const std::optional<Bytes> stored = backend_->read(reference);
  if (!stored) return std::nullopt;
  NativeStoredTunnelConfiguration record = NativeStoredTunnelConfiguration::fromStoredForm(*stored);
  record.validate();
  // The reference is recomputed from the loaded content, so altered content shows even if
  // operation and generation still agree.
  if (record.materialReference() != reference || record.operationId != operationId ||
      record.generation != generation) {
    throw NativeTunnelConfigurationError::invalid();
  }
  return record;
}

// Computes the reference without storing anything, after the same validation that save applies.
QString NativeTunnelConfigurationStore::checkedMaterialReference(
    const QString& operationId, std::int64_t generation, const std::string& configJSON) const {
  const NativeStoredTunnelConfiguration record = recordOf(operationId, generation, configJSON);
  record.validate();
  return record.materialReference();
}

void NativeTunnelConfigurationStore::save(const QString& operationId, std::int64_t generation,
                                          const std::string& configJSON) const {
  save(recordOf(operationId, generation, configJSON));
}

}  // namespace nuvrel::host
