#pragma once

#include <QString>
#include <optional>

#include "base/value.h"
#include "host/secure_storage/device_provision_payload.h"
#include "host/secure_storage/keychain_data_store.h"

namespace nuvrel::host {

// The control plane's signed configuration of a provision; the payload is base64url of a
// JSON document (see checkDeviceProvisionPayload).
struct StoredSignedConfiguration {
  QString algorithm;
  QString keyId;
  QString payload;
  QString signature;

  // DeviceKeychainFailure::invalid at the first broken rule.
  void validate() const;
  // A map with every key as a string (extra keys ignored); DeviceKeychainFailure::invalid.
  static StoredSignedConfiguration fromValue(const Value& value);
  // The channel map: fromValue, then validate().
  static StoredSignedConfiguration fromChannel(const Value& value);
  Value toValue() const;
  Value channelValue() const { return toValue(); }
  friend bool operator==(const StoredSignedConfiguration&,
                         const StoredSignedConfiguration&) = default;
};

// A provision as issued, before its signature is verified; never stored.
struct UnverifiedDeviceProvision {
  QString deviceId;
  QString credentialKind;
  QString presentedToken;
  StoredSignedConfiguration configuration;

  void validate() const;
  // The channel map: the four keys as in StoredDeviceProvision (others ignored, so the
  // verification keys may share the map), then validate(); DeviceKeychainFailure::invalid.
  static UnverifiedDeviceProvision fromChannel(const Value& value);
  DeviceProvisionSubject subject() const { return {deviceId, credentialKind, presentedToken}; }
  friend bool operator==(const UnverifiedDeviceProvision&,
                         const UnverifiedDeviceProvision&) = default;
};

// The one provision the host keeps, with the entitlement texts of its payload and the time
// it was verified at.
struct StoredDeviceProvision {
  QString deviceId;
  QString credentialKind;
  QString presentedToken;
  StoredSignedConfiguration configuration;
  QString entitlementStatus;
  QString offlineValidUntil;
  QString lastValidatedAt;

  // The rules in field order, the configuration last; DeviceKeychainFailure::invalid.
  void validate() const;
  // Every key required as a string, in any order; extra keys ignored. Decoding failures are
  // DeviceKeychainFailure::invalid; no rule is checked here.
  static StoredDeviceProvision fromValue(const Value& value);
  // The channel map: fromValue, then validate(); DeviceKeychainFailure::invalid.
  static StoredDeviceProvision fromChannel(const Value& value);
  // The stored JSON object, keys in declaration order.
  Value toValue() const;
  Value channelValue() const { return toValue(); }
  DeviceProvisionSubject subject() const { return {deviceId, credentialKind, presentedToken}; }
  friend bool operator==(const StoredDeviceProvision&, const StoredDeviceProvision&) = default;
};

// The device provision in the authentication item store, and its verification.
class DeviceProvisionStore {
 public:
  static constexpr const char* kProvisionAccount = "device-provision-v2";
  static constexpr const char* kLegacyProvisionAccount = "device-provision-v1";

  explicit DeviceProvisionStore(KeychainDataStore& keychain) : keychain_(keychain) {}

  // Checks the record and its payload (not the signature) and replaces the stored provision.
  void writeDeviceProvision(const StoredDeviceProvision& provision) const;
  std::optional<StoredDeviceProvision> readDeviceProvision() const;
  void clearDeviceProvision() const;
  // The provision and both device signing keys.
  void clearDevice() const;

  // Verifies the signature over the decoded payload with the caller's configuration signing
  // key and checks the payload; stores nothing. Every failure is
  // DeviceKeychainFailure::configurationUntrusted.
  static StoredDeviceProvision verifyDeviceProvision(const UnverifiedDeviceProvision& unverified,
                                                     const QString& configSigningPublicKey,
                                                     const QString& configSigningKeyId,
                                                     const QString& validatedAt);

  // The payload of a stored provision against its own entitlement texts and lastValidatedAt.
  static void checkStoredProvisionPayload(const StoredDeviceProvision& provision);

 private:
  // Deletes the accounts in order and stops at the first failure, which becomes
  // DeviceKeychainFailure::unavailable.
  void removeAll(std::initializer_list<const char*> accounts) const;

  KeychainDataStore& keychain_;
};

}  // namespace nuvrel::host
