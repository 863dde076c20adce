#pragma once

#include <QDateTime>
#include <QString>
#include <cstddef>

#include "base/value.h"

namespace nuvrel::app {

// How usable the device is, derived from the device state.
enum class DeviceAccessStatus {
  uninitialized,
  loading,
  available,
  confirmedUnavailable,
  readError
};
QString toString(DeviceAccessStatus status);

// The configuration document the service signed for this device. The UI application does not
// verify the signature; the host does.
class SignedDeviceConfiguration {
 public:
  // Fails with DeviceFailure "device.response_invalid".
  static SignedDeviceConfiguration fromMap(const Value& map);

  const QString& algorithm() const { return algorithm_; }
  const QString& keyId() const { return keyId_; }
  const QString& payload() const { return payload_; }
  const QString& signature() const { return signature_; }

  std::size_t hash() const;
  QString toString() const;
  friend bool operator==(const SignedDeviceConfiguration& a, const SignedDeviceConfiguration& b) {
    return a.keyId_ == b.keyId_ && a.payload_ == b.payload_ && a.signature_ == b.signature_;
  }

 private:
  SignedDeviceConfiguration() = default;
  QString algorithm_;
  QString keyId_;
  QString payload_;
  QString signature_;
};

// A device id with its proxy credential and signed configuration, before the entitlement and
// lease are known.
class DeviceProvisionCandidate {
 public:
  static DeviceProvisionCandidate fromMap(const Value& map);

  const QString& deviceId() const { return deviceId_; }
  const QString& credentialKind() const { return credentialKind_; }
  const QString& presentedToken() const { return presentedToken_; }
  const SignedDeviceConfiguration& configuration() const { return configuration_; }

  QString toString() const;
  friend bool operator==(const DeviceProvisionCandidate&,
                         const DeviceProvisionCandidate&) = default;

 private:
  DeviceProvisionCandidate(QString deviceId, QString credentialKind, QString presentedToken,
                           SignedDeviceConfiguration configuration)
      : deviceId_(std::move(deviceId)),
        credentialKind_(std::move(credentialKind)),
        presentedToken_(std::move(presentedToken)),
        configuration_(std::move(configuration)) {}
  QString deviceId_;
  QString credentialKind_;
  QString presentedToken_;
  SignedDeviceConfiguration configuration_;
};

// The service's record of this Mac as an enrolled device, as the host keeps it.
class DeviceProvision {
 public:
  static DeviceProvision fromMap(const Value& map);

  const DeviceProvisionCandidate& candidate() const { return candidate_; }
  const QString& deviceId() const { return candidate_.deviceId(); }
  const QString& entitlementStatus() const { return entitlementStatus_; }
  const QDateTime& offlineValidUntil() const { return offlineValidUntil_; }
  const QDateTime& lastValidatedAt() const { return lastValidatedAt_; }

  QString toString() const;
  friend bool operator==(const DeviceProvision&, const DeviceProvision&) = default;

 private:
  DeviceProvision(DeviceProvisionCandidate candidate, QString entitlementStatus,
                  QDateTime offlineValidUntil, QDateTime lastValidatedAt)
      : candidate_(std::move(candidate)),
        entitlementStatus_(std::move(entitlementStatus)),
        offlineValidUntil_(std::move(offlineValidUntil)),
        lastValidatedAt_(std::move(lastValidatedAt)) {}
  DeviceProvisionCandidate candidate_;
  QString entitlementStatus_;
  QDateTime offlineValidUntil_;
  QDateTime lastValidatedAt_;
};

}  // namespace nuvrel::app
