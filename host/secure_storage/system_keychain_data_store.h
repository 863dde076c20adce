#pragma once

#include <QString>
#include <memory>

#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// Generic-password items of the keychain, one per key, all under one service. Only "no such
// item" has a meaning of its own (nothing on read, create on write, success on delete); every
// other keychain failure is AuthKeychainFailure::unavailable.
class SystemKeychainDataStore final : public KeychainDataStore {
 public:
  static constexpr const char* kAuthServiceSuffix = ".auth.v2";
  static constexpr const char* kPolicyServiceSuffix = ".policy.v2";
  // The account that an earlier release kept under its own service outside staging builds.
  static constexpr const char* kInstallationIdentityAccount = "app-installation-identity-v1";
  static constexpr const char* kLegacyInstallationIdentityService = "com.nuvrel.client.auth";

  SystemKeychainDataStore(std::shared_ptr<Keychain> keychain,
                          std::shared_ptr<const BundleInfoSource> bundle, QString service);

  // The authentication store: keychainServiceBase() + ".auth.v2".
  static std::shared_ptr<SystemKeychainDataStore> authStore(
      std::shared_ptr<Keychain> keychain, std::shared_ptr<const BundleInfoSource> bundle);
  // The policy store: keychainServiceBase() + ".policy.v2".
  static std::shared_ptr<SystemKeychainDataStore> policyStore(
      std::shared_ptr<Keychain> keychain, std::shared_ptr<const BundleInfoSource> bundle);

  const QString& service() const { return service_; }

  // The item that an account names; the staging check is made at each call.
  KeychainItemKey baseQuery(const QString& account) const;

  std::optional<Bytes> read(const QString& key) override;
  void write(const Bytes& data, const QString& key) override;
  void remove(const QString& key) override;

 private:
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<const BundleInfoSource> bundle_;
  QString service_;
};

}  // namespace nuvrel::host
