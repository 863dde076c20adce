/*
 * Handles the slots of the cleanup list, each either a reservation with just an operation id or a
 * candidate with just a session's tokens. Reading a stored entry does not check that its members
 * fit its kind; validate does, so it must follow. A candidate from the channel is validated before
 * it is returned.
 */
#include "host/secure_storage/stored_cleanup_entry.h"

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {

StoredCleanupCandidate StoredCleanupCandidate::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  // The values fill the struct in declaration order and all are texts, so reordering its members
  // would swap them without a compile error.
  return {map.string("userId"), map.string("idToken"), map.string("refreshToken"),
          map.string("expiresAt")};
}

StoredCleanupCandidate StoredCleanupCandidate::fromChannel(const Value& value) {
  // Rejects extra members, which fromJsonValue does not check for.
  authRecordDecoder().map(value).exactKeys({"userId", "idToken", "refreshToken", "expiresAt"});
  StoredCleanupCandidate candidate = fromJsonValue(value);
  candidate.validate();
  return candidate;
}

Value StoredCleanupCandidate::toJsonValue() const {
  return ValueMap{{"userId", toStd(userId)},
                  {"idToken", toStd(idToken)},
                  {"refreshToken", toStd(refreshToken)},
                  {"expiresAt", toStd(expiresAt)}};
}

Value StoredCleanupCandidate::channelValues(const std::vector<StoredCleanupCandidate>& candidates) {
  return channelValueList(candidates);
}

void StoredCleanupCandidate::validate() const {
  bool valid = utf8SizeWithin(userId, 1, 256) && utf8SizeWithin(idToken, 1, 16384) &&
               utf8Size(refreshToken) <= 16384 && parseTimestamp(expiresAt).has_value();
  // The prefix decides what an empty refresh token means: it is allowed beside an "n3." id token
  // and invalid beside any other. The short-circuiting && leaves the session key check for last,
  // after the size limits have held.
  if (idToken.startsWith(QLatin1String("n3."))) {
    valid = valid && (refreshToken.isEmpty() || refreshToken == QLatin1String("opaque-v3")) &&
            opaqueTokenSessionKey(idToken).has_value();
  } else {
    valid = valid && !refreshToken.isEmpty();
  }
  if (!valid) throw AuthKeychainFailure::invalid();
}

// The id is not checked here; validate demands 16 to 128 characters from the reservation alphabet.
StoredCleanupEntry StoredCleanupEntry::reservation(QString operationId) {
  return {Kind::kReservation, std::move(operationId), std::nullopt};
}

StoredCleanupEntry StoredCleanupEntry::forCandidate(StoredCleanupCandidate candidate) {
  return {Kind::kCandidate, std::nullopt, std::move(candidate)};
}

StoredCleanupEntry StoredCleanupEntry::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  StoredCleanupEntry entry;
  const QString kind = map.string("kind");
  if (kind == QLatin1String("reservation")) {
    entry.kind = Kind::kReservation;
  } else if (kind == QLatin1String("candidate")) {
    entry.kind = Kind::kCandidate;
  } else {
    // An unknown kind fails while reading, since the enum has no value to hold it for validate.
    throw AuthKeychainFailure::invalid();
  }
  entry.operationId = map.optionalString("operationId");
  if (const Value* candidate = map.optionalValue("candidate")) {
    entry.candidate = StoredCleanupCandidate::fromJsonValue(*candidate);
  }
  return entry;
}

Value StoredCleanupEntry::toJsonValue() const {
  // These words must stay the ones fromJsonValue accepts, or stored entries could no longer be
  // read.
  ValueMap map{{"kind", kind == Kind::kReservation ? "reservation" : "candidate"}};
  if (operationId) map.set("operationId", toStd(*operationId));
  if (candidate) map.set("candidate", candidate->toJsonValue());
  return map;
}

void StoredCleanupEntry::validate() const {
  static const QRegularExpression kReservationId =
      anchoredRegex(QStringLiteral("[A-Za-z0-9_-]{16,128}"));
  if (kind == Kind::kReservation) {
    if (!operationId || !matchesPattern(kReservationId, *operationId) || candidate) {
      throw AuthKeychainFailure::invalid();
    }
    return;
  }
  // Mirror image of the reservation rule: an operation id is forbidden and the candidate required,
  // which also makes the dereference below valid.
  if (operationId || !candidate) throw AuthKeychainFailure::invalid();
  candidate->validate();
}

void StoredCleanupEntry::validateList(const std::vector<StoredCleanupEntry>& entries) {
  // Sixteen entries pass; a seventeenth fails the whole list before an entry is looked at.
  if (entries.size() > kMaxEntries) throw AuthKeychainFailure::invalid();
  for (const auto& entry : entries) entry.validate();
}

}  // namespace nuvrel::host
