#pragma once

#include <QString>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// The signed-in session as the host stores it.
struct StoredAuthSession {
  QString userId;
  QString idToken;
  QString refreshToken;
  QString expiresAt;
  std::optional<QString> installationId;
  std::optional<QString> deviceId;

  friend bool operator==(const StoredAuthSession&, const StoredAuthSession&) = default;

  // Reads the stored JSON object's members (types only; unknown members ignored, null
  // optionals absent). Throws AuthKeychainFailure::invalid.
  static StoredAuthSession fromJsonValue(const Value& value);
  // The channel map: key set not checked, no value may be null, then validate().
  static StoredAuthSession fromChannel(const Value& value);

  Value toJsonValue() const;
  Value channelValue() const;

  // Every rule of the record; throws AuthKeychainFailure::invalid.
  void validate() const;
  bool isOpaque() const;
  // The token that names the session's tenant and session id: the id token of an opaque
  // session, else the refresh token.
  const QString& bindingToken() const;
  std::optional<QString> bindingKey() const;
};

}  // namespace nuvrel::host
