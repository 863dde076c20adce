#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"

namespace nuvrel::host {

// A session operation that the UI application started with the service and has not settled,
// with the receipt it needs to complete or revoke it after a restart.
struct StoredPendingAuthOperation {
  static constexpr std::size_t kMaxOperations = 16;

  std::int64_t version = 1;
  QString tenantId;
  QString operationId;
  QString flow;
  QString receipt;
  QString receiptExpiresAt;
  std::int64_t expectedSessionEpoch = 0;
  std::optional<QString> rotationPublicKey;

  friend bool operator==(const StoredPendingAuthOperation&,
                         const StoredPendingAuthOperation&) = default;

  // Types only (an absent or null rotationPublicKey reads as absent); throws
  // AuthKeychainFailure::invalid.
  static StoredPendingAuthOperation fromJsonValue(const Value& value);
  // Values first, then the key set: seven keys, or eight with rotationPublicKey for
  // version 2; then validate().
  static StoredPendingAuthOperation fromChannel(const Value& value);

  Value toJsonValue() const;
  Value channelValue() const { return toJsonValue(); }
  static Value channelValues(const std::vector<StoredPendingAuthOperation>& operations);

  void validate() const;
  // At most 16, distinct operation ids, each valid.
  static void validateList(const std::vector<StoredPendingAuthOperation>& operations);
};

}  // namespace nuvrel::host
