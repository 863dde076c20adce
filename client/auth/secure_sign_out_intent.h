#pragma once

#include <QString>
#include <optional>

#include "base/value.h"

namespace nuvrel::app {

enum class SecureSignOutPhase { started, tunnelStopped, deviceRevoked, sessionRevoked };

QString toString(SecureSignOutPhase phase);
QString phaseName(SecureSignOutPhase phase);
std::optional<SecureSignOutPhase> secureSignOutPhaseFromName(QStringView name);

// The record a secure sign-out writes to the host before each of its steps.
struct SecureSignOutIntent {
  QString idempotencyKey;
  SecureSignOutPhase phase = SecureSignOutPhase::started;

  // "^signout-[0-9a-f]{16,64}$"
  static bool isValidKey(const QString& key);
  // Exactly {version 1, idempotencyKey, phase}; fails with "auth.secure_storage_invalid".
  static SecureSignOutIntent fromMap(const Value& map);
  Value toMap() const;
  friend bool operator==(const SecureSignOutIntent&, const SecureSignOutIntent&) = default;
};

}  // namespace nuvrel::app
