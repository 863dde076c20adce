#pragma once

#include <QString>

#include "base/value.h"

namespace nuvrel::host {

// The fields of a provision that its signed payload is held against.
struct DeviceProvisionSubject {
  QString deviceId;
  QString credentialKind;
  QString presentedToken;
};

// The two entitlement texts that a stored provision repeats, exactly as the payload spells them.
struct DeviceProvisionEntitlement {
  QString status;
  QString offlineValidUntil;
  friend bool operator==(const DeviceProvisionEntitlement&,
                         const DeviceProvisionEntitlement&) = default;
};

// Both instants parse (parseTimestamp) and offlineValidUntil lies after validatedAt by at
// most the offline lease of 24 hours and 5 minutes.
bool isOfflineLeaseWithinLimit(const QString& offlineValidUntil, const QString& validatedAt);

// Checks a provision's decoded payload (schema "v1", or "v2" bound to macOS) against the
// provision and a validation time. Every broken rule is
// DeviceKeychainFailure::configurationUntrusted and says nothing about which rule; bytes that
// are not a JSON object or array fail with the JSON reader's FormatError. Reads the clock never.
DeviceProvisionEntitlement checkDeviceProvisionPayload(const Bytes& payload,
                                                       const DeviceProvisionSubject& provision,
                                                       const QString& validatedAt);

}  // namespace nuvrel::host
