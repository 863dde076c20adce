#pragma once

#include <QString>
#include <cstdint>

#include "base/value.h"

namespace nuvrel::host {

// The persisted phase of the UI application's secure sign-out.
struct StoredSignOutIntent {
  static constexpr const char* kFinalPhase = "sessionRevoked";

  std::int64_t version = 1;
  QString idempotencyKey;
  QString phase;

  friend bool operator==(const StoredSignOutIntent&, const StoredSignOutIntent&) = default;

  // Types only; throws AuthKeychainFailure::invalid.
  static StoredSignOutIntent fromJsonValue(const Value& value);
  // Exactly the three keys, then validate().
  static StoredSignOutIntent fromChannel(const Value& value);

  Value toJsonValue() const;
  Value channelValue() const { return toJsonValue(); }
  void validate() const;
  bool isFinalPhase() const { return phase == QLatin1String(kFinalPhase); }
};

// Until when the UI application goes on confirming a checkout of the signed-in user.
struct StoredCheckoutRecoveryMarker {
  std::int64_t version = 1;
  QString userId;
  QString expiresAt;

  friend bool operator==(const StoredCheckoutRecoveryMarker&,
                         const StoredCheckoutRecoveryMarker&) = default;

  static StoredCheckoutRecoveryMarker fromJsonValue(const Value& value);
  Value toJsonValue() const;
  void validate() const;
};

}  // namespace nuvrel::host
