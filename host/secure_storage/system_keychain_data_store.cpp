/*
 * Maps account names to keychain items and turns keychain errors into AuthKeychainFailure. The two
 * factories differ only in the service suffix. Reading, writing and removing all take their item
 * from baseQuery(), so they agree on where an account lives.
 */
#include "host/secure_storage/system_keychain_data_store.h"

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {

SystemKeychainDataStore::SystemKeychainDataStore(std::shared_ptr<Keychain> keychain,
                                                 std::shared_ptr<const BundleInfoSource> bundle,
                                                 QString service)
    : keychain_(std::move(keychain)), bundle_(std::move(bundle)), service_(std::move(service)) {}

std::shared_ptr<SystemKeychainDataStore> SystemKeychainDataStore::authStore(
    std::shared_ptr<Keychain> keychain, std::shared_ptr<const BundleInfoSource> bundle) {
  // The name is derived from *bundle, which the next statement gives away, so this line has to
  // come first.
  QString service = keychainServiceBase(*bundle) + QLatin1String(kAuthServiceSuffix);
  return std::make_shared<SystemKeychainDataStore>(std::move(keychain), std::move(bundle),
                                                   std::move(service));
}

std::shared_ptr<SystemKeychainDataStore> SystemKeychainDataStore::policyStore(
    std::shared_ptr<Keychain> keychain, std::shared_ptr<const BundleInfoSource> bundle) {
  QString service = keychainServiceBase(*bundle) + QLatin1String(kPolicyServiceSuffix);
  return std::make_shared<SystemKeychainDataStore>(std::move(keychain), std::move(bundle),
                                                   std::move(service));
}

KeychainItemKey SystemKeychainDataStore::baseQuery(const QString& account) const {
  KeychainItemKey key{service_, account, std::nullopt};
  // Outside a staging bundle this one account moves to the legacy service whatever service_ is, so
  // an authentication store and a policy store would address the same item for it.
  if (account == QLatin1String(kInstallationIdentityAccount) &&
      !isStagingBundleIdentifier(bundle_->bundleInfo().identifier)) {
    key.service = QString::fromLatin1(kLegacyInstallationIdentityService);
  }
  return key;
}

std::optional<Bytes> SystemKeychainDataStore::read(const QString& key) {
  try {
    return keychain_->read(baseQuery(key));
  } catch (const KeychainError&) {
    throw AuthKeychainFailure::unavailable();
  }
}

void SystemKeychainDataStore::write(const Bytes& data, const QString& key) {
  const KeychainItemKey item = baseQuery(key);
  try {
    // Update goes first, and false leads on to add. The accessibility class is passed only on
    // creation.
    if (keychain_->update(item, data)) return;
    // A duplicate here means another writer created the item between the two calls; the
    // keychain model reports that as a failure rather than guessing which bytes win.
    if (keychain_->add(item, data, KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly)) {
      return;
    }
  } catch (const KeychainError& error) {
    // Only a full storage has a failure of its own. Any other keychain error, like a false answer
    // from add, falls through to the final throw.
    if (error.isStorageFull()) throw AuthKeychainFailure::storageFull();
  }
  throw AuthKeychainFailure::unavailable();
}

void SystemKeychainDataStore::remove(const QString& key) {
  try {
    keychain_->remove(baseQuery(key));
  } catch (const KeychainError&) {
    throw AuthKeychainFailure::unavailable();
  }
}

}  // namespace nuvrel::host
