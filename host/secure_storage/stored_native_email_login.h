#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"

namespace nuvrel::host {

// The write-ahead entry of an e-mail one-time-code sign-in: stored before the code is
// exchanged, committed by the host together with the issued session.
struct StoredNativeEmailLogin {
  std::int64_t version = 3;
  QString operationId;
  std::int64_t expectedSessionEpoch = 0;
  QString email;
  QString challengeId;
  QString otp;
  std::optional<QString> termsVersion;
  std::optional<QString> privacyVersion;
  std::optional<QString> acceptedAt;
  std::optional<QString> installationId;

  // All ten fields; absent equals only absent.
  friend bool operator==(const StoredNativeEmailLogin&, const StoredNativeEmailLogin&) = default;

  // Types only; throws AuthKeychainFailure::invalid.
  static StoredNativeEmailLogin fromJsonValue(const Value& value);
  // The key set is checked exactly (AuthKeychainFailure::invalid); a value of the wrong type
  // is a decoding failure (FormatError); then validate().
  static StoredNativeEmailLogin fromChannel(const Value& value);

  Value toJsonValue() const;
  // Always carries the three acceptance members, which validation guarantees.
  Value channelValue() const;
  static Value channelValues(const std::vector<StoredNativeEmailLogin>& logins);

  void validate() const;
};

}  // namespace nuvrel::host
