/*
 * Reads, writes and checks the sign-out intent and the checkout recovery marker. Both
 * fromJsonValue() functions look at types only and leave the values to validate(). The intent also
 * has fromChannel(), which joins the two steps after checking the key set; the marker has none, so
 * whoever reads one has to call validate() separately.
 */
#include "host/secure_storage/stored_sign_out_intent.h"

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {

StoredSignOutIntent StoredSignOutIntent::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  return {map.integer("version"), map.string("idempotencyKey"), map.string("phase")};
}

StoredSignOutIntent StoredSignOutIntent::fromChannel(const Value& value) {
  // A wrong key set fails here, before any field is read.
  authRecordDecoder().map(value).exactKeys({"version", "idempotencyKey", "phase"});
  StoredSignOutIntent intent = fromJsonValue(value);
  intent.validate();
  return intent;
}

Value StoredSignOutIntent::toJsonValue() const {
  return ValueMap{
      {"version", version}, {"idempotencyKey", toStd(idempotencyKey)}, {"phase", toStd(phase)}};
}

void StoredSignOutIntent::validate() const {
  static const QRegularExpression kKey = anchoredRegex(QStringLiteral("signout-[0-9a-f]{16,64}"));
  // The fourth phase, "sessionRevoked", comes in through isFinalPhase(), so its spelling stays in
  // kFinalPhase alone.
  const bool knownPhase = phase == QLatin1String("started") ||
                          phase == QLatin1String("tunnelStopped") ||
                          phase == QLatin1String("deviceRevoked") || isFinalPhase();
  if (version != 1 || !matchesPattern(kKey, idempotencyKey) || !knownPhase) {
    throw AuthKeychainFailure::invalid();
  }
}

StoredCheckoutRecoveryMarker StoredCheckoutRecoveryMarker::fromJsonValue(const Value& value) {
  const StrictMap map = authRecordDecoder().map(value);
  return {map.integer("version"), map.string("userId"), map.string("expiresAt")};
}

Value StoredCheckoutRecoveryMarker::toJsonValue() const {
  return ValueMap{{"version", version}, {"userId", toStd(userId)}, {"expiresAt", toStd(expiresAt)}};
}

void StoredCheckoutRecoveryMarker::validate() const {
  // The user id is measured in UTF-8 bytes, not characters. The expiry is checked for form only,
  // with or without a fraction, and is not compared with the clock.
  if (version != 1 || !utf8SizeWithin(userId, 1, 256) || !parseTimestamp(expiresAt)) {
    throw AuthKeychainFailure::invalid();
  }
}

}  // namespace nuvrel::host
