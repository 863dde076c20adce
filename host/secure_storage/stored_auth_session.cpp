/*
 * Converts a signed-in session to and from structured values and holds the rules it must meet.
 * Both readers share decode, but only fromChannel validates, so a session from fromJsonValue is
 * unchecked until validate is called. The "n3." prefix of the id token marks an opaque session and
 * decides both the refresh token rules and which token is the binding token.
 */
#include "host/secure_storage/stored_auth_session.h"

#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

StoredAuthSession decode(const Value& value, NullMeans optionalNull) {
  const StrictMap map = authRecordDecoder().map(value);
  StoredAuthSession session;
  session.userId = map.string("userId");
  session.idToken = map.string("idToken");
  session.refreshToken = map.string("refreshToken");
  session.expiresAt = map.string("expiresAt");
  session.installationId = map.optionalString("installationId", {}, optionalNull);
  session.deviceId = map.optionalString("deviceId", {}, optionalNull);
  return session;
}

}  // namespace

StoredAuthSession StoredAuthSession::fromJsonValue(const Value& value) {
  return decode(value, NullMeans::Absent);
}

StoredAuthSession StoredAuthSession::fromChannel(const Value& value) {
  StoredAuthSession session = decode(value, NullMeans::Invalid);
  session.validate();
  return session;
}

Value StoredAuthSession::toJsonValue() const {
  ValueMap map{{"userId", toStd(userId)},
               {"idToken", toStd(idToken)},
               {"refreshToken", toStd(refreshToken)},
               {"expiresAt", toStd(expiresAt)}};
  // Absent ids are left out rather than written as null, which fromChannel would reject.
  if (installationId) map.set("installationId", toStd(*installationId));
  if (deviceId) map.set("deviceId", toStd(*deviceId));
  return map;
}

Value StoredAuthSession::channelValue() const { return toJsonValue(); }

bool StoredAuthSession::isOpaque() const { return idToken.startsWith(QLatin1String("n3.")); }

// The reference points into this session and must not outlive it.
const QString& StoredAuthSession::bindingToken() const {
  return isOpaque() ? idToken : refreshToken;
}

// A validated opaque session has a key, because validate makes the same call on its id token. For
// other sessions validate does not test the refresh token this way, so expect nullopt.
std::optional<QString> StoredAuthSession::bindingKey() const {
  return opaqueTokenSessionKey(bindingToken());
}

void StoredAuthSession::validate() const {
  const auto invalidUnless = [](bool ok) {
    if (!ok) throw AuthKeychainFailure::invalid();
  };
  if (isOpaque()) {
    invalidUnless(opaqueTokenSessionKey(idToken).has_value());
    // Beside an opaque id token the refresh token may only be empty or this literal.
    invalidUnless(refreshToken.isEmpty() || refreshToken == QLatin1String("opaque-v3"));
  }
  invalidUnless(utf8SizeWithin(userId, 1, 256));
  invalidUnless(utf8SizeWithin(idToken, 1, 16384));
  invalidUnless(isOpaque() || !refreshToken.isEmpty());
  invalidUnless(utf8Size(refreshToken) <= 16384);
  invalidUnless(!installationId || matchesPattern(uuidPattern(), *installationId));
  invalidUnless(!deviceId || matchesPattern(uuidPattern(), *deviceId));
  invalidUnless(parseFractionalTimestamp(expiresAt).has_value());
}

}  // namespace nuvrel::host
