#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "base/value.h"

namespace nuvrel::host {

// A session whose revocation at the service is still outstanding.
struct StoredCleanupCandidate {
  QString userId;
  QString idToken;
  QString refreshToken;
  QString expiresAt;

  // All four members equal as texts.
  friend bool operator==(const StoredCleanupCandidate&, const StoredCleanupCandidate&) = default;

  // Types only; throws AuthKeychainFailure::invalid.
  static StoredCleanupCandidate fromJsonValue(const Value& value);
  // Exactly the four text keys, then validate().
  static StoredCleanupCandidate fromChannel(const Value& value);

  Value toJsonValue() const;
  Value channelValue() const { return toJsonValue(); }
  static Value channelValues(const std::vector<StoredCleanupCandidate>& candidates);

  void validate() const;
};

// One slot of the cleanup list: a candidate, or a reservation that a pending operation holds
// for the session it may yet produce.
struct StoredCleanupEntry {
  static constexpr std::size_t kMaxEntries = 16;
  enum class Kind { kReservation, kCandidate };

  Kind kind = Kind::kCandidate;
  std::optional<QString> operationId;
  std::optional<StoredCleanupCandidate> candidate;

  friend bool operator==(const StoredCleanupEntry&, const StoredCleanupEntry&) = default;

  static StoredCleanupEntry reservation(QString operationId);
  static StoredCleanupEntry forCandidate(StoredCleanupCandidate candidate);

  // Types only; throws AuthKeychainFailure::invalid.
  static StoredCleanupEntry fromJsonValue(const Value& value);
  Value toJsonValue() const;

  void validate() const;
  // At most 16 entries, each valid.
  static void validateList(const std::vector<StoredCleanupEntry>& entries);
};

}  // namespace nuvrel::host
